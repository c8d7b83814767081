"""The simulator process: a pseudo-terminal served by a model or a script.

Run as ``python -m torquill_sim.server``.  It prints one JSON line with the
port path, then takes JSON requests on stdin, one a line,
``{"id": 1, "op": "...", ...}``, and answers each with one line
``{"id": 1, "ok": true, "result": ...}`` or ``{"id": 1, "ok": false,
"error": "..."}``.  It ends when stdin closes.

The host holds its interpreter lock during every exchange, which is why the
simulator is a process of its own and not a thread beside the host.
"""

import heapq
import itertools
import json
import os
import select
import sys
import time
import traceback

from . import faults as faults_module
from .faults import FaultPlan
from .line import LineClosed, PtyLine
from .model import ControllerModel
from .parser import RequestParser
from .script import Script

DEFAULT_GAP = 0.05


def _hex(data):
    return bytes(data).hex(" ")


class SimulatorServer:
    def __init__(self, log=None):
        self.line = PtyLine()
        self.log = log  # called as log(direction, time, data)
        self.received = []  # (time, bytes) as read from the line
        self.sent = []  # (time, bytes) as the line took them
        self.exchanges = []
        self.ignored = []
        self.faults = FaultPlan()
        self.model = None
        self.parser = None
        self.script = None
        self._last_activity = time.monotonic()
        self._events = []  # heap of (when, seq, action, payload)
        self._seq = itertools.count()
        self._unsent = bytearray()  # due bytes the line has not taken yet
        self.use_model()

    # -- modes -------------------------------------------------------------

    def use_model(self, addresses=(128,), frozen=True, time_scale=1.0, gap=DEFAULT_GAP):
        self.model = ControllerModel(tuple(addresses), frozen=frozen, time_scale=time_scale)
        self.parser = RequestParser(gap)
        self.script = None
        self.faults.clear()

    def use_script(self, steps):
        self.model = self.parser = None
        self._events.clear()
        self.script = Script(steps, self)
        self.script.start(time.monotonic())

    # -- scheduling (also the output interface of Script) --------------------

    def send_at(self, when, data):
        self._schedule(when, "send", bytes(data))

    def hangup_at(self, when):
        self._schedule(when, "hangup", None)

    def call_at(self, when, function):
        self._schedule(when, "call", function)

    def _schedule(self, when, action, payload):
        heapq.heappush(self._events, (when, next(self._seq), action, payload))

    def _run_due(self, now):
        while self._events and self._events[0][0] <= now:
            _, _, action, payload = heapq.heappop(self._events)
            if action == "send":
                self._unsent += payload
                self._flush(now)
            elif action == "hangup":
                self.hang_up()
            else:
                payload(now)

    def _flush(self, now):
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

    def send_now(self, data, now):
        self.send_at(now, data)
        self._run_due(now)

    def hang_up(self):
        self._unsent.clear()
        if self.line.is_open:
            self.line.hang_up()

    # -- received bytes ------------------------------------------------------

    def on_received(self, data, now):
        self.received.append((now, data))
        self._last_activity = now
        if self.log:
            self.log("rx", now, data)
        if self.script is not None:
            self.script.receive(data, now)
        elif self.parser is not None:
            for request in self.parser.feed(data, now):
                self._answer(request, now)

    def _expire(self, now):
        if self.parser is not None:
            for request in self.parser.expire(now):
                self._answer(request, now)

    def _answer(self, request, now):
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
        })
        for delay, piece in delivery.pieces:
            if piece:
                self.send_at(now + delay, piece)
        if delivery.hangup:
            self.hangup_at(now)
        # Answer at once rather than on the next loop turn.
        self._run_due(now)

    # -- queries -------------------------------------------------------------

    def quiet_since(self):
        """When the line last saw traffic, or None while output is pending."""
        if self._events or self._unsent:
            return None
        return self._last_activity

    def line_settings(self):
        return self.line.settings()

    # -- main loop -------------------------------------------------------------

    def run(self, control=None):
        """Serve until the control channel closes (or forever without one)."""
        poller = select.poll()
        master = None
        if control is not None:
            poller.register(control.fd, select.POLLIN)
        while True:
            now = time.monotonic()
            self._run_due(now)
            self._expire(now)
            if control is not None:
                control.answer_waiting(now)
            # Keep the poll set in step with the line.
            if self.line.is_open:
                mask = select.POLLIN | (select.POLLOUT if self._unsent else 0)
                if master != self.line.master:
                    poller.register(self.line.master, mask)
                    master = self.line.master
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

    def _timeout(self, now, control):
        """Milliseconds until the next thing to do, or None to wait for input."""
        deadlines = []
        if self._events:
            deadlines.append(self._events[0][0])
        if self.parser is not None and self.parser.deadline() is not None:
            deadlines.append(self.parser.deadline())
        if control is not None and control.next_deadline() is not None:
            deadlines.append(control.next_deadline())
        if not deadlines:
            return None
        return max(0.0, (min(deadlines) - now) * 1000.0)


class ControlChannel:
    """JSON-line requests from the parent on one fd, answers on another."""

    def __init__(self, server, fd_in, fd_out):
        self.server = server
        self.fd = fd_in
        self.fd_out = fd_out
        self._partial = bytearray()
        self._waiting = []  # (request id, asked at, settle, answer function)
        os.set_blocking(fd_in, False)

    def emit(self, message):
        os.write(self.fd_out, (json.dumps(message) + "\n").encode())

    def read(self, now):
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

    def _dispatch(self, line, now):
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

    def _defer(self, request_id, now, settle, answer):
        self._waiting.append((request_id, now, float(settle), answer))
        return _DEFERRED

    def _ready_at(self, asked, settle):
        quiet = self.server.quiet_since()
        return None if quiet is None else max(asked, quiet) + settle

    def next_deadline(self):
        times = [self._ready_at(a, s) for _, a, s, _ in self._waiting]
        times = [t for t in times if t is not None]
        return min(times) if times else None

    def answer_waiting(self, now):
        still = []
        for request_id, asked, settle, answer in self._waiting:
            ready = self._ready_at(asked, settle)
            if ready is not None and ready <= now:
                self.emit({"id": request_id, "ok": True, "result": answer()})
            else:
                still.append((request_id, asked, settle, answer))
        self._waiting = still

    # -- ops ---------------------------------------------------------------------

    def op_ping(self, now, rid):
        return "pong"

    def op_model(self, now, rid, addresses=(128,), frozen=True, time_scale=1.0, gap=DEFAULT_GAP):
        self.server.use_model(addresses, frozen, time_scale, gap)

    def op_script(self, now, rid, steps):
        self.server.use_script(steps)

    def op_script_status(self, now, rid):
        return self._script().status()

    def op_received(self, now, rid, settle=0.05):
        return self._defer(rid, now, settle, lambda: _chunks(self.server.received))

    def op_sent(self, now, rid, settle=0.05):
        return self._defer(rid, now, settle, lambda: _chunks(self.server.sent))

    def op_clear(self, now, rid):
        server = self.server
        for record in (server.received, server.sent, server.exchanges, server.ignored):
            record.clear()

    def op_line_settings(self, now, rid):
        return self.server.line_settings()

    def op_hangup(self, now, rid):
        self.server.hang_up()

    def op_send(self, now, rid, data):
        if not self.server.line.is_open:
            raise LineClosed("the line is hung up")
        self.server.send_now(bytes.fromhex(data), now)

    def op_set_state(self, now, rid, address=128, motor=None, **fields):
        self._model().set_state(address, motor, **fields)

    def op_state(self, now, rid, address=128):
        return self._model().state(address)

    def op_advance(self, now, rid, seconds):
        self._model().tick()
        self._model().advance(float(seconds))

    def op_inject(self, now, rid, faults):
        self._model()
        self.server.faults.queue(faults)

    def op_random_faults(self, now, rid, rate, seed=0, kinds=None):
        self._model()
        self.server.faults.randomly(rate, seed, kinds)

    def op_clear_faults(self, now, rid):
        self.server.faults.clear()

    def op_exchanges(self, now, rid):
        return self.server.exchanges

    def op_ignored(self, now, rid):
        parser = self.server.parser
        return {
            "requests": self.server.ignored,
            "dropped": parser.dropped if parser else 0,
            "pending": _hex(parser.pending) if parser else "",
        }

    def _model(self):
        if self.server.model is None:
            raise RuntimeError("the simulator is not in model mode")
        return self.server.model

    def _script(self):
        if self.server.script is None:
            raise RuntimeError("the simulator is not in scripted mode")
        return self.server.script


_DEFERRED = object()


def _chunks(record):
    return [[when, _hex(data)] for when, data in record]


def main():
    server = SimulatorServer()
    control = ControlChannel(server, sys.stdin.fileno(), sys.stdout.fileno())
    control.emit({"port": server.line.path, "pid": os.getpid()})
    try:
        server.run(control)
    except (BrokenPipeError, KeyboardInterrupt):
        pass


if __name__ == "__main__":
    main()
