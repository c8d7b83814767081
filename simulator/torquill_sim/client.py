"""Starting and steering a simulator process from a test or a demo.

    with Simulator() as sim:
        controller = Torquill(sim.port, 38400, 100, 3, 128)
        ...
        assert sim.received() == expected_bytes

Every control call waits for the simulator's answer and raises
SimulatorError when none comes within ``reply_timeout`` seconds.
"""

from __future__ import annotations

import json
import os
import select
import shlex
import subprocess
import sys
import time
import weakref
from typing import Any, Dict, Iterable, List, Mapping, Optional, Tuple, TypedDict, Union, cast

from .faults import FaultRequest

_PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class SimulatorError(RuntimeError):
    pass


class Exchange(TypedDict):
    """One request the model answered; bytes as hex text ("80 0f")."""

    time: float  # time.monotonic() when the request was complete
    address: int
    command: int
    kind: str  # "read" or "write"
    request: str
    request_values: List[int]  # unsigned 32-bit words
    reply: str  # the reply as the model made it
    reply_values: List[int]
    fault: Optional[Dict[str, Any]]  # the fault put on the reply, if any
    sent: str  # what actually went on the line
    # [time.monotonic() when handed to the line, hex] for each piece of
    # ``sent``, filled in as the pieces go out (a late one may be missing)
    delivered: List[List[Any]]


def _to_hex(data: Union[bytes, bytearray, str]) -> str:
    if isinstance(data, (bytes, bytearray)):
        return bytes(data).hex(" ")
    return data


def _step_to_json(step: Mapping[str, Any]) -> Dict[str, Any]:
    step = dict(step)
    for key in ("stray", "expect"):
        if key in step:
            step[key] = _to_hex(step[key])
    if "reply" in step:
        step["reply"] = [_to_hex(piece) for piece in step["reply"]]
    return step


def _stop(process: subprocess.Popen[bytes]) -> None:
    try:
        if process.stdin is not None:
            process.stdin.close()  # the simulator ends when its stdin closes
        process.wait(timeout=1.0)
    except (OSError, subprocess.TimeoutExpired):
        process.kill()
        process.wait()
    if process.stdout is not None:
        process.stdout.close()


class Simulator:
    """A simulated controller line in a child process; ``port`` is the path
    the host opens.  It starts in model mode with ``addresses``; the other
    arguments are those of ``use_model``."""

    port: str
    pid: int

    def __init__(self, addresses: Iterable[int] = (128,), frozen: bool = True,
                 time_scale: float = 1.0, gap: float = 0.05,
                 reply_timeout: float = 5.0, baud: Optional[int] = None,
                 time_constant: float = 0.0, gain: float = 1.0, noise: float = 0.0,
                 seed: int = 0) -> None:
        self.reply_timeout = reply_timeout
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            p for p in (_PACKAGE_PARENT, env.get("PYTHONPATH")) if p)
        # TORQUILL_SIM_PYTHON names another interpreter for the simulator
        # (a command line), e.g. a native one while the tests themselves run
        # under an emulator; by default the simulator runs on this one.
        python = shlex.split(os.environ.get("TORQUILL_SIM_PYTHON", "")) or [sys.executable]
        # A session of its own: a Ctrl-C or a closed terminal reaches the
        # program that started it, which still has a controller to stop, and
        # not the simulator; it ends when that program lets go of its pipe.
        self._process = subprocess.Popen(
            [*python, "-m", "torquill_sim.server"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, start_new_session=True)
        self._finalizer = weakref.finalize(self, _stop, self._process)
        assert self._process.stdin is not None and self._process.stdout is not None  # pipes
        self._requests = self._process.stdin
        self._answers = self._process.stdout.fileno()
        self._pending = b""
        self._next_id = 0
        try:
            hello = self._read_message(time.monotonic() + reply_timeout)
            self.port = str(hello["port"])
            self.pid = int(hello["pid"])
            self.use_model(addresses, frozen, time_scale, gap, baud,
                           time_constant, gain, noise, seed)
        except BaseException:
            self.close()
            raise

    # -- lifetime ------------------------------------------------------------

    def close(self) -> None:
        self._finalizer()

    def __enter__(self) -> Simulator:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # -- modes -----------------------------------------------------------------

    def use_model(self, addresses: Iterable[int] = (128,), frozen: bool = True,
                  time_scale: float = 1.0, gap: float = 0.05, baud: Optional[int] = None,
                  time_constant: float = 0.0, gain: float = 1.0, noise: float = 0.0,
                  seed: int = 0) -> None:
        """Answer as a fresh controller model at ``addresses``.

        ``frozen`` keeps the motors still unless moved by ``advance``;
        ``gap`` is how long unparsed bytes may wait before they are shed;
        ``baud`` is the controller's rate (None: it hears the host at any
        rate; otherwise requests sent at another rate go unheard).  The motor
        response: ``time_constant`` in seconds (0: speeds follow commands at
        once), steady-state ``gain`` and ``noise`` on speed reads in counts per
        second, drawn from ``seed``."""
        self._call("model", addresses=list(addresses), frozen=frozen,
                   time_scale=time_scale, gap=gap, baud=baud, time_constant=time_constant,
                   gain=gain, noise=noise, seed=seed)

    def script(self, steps: Iterable[Mapping[str, Any]]) -> None:
        """Answer from prepared steps (see torquill_sim.script); hex strings
        or bytes for stray/expect/reply pieces, numbers for pauses."""
        self._call("script", steps=[_step_to_json(s) for s in steps])

    def script_status(self) -> Dict[str, Any]:
        """{"current", "total", "done", "steps": [...], "mismatches": [...]}"""
        return cast(Dict[str, Any], self._call("script_status"))

    # -- the line ----------------------------------------------------------------

    def received(self, settle: float = 0.05) -> bytes:
        """Every byte received so far, once the line has been quiet for
        ``settle`` seconds."""
        return b"".join(data for _, data in self.chunks(settle))

    def chunks(self, settle: float = 0.05) -> List[Tuple[float, bytes]]:
        """Received bytes as (time.monotonic() of arrival, bytes) pairs."""
        return [(when, bytes.fromhex(data))
                for when, data in self._call("received", settle=settle, wait=settle)]

    def sent(self, settle: float = 0.05) -> bytes:
        """Every byte the simulator put on the line, after ``settle``."""
        return b"".join(data for _, data in self.sent_chunks(settle))

    def sent_chunks(self, settle: float = 0.05) -> List[Tuple[float, bytes]]:
        """Sent bytes as (time.monotonic() when the line took them, bytes)."""
        return [(when, bytes.fromhex(data))
                for when, data in self._call("sent", settle=settle, wait=settle)]

    def clear(self) -> None:
        """Forget received and sent bytes, exchanges and ignored requests."""
        self._call("clear")

    def send(self, data: Union[bytes, bytearray, str]) -> None:
        """Put bytes on the line now (stray bytes before a request)."""
        self._call("send", data=_to_hex(data))

    def line_settings(self) -> Dict[str, Any]:
        """The port's settings as the host left them: iflag, oflag, cflag,
        lflag, vmin, vtime, ispeed, ospeed (true baud rates), exclusive."""
        return cast(Dict[str, Any], self._call("line_settings"))

    def hangup(self) -> None:
        """Close the line: the host's next read or write on the port fails."""
        self._call("hangup")

    # -- the model -----------------------------------------------------------------

    def set_state(self, motor: Optional[int] = None, address: int = 128,
                  **fields: Any) -> None:
        """Set controller fields (serial_timeout) or, with ``motor`` 1 or 2,
        channel fields: speed (commanded and measured), commanded, count,
        speed_error, position_error, wrapped_up, wrapped_down, pid (dict).
        simulator/README.md lists their units."""
        self._call("set_state", address=address, motor=motor, **fields)

    def state(self, address: int = 128) -> Dict[str, Any]:
        """The controller's fields, with its channels under "m1" and "m2"."""
        return cast(Dict[str, Any], self._call("state", address=address))

    def advance(self, seconds: float) -> None:
        """Let the motors run for ``seconds`` (for a frozen model)."""
        self._call("advance", seconds=seconds)

    def inject(self, *faults: FaultRequest) -> None:
        """Queue faults for the next answered exchanges, one each: a kind
        name, a dict {"kind": ..., params} or None for an exchange left
        alone (see torquill_sim.faults)."""
        self._call("inject", faults=list(faults))

    def random_faults(self, rate: float, seed: int = 0,
                      kinds: Optional[Iterable[str]] = None) -> None:
        """Apply a random fault to each exchange with probability ``rate``."""
        self._call("random_faults", rate=rate, seed=seed,
                   kinds=list(kinds) if kinds else None)

    def clear_faults(self) -> None:
        self._call("clear_faults")

    def exchanges(self) -> List[Exchange]:
        """Every exchange the model answered, oldest first."""
        return cast(List[Exchange], self._call("exchanges"))

    def ignored(self) -> Dict[str, Any]:
        """Requests for addresses the model does not serve ("requests"), the
        count of bytes shed as garbage ("dropped") and of bytes that arrived
        at another baud rate ("misheard"), and the bytes still unparsed
        ("pending")."""
        return cast(Dict[str, Any], self._call("ignored"))

    # -- plumbing ------------------------------------------------------------------

    def _call(self, op: str, wait: float = 0.0, **arguments: Any) -> Any:
        self._check_running()
        self._next_id += 1
        request_id = self._next_id
        message = dict(arguments, id=request_id, op=op)
        try:
            self._send((json.dumps(message) + "\n").encode())
        except OSError as error:
            raise SimulatorError("the simulator is gone: %s" % error) from None
        deadline = time.monotonic() + self.reply_timeout + wait
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == request_id:
                break
        if not answer.get("ok"):
            raise SimulatorError("%s: %s" % (op, answer.get("error")))
        return answer.get("result")

    def _check_running(self) -> None:
        if self._process.poll() is not None or not self._finalizer.alive:
            raise SimulatorError("the simulator is not running")

    def _send(self, line: bytes) -> None:
        self._requests.write(line)
        self._requests.flush()

    def _read_message(self, deadline: float) -> Dict[str, Any]:
        fd = self._answers
        while b"\n" not in self._pending:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise SimulatorError("no answer from the simulator in time")
            ready, _, _ = select.select([fd], [], [], remaining)
            if not ready:
                continue
            data = os.read(fd, 65536)
            if not data:
                raise SimulatorError(
                    "the simulator ended (exit status %s)" % self._process.poll())
            self._pending += data
        line, _, self._pending = self._pending.partition(b"\n")
        return cast(Dict[str, Any], json.loads(line))
