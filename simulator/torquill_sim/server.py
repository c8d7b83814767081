"""The simulator process: a pseudo-terminal served by a model or a script.

Run as ``python -m torquill_sim.server``.  It prints one JSON line with the
port path, then takes JSON requests on stdin, one a line,
``{"id": 1, "op": "...", ...}``, and answers each with one line
``{"id": 1, "ok": true, "result": ...}`` or ``{"id": 1, "ok": false,
"error": "..."}``.  It ends when stdin closes.

The host holds its interpreter lock during every exchange, which is why the
simulator is a process of its own and not a thread beside the host.
"""

from __future__ import annotations

import heapq
import itertools
import json
import os
import select
import sys
import time
import traceback
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple

from . import faults as faults_module
from .faults import FaultPlan, FaultRequest
from .line import DeviceLine, LineClosed, PtyLine
from .model import ControllerModel, Dynamics
from .parser import Request, RequestParser
from .script import Script

DEFAULT_GAP = 0.05

# log(direction, time.monotonic(), data): direction is "rx" (from the host),
# "tx" (to the host), or "note" (an event of the controller, as ASCII text).
TrafficLog = Callable[[str, float, bytes], None]
Chunks = List[Tuple[float, bytes]]


def _hex(data: bytes) -> str:
    return bytes(data).hex(" ")


class SimulatorServer:
    def __init__(self, log: Optional[TrafficLog] = None) -> None:
        # TORQUILL_SIM_DEVICE: serve an existing serial device instead of a new pty.
        device = os.environ.get("TORQUILL_SIM_DEVICE")
        self.line: PtyLine = DeviceLine(device) if device else PtyLine()
        self.log = log
        self.received: Chunks = []  # as read from the line
        self.sent: Chunks = []  # as the line took them
        self.exchanges: List[Dict[str, Any]] = []
        self.ignored: List[Dict[str, Any]] = []
        self.faults = FaultPlan()
        self.model: Optional[ControllerModel] = None
        self.parser: Optional[RequestParser] = None
        self.script: Optional[Script] = None
        self.baud: Optional[int] = None  # None: hear the host at any rate
        self.misheard = 0  # bytes that arrived at another rate than ours
        self._noted_stops = 0
        self._last_activity = time.monotonic()
        self._events: List[Tuple[float, int, str, Any]] = []  # heap of (when, seq, action, payload)
        self._seq = itertools.count()
        self._unsent = bytearray()  # due bytes the line has not taken yet
        self.use_model()

    # -- modes -------------------------------------------------------------

    def use_model(self, addresses: Iterable[int] = (128,), frozen: bool = True,
                  time_scale: float = 1.0, gap: float = DEFAULT_GAP,
                  baud: Optional[int] = None, dynamics: Dynamics = Dynamics(),
                  seed: int = 0) -> None:
        """A fresh model.  ``baud``: the controller's rate; requests sent at
        another rate are not heard (None: any rate is heard)."""
        if baud is not None and baud <= 0:
            raise ValueError("a baud rate is a positive number")
        self.model = ControllerModel(tuple(addresses), frozen=frozen, time_scale=time_scale,
                                     dynamics=dynamics, seed=seed)
        self.baud = baud
        self.misheard = 0
        self._noted_stops = 0
        self.parser = RequestParser(gap)
        self.script = None
        self.faults.clear()

    def use_script(self, steps: List[Dict[str, Any]]) -> None:
        self.model = self.parser = None
        self._events.clear()
        self.script = Script(steps, self)
        self.script.start(time.monotonic())

    # -- scheduling (also the output interface of Script) --------------------

    def send_at(self, when: float, data: bytes,
                record: Optional[List[List[Any]]] = None) -> None:
        """``record``, if given, gets [time, hex] when the bytes go out."""
        self._schedule(when, "send", (bytes(data), record))

    def hangup_at(self, when: float) -> None:
        self._schedule(when, "hangup", None)

    def call_at(self, when: float, function: Callable[[float], None]) -> None:
        self._schedule(when, "call", function)

    def _schedule(self, when: float, action: str, payload: Any) -> None:
        heapq.heappush(self._events, (when, next(self._seq), action, payload))

    def _run_due(self, now: float) -> None:
        while self._events and self._events[0][0] <= now:
            _, _, action, payload = heapq.heappop(self._events)
            if action == "send":
                data, record = payload
                if record is not None:
                    record.append([now, _hex(data)])
                self._unsent += data
                self._flush(now)
            elif action == "hangup":
                self.hang_up()
            else:
                payload(now)

    def _flush(self, now: float) -> None:
        if not self._unsent or not self.line.is_open:
            self._unsent.clear()
            return
        count = self.line.write(bytes(self._unsent))
        if count:
            chunk = bytes(self._unsent[:count])
            del self._unsent[:count]
            self.sent.append((now, chunk))
            self._last_activity = now
            if self.log:
                self.log("tx", now, chunk)

    def send_now(self, data: bytes, now: float) -> None:
        self.send_at(now, data)
        self._run_due(now)

    def hang_up(self) -> None:
        self._unsent.clear()
        if self.line.is_open:
            self.line.hang_up()

    # -- received bytes ------------------------------------------------------

    def on_received(self, data: bytes, now: float) -> None:
        self.received.append((now, data))
        self._last_activity = now
        if self.log:
            self.log("rx", now, data)
        if self.script is not None:
            self.script.receive(data, now)
        elif self.parser is not None:
            if not self._hears_host():
                # At another rate a controller hears framing errors and noise.
                self.misheard += len(data)
                return
            for request in self.parser.feed(data, now):
                self._answer(request, now)

    def _hears_host(self) -> bool:
        if self.baud is None or not self.line.is_open:
            return True
        try:
            return self.line.baud() == self.baud
        except OSError:
            return True

    def _log_watchdog_stops(self) -> None:
        if self.model is None or self.log is None:
            return
        stops = sorted((when, c.address) for c in self.model.controllers.values()
                       for when in c.watchdog_stops)
        for when, address in stops[self._noted_stops:]:
            self.log("note", when, b"watchdog stopped the motors of address %d" % address)
        self._noted_stops = len(stops)

    def _expire(self, now: float) -> None:
        if self.parser is not None:
            for request in self.parser.expire(now):
                self._answer(request, now)

    def _answer(self, request: Request, now: float) -> None:
        if self.model is None:  # requests are parsed in model mode only
            return
        try:
            result = self.model.handle(request)
        except Exception:  # a model fault must not take the line down
            traceback.print_exc(file=sys.stderr)
            result = None
        if result is None:
            self.ignored.append({"time": now, "request": _hex(request.raw)})
            return
        reply, reply_values = result
        fault = self.faults.next()
        delivery = faults_module.apply(fault, reply, self.faults.rng)
        self.exchanges.append({
            "time": now,
            "address": request.address,
            "command": request.command,
            "kind": "read" if request.is_read else "write",
            "request": _hex(request.raw),
            "request_values": list(request.values),
            "reply": _hex(reply),
            "reply_values": reply_values,
            "fault": fault,
            "sent": _hex(delivery.data),
            "delivered": [],
        })
        delivered = self.exchanges[-1]["delivered"]
        for delay, piece in delivery.pieces:
            if piece:
                self.send_at(now + delay, piece, delivered)
        if delivery.hangup:
            self.hangup_at(now)
        # Answer at once rather than on the next loop turn.
        self._run_due(now)

    # -- queries -------------------------------------------------------------

    def quiet_since(self) -> Optional[float]:
        """When the line last saw traffic, or None while output is pending."""
        if self._events or self._unsent:
            return None
        return self._last_activity

    def line_settings(self) -> Dict[str, Any]:
        return self.line.settings()

    # -- main loop -------------------------------------------------------------

    def run(self, control: Optional[ControlChannel] = None) -> None:
        """Serve until the control channel closes (or forever without one)."""
        poller = select.poll()
        master = None
        if control is not None:
            poller.register(control.fd, select.POLLIN)
        while True:
            now = time.monotonic()
            self._run_due(now)
            self._expire(now)
            deadline = self.model.next_deadline() if self.model is not None else None
            if self.model is not None and deadline is not None and deadline <= now:
                self.model.tick()  # the watchdog acts on time, not at the next packet
            self._log_watchdog_stops()
            if control is not None:
                control.answer_waiting(now)
            # Keep the poll set in step with the line.
            current = self.line.master  # None once hung up
            if current is not None:
                mask = select.POLLIN | (select.POLLOUT if self._unsent else 0)
                if master != current:
                    poller.register(current, mask)
                    master = current
                else:
                    poller.modify(master, mask)
            elif master is not None:
                poller.unregister(master)
                master = None
            timeout = self._timeout(now, control)
            for fd, mask in poller.poll(timeout):
                now = time.monotonic()
                if control is not None and fd == control.fd:
                    if not control.read(now):
                        return
                elif fd == master and self.line.is_open:
                    if mask & select.POLLIN:
                        data = self.line.read()
                        if data:
                            self.on_received(data, now)
                    if mask & select.POLLOUT:
                        self._flush(now)

    def _timeout(self, now: float, control: Optional[ControlChannel]) -> Optional[float]:
        """Milliseconds until the next thing to do, or None to wait for input."""
        candidates = [
            self._events[0][0] if self._events else None,
            self.parser.deadline() if self.parser is not None else None,
            control.next_deadline() if control is not None else None,
            self.model.next_deadline() if self.model is not None else None,
        ]
        deadlines = [d for d in candidates if d is not None]
        if not deadlines:
            return None
        return max(0.0, (min(deadlines) - now) * 1000.0)


class ControlChannel:
    """JSON-line requests from the parent on one fd, answers on another."""

    def __init__(self, server: SimulatorServer, fd_in: int, fd_out: int) -> None:
        self.server = server
        self.fd = fd_in
        self.fd_out = fd_out
        self._partial = bytearray()
        # (request id, asked at, settle, answer function)
        self._waiting: List[Tuple[Any, float, float, Callable[[], Any]]] = []
        os.set_blocking(fd_in, False)

    def emit(self, message: Dict[str, Any]) -> None:
        os.write(self.fd_out, (json.dumps(message) + "\n").encode())

    def read(self, now: float) -> bool:
        """Take whatever the parent sent; False once it has closed the pipe."""
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return True
        if not data:
            return False
        self._partial += data
        while b"\n" in self._partial:
            line, _, rest = bytes(self._partial).partition(b"\n")
            self._partial = bytearray(rest)
            if line.strip():
                self._dispatch(line, now)
        return True

    def _dispatch(self, line: bytes, now: float) -> None:
        request_id = None
        try:
            request = json.loads(line)
            request_id = request.get("id")
            op = request.pop("op")
            handler = getattr(self, "op_" + op, None)
            if handler is None:
                raise ValueError("unknown op %r" % op)
            result = handler(now, request_id, **{k: v for k, v in request.items() if k != "id"})
        except Exception as error:  # answer, never die, on a bad request
            self.emit({"id": request_id, "ok": False, "error": "%s: %s" % (type(error).__name__, error)})
            return
        if result is not _DEFERRED:
            self.emit({"id": request_id, "ok": True, "result": result})

    # Requests that wait for the line to go quiet.

    def _defer(self, request_id: Any, now: float, settle: float,
               answer: Callable[[], Any]) -> object:
        self._waiting.append((request_id, now, float(settle), answer))
        return _DEFERRED

    def _ready_at(self, asked: float, settle: float) -> Optional[float]:
        quiet = self.server.quiet_since()
        return None if quiet is None else max(asked, quiet) + settle

    def next_deadline(self) -> Optional[float]:
        ready = (self._ready_at(a, s) for _, a, s, _ in self._waiting)
        times = [t for t in ready if t is not None]
        return min(times) if times else None

    def answer_waiting(self, now: float) -> None:
        still = []
        for request_id, asked, settle, answer in self._waiting:
            ready = self._ready_at(asked, settle)
            if ready is not None and ready <= now:
                self.emit({"id": request_id, "ok": True, "result": answer()})
            else:
                still.append((request_id, asked, settle, answer))
        self._waiting = still

    # -- ops ---------------------------------------------------------------------

    def op_ping(self, now: float, rid: Any) -> str:
        return "pong"

    def op_model(self, now: float, rid: Any, addresses: Iterable[int] = (128,), frozen: bool = True,
                 time_scale: float = 1.0, gap: float = DEFAULT_GAP, baud: Optional[int] = None,
                 time_constant: float = 0.0, gain: float = 1.0, noise: float = 0.0,
                 seed: int = 0) -> None:
        self.server.use_model(addresses, frozen, time_scale, gap, baud,
                              Dynamics(float(time_constant), float(gain), float(noise)), seed)

    def op_script(self, now: float, rid: Any, steps: List[Dict[str, Any]]) -> None:
        self.server.use_script(steps)

    def op_script_status(self, now: float, rid: Any) -> Dict[str, Any]:
        return self._script().status()

    def op_received(self, now: float, rid: Any, settle: float = 0.05) -> object:
        return self._defer(rid, now, settle, lambda: _chunks(self.server.received))

    def op_sent(self, now: float, rid: Any, settle: float = 0.05) -> object:
        return self._defer(rid, now, settle, lambda: _chunks(self.server.sent))

    def op_clear(self, now: float, rid: Any) -> None:
        server = self.server
        for record in (server.received, server.sent, server.exchanges, server.ignored):
            record.clear()

    def op_line_settings(self, now: float, rid: Any) -> Dict[str, Any]:
        return self.server.line_settings()

    def op_hangup(self, now: float, rid: Any) -> None:
        self.server.hang_up()

    def op_send(self, now: float, rid: Any, data: str) -> None:
        if not self.server.line.is_open:
            raise LineClosed("the line is hung up")
        self.server.send_now(bytes.fromhex(data), now)

    def op_set_state(self, now: float, rid: Any, address: int = 128,
                     motor: Optional[int] = None, **fields: Any) -> None:
        self._model().set_state(address, motor, **fields)

    def op_state(self, now: float, rid: Any, address: int = 128) -> Dict[str, Any]:
        return self._model().state(address)

    def op_advance(self, now: float, rid: Any, seconds: float) -> None:
        self._model().tick()
        self._model().advance(float(seconds))

    def op_inject(self, now: float, rid: Any, faults: List[FaultRequest]) -> None:
        self._model()
        self.server.faults.queue(faults)

    def op_random_faults(self, now: float, rid: Any, rate: float, seed: int = 0,
                         kinds: Optional[List[str]] = None) -> None:
        self._model()
        self.server.faults.randomly(rate, seed, kinds)

    def op_clear_faults(self, now: float, rid: Any) -> None:
        self.server.faults.clear()

    def op_exchanges(self, now: float, rid: Any) -> List[Dict[str, Any]]:
        return self.server.exchanges

    def op_ignored(self, now: float, rid: Any) -> Dict[str, Any]:
        parser = self.server.parser
        return {
            "requests": self.server.ignored,
            "dropped": parser.dropped if parser else 0,
            "misheard": self.server.misheard,
            "pending": _hex(parser.pending) if parser else "",
        }

    def _model(self) -> ControllerModel:
        if self.server.model is None:
            raise RuntimeError("the simulator is not in model mode")
        return self.server.model

    def _script(self) -> Script:
        if self.server.script is None:
            raise RuntimeError("the simulator is not in scripted mode")
        return self.server.script


_DEFERRED = object()


def _chunks(record: Chunks) -> List[List[Any]]:
    return [[when, _hex(data)] for when, data in record]


def main() -> None:
    server = SimulatorServer()
    control = ControlChannel(server, sys.stdin.fileno(), sys.stdout.fileno())
    control.emit({"port": server.line.path, "pid": os.getpid()})
    try:
        server.run(control)
    except (BrokenPipeError, KeyboardInterrupt):
        pass


if __name__ == "__main__":
    main()
