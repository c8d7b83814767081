"""Signals during an exchange. The interpreter lock is held while a call
waits for the controller, yet Python's signal handlers run at once: a handler
that raises (KeyboardInterrupt from Ctrl-C) ends the call with its exception,
and one that does not leaves the call to end at its normal time.

The calls run in a child process, which the test signals from outside, as a
terminal's Ctrl-C would."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from torquill_sim.protocol import frame_read, frame_write

CHILD = """
    import json, signal, sys, time
    from torquill_python import Motor, Torquill

    # A child started from a background job inherits SIGINT ignored, and
    # Python then installs no handler: put back the one a terminal gives.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    handled = []
    def raising(signum, frame):
        raise ValueError("stopped by the handler")
    def counting(signum, frame):
        handled.append(time.monotonic())
    if handler == "raising":
        signal.signal(signal.SIGUSR1, raising)
    elif handler == "counting":
        signal.signal(signal.SIGUSR1, counting)

    controller = Torquill(port, 38400, timeout, retries, 128)
    call = {"set_speed": lambda: controller.set_speed(Motor.M1, 10),
            "read_encoder": lambda: controller.read_encoder(Motor.M1)}[method]
    print("ready", flush=True)
    started = time.monotonic()
    try:
        outcome = repr(call())
    except BaseException as error:
        outcome = f"{type(error).__name__}: {error}"
    ended = time.monotonic()
    print(json.dumps({"outcome": outcome, "elapsed": ended - started,
                      "handled": [when - started for when in handled]}), flush=True)
    sys.stdin.readline()  # the line answers again
    print(json.dumps(repr(call())), flush=True)
"""

PACKETS = {"set_speed": frame_write(128, 0, [10]), "read_encoder": frame_read(128, 16)}


class Child:
    """The child blocked in one call; `signal_at` sends signals at the given
    seconds after the call began."""

    def __init__(self, port, method, timeout, retries, handler):
        prologue = f"port, method, timeout, retries, handler = {(port, method, timeout, retries, handler)!r}\n"
        self.process = subprocess.Popen([sys.executable, "-c", prologue + textwrap.dedent(CHILD)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def run(self, signals):
        assert self.process.stdout.readline() == "ready\n"
        started = time.monotonic()
        for at, signum in signals:
            time.sleep(max(0.0, started + at - time.monotonic()))
            self.process.send_signal(signum)
        return json.loads(self.process.stdout.readline())

    def call_again(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


@pytest.fixture
def silent_sim(sim):
    sim.random_faults(1.0, kinds=["drop"])  # requests arrive, no reply leaves
    return sim


@pytest.fixture
def child(silent_sim):
    started = []

    def start(method, timeout, retries, handler="default"):
        started.append(Child(silent_sim.port, method, timeout, retries, handler))
        return started[-1]

    yield start
    for process in started:
        process.close()


@pytest.mark.parametrize("method, signum, handler, raised", [
    ("set_speed", signal.SIGINT, "default", "KeyboardInterrupt: "),
    ("read_encoder", signal.SIGINT, "default", "KeyboardInterrupt: "),
    ("set_speed", signal.SIGUSR1, "raising", "ValueError: stopped by the handler"),
])
def test_a_raising_handler_ends_the_call_at_once_and_the_object_stays_usable(
        silent_sim, child, method, signum, handler, raised):
    # Silent for 3 attempts of 2 s each: without the handler's exception the
    # call would go on for 6 s.
    blocked = child(method, 2000, 3, handler)
    result = blocked.run([(0.3, signum)])

    assert result["outcome"] == raised
    assert result["elapsed"] < 1.5  # the first time-out alone is 2 s
    assert silent_sim.received() == PACKETS[method]  # one packet, nothing sent after
    silent_sim.clear_faults()
    silent_sim.clear()
    assert blocked.call_again() == ("True" if method == "set_speed" else "0")
    assert silent_sim.received() == PACKETS[method]


def test_a_handler_that_does_not_raise_runs_during_the_wait_and_the_call_keeps_its_deadline(
        silent_sim, child):
    timeout_s, attempts = 0.5, 2
    blocked = child("set_speed", int(timeout_s * 1000), attempts, "counting")
    # A signal every 0.1 s: a wait restarted at full length after each would
    # end the first attempt only at 1.2 s, the call at 1.7 s instead of 1 s.
    sent_at = [0.1 * i for i in range(1, 8)]
    result = blocked.run([(at, signal.SIGUSR1) for at in sent_at])

    assert result["outcome"] == "RuntimeError: timeout after 2"
    # Loose, for a busy machine, yet short of the 1.7 s of a restarted wait.
    assert attempts * timeout_s <= result["elapsed"] < attempts * timeout_s + 0.5
    # Each signal's handler ran while the call was still waiting, not once
    # after it (when the seven would also have merged into one).
    assert len(result["handled"]) == len(sent_at)
    assert max(result["handled"]) < attempts * timeout_s
    assert silent_sim.received() == PACKETS["set_speed"] * attempts
