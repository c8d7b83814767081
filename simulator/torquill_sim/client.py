"""Starting and steering a simulator process from a test or a demo.

    with Simulator() as sim:
        controller = Torquill(sim.port, 38400, 100, 3, 128)
        ...
        assert sim.received() == expected_bytes

Every control call waits for the simulator's answer and raises
SimulatorError when none comes within ``reply_timeout`` seconds.
"""

import json
import os
import select
import subprocess
import sys
import time
import weakref

_PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class SimulatorError(RuntimeError):
    pass


def _to_hex(data):
    if isinstance(data, (bytes, bytearray)):
        return bytes(data).hex(" ")
    return data


def _step_to_json(step):
    step = dict(step)
    for key in ("stray", "expect"):
        if key in step:
            step[key] = _to_hex(step[key])
    if "reply" in step:
        step["reply"] = [_to_hex(piece) for piece in step["reply"]]
    return step


def _stop(process):
    try:
        process.stdin.close()  # the simulator ends when its stdin closes
        process.wait(timeout=1.0)
    except (OSError, subprocess.TimeoutExpired):
        process.kill()
        process.wait()
    process.stdout.close()


class Simulator:
    """A simulated controller line in a child process; ``port`` is the path
    the host opens.  It starts in model mode with ``addresses``."""

    def __init__(self, addresses=(128,), frozen=True, time_scale=1.0, gap=0.05,
                 reply_timeout=5.0):
        self.reply_timeout = reply_timeout
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            p for p in (_PACKAGE_PARENT, env.get("PYTHONPATH")) if p)
        self._process = subprocess.Popen(
            [sys.executable, "-m", "torquill_sim.server"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self._finalizer = weakref.finalize(self, _stop, self._process)
        self._pending = b""
        self._next_id = 0
        try:
            hello = self._read_message(time.monotonic() + reply_timeout)
            self.port = hello["port"]
            self.pid = hello["pid"]
            self.use_model(addresses, frozen, time_scale, gap)
        except BaseException:
            self.close()
            raise

    # -- lifetime ------------------------------------------------------------

    def close(self):
        self._finalizer()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    # -- modes -----------------------------------------------------------------

    def use_model(self, addresses=(128,), frozen=True, time_scale=1.0, gap=0.05):
        """Answer as a fresh controller model at ``addresses``.  ``frozen``
        keeps encoder counts still unless moved by commands or ``advance``;
        ``gap`` is how long unparsed bytes may wait before they are shed."""
        self._call("model", addresses=list(addresses), frozen=frozen,
                   time_scale=time_scale, gap=gap)

    def script(self, steps):
        """Answer from prepared steps (see torquill_sim.script); hex strings
        or bytes for stray/expect/reply pieces, numbers for pauses."""
        self._call("script", steps=[_step_to_json(s) for s in steps])

    def script_status(self):
        """{"current", "total", "done", "steps": [...], "mismatches": [...]}"""
        return self._call("script_status")

    # -- the line ----------------------------------------------------------------

    def received(self, settle=0.05):
        """Every byte received so far, once the line has been quiet for
        ``settle`` seconds."""
        return b"".join(data for _, data in self.chunks(settle))

    def chunks(self, settle=0.05):
        """Received bytes as (time.monotonic() of arrival, bytes) pairs."""
        return [(when, bytes.fromhex(data))
                for when, data in self._call("received", settle=settle, wait=settle)]

    def sent(self, settle=0.05):
        """Every byte the simulator put on the line, after ``settle``."""
        return b"".join(data for _, data in self.sent_chunks(settle))

    def sent_chunks(self, settle=0.05):
        """Sent bytes as (time.monotonic() when the line took them, bytes)."""
        return [(when, bytes.fromhex(data))
                for when, data in self._call("sent", settle=settle, wait=settle)]

    def clear(self):
        """Forget received and sent bytes, exchanges and ignored requests."""
        self._call("clear")

    def send(self, data):
        """Put bytes on the line now (stray bytes before a request)."""
        self._call("send", data=_to_hex(data))

    def line_settings(self):
        """The port's settings as the host left them: iflag, oflag, cflag,
        lflag, vmin, vtime, ispeed, ospeed (true baud rates), exclusive."""
        return self._call("line_settings")

    def hangup(self):
        """Close the line: the host's next read or write on the port fails."""
        self._call("hangup")

    # -- the model -----------------------------------------------------------------

    def set_state(self, motor=None, address=128, **fields):
        """Set controller fields (serial_timeout) or, with ``motor`` 1 or 2,
        channel fields: speed, count, speed_error, position_error,
        wrapped_up, wrapped_down, pid (dict)."""
        self._call("set_state", address=address, motor=motor, **fields)

    def state(self, address=128):
        return self._call("state", address=address)

    def advance(self, seconds):
        """Move the encoders by ``seconds`` of travel (for a frozen model)."""
        self._call("advance", seconds=seconds)

    def inject(self, *faults):
        """Queue faults for the next answered exchanges, one each: a kind
        name, a dict {"kind": ..., params} or None for an exchange left
        alone (see torquill_sim.faults)."""
        self._call("inject", faults=list(faults))

    def random_faults(self, rate, seed=0, kinds=None):
        """Apply a random fault to each exchange with probability ``rate``."""
        self._call("random_faults", rate=rate, seed=seed,
                   kinds=list(kinds) if kinds else None)

    def clear_faults(self):
        self._call("clear_faults")

    def exchanges(self):
        """Every exchange the model answered: time, address, command, kind,
        request, request_values, reply, reply_values, fault, sent."""
        return self._call("exchanges")

    def ignored(self):
        """Requests for addresses the model does not serve, the count of
        bytes shed as garbage and the bytes still unparsed."""
        return self._call("ignored")

    # -- plumbing ------------------------------------------------------------------

    def _call(self, op, wait=0.0, **arguments):
        if self._process.poll() is not None or not self._finalizer.alive:
            raise SimulatorError("the simulator is not running")
        self._next_id += 1
        request_id = self._next_id
        message = dict(arguments, id=request_id, op=op)
        try:
            self._process.stdin.write((json.dumps(message) + "\n").encode())
            self._process.stdin.flush()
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

    def _read_message(self, deadline):
        fd = self._process.stdout.fileno()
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
        return json.loads(line)
