"""The examples run as written, each against its simulated controllers, and
leave a controller's settings as they found them."""

import os
import signal
import subprocess
import sys
import time

import pytest

from torquill_sim import Simulator

EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples")
ADDRESSES = (128, 129)


def example(name, *args):
    return [sys.executable, os.path.join(EXAMPLES, name), *map(str, args)]


def run_example(name, *args):
    result = subprocess.run(example(name, *args), capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_control_loop_tells_each_failure_apart_and_reconnects():
    out = run_example("control_loop.py", "--seconds", "4", "--timeout", "200")
    assert "damaged reply, cycle skipped: crc mismatch during reading" in out
    assert "no answer (Operation timed out)" in out
    assert "the controller answers again" in out
    assert "the device went away (Input/output error" in out
    assert "cannot connect yet: No such file or directory" in out
    assert out.rstrip().splitlines()[-1].endswith("failures: damaged 1, silent 1, gone 1")
    # After the replug the loop holds the position again.
    assert "cycle  30: position" in out


@pytest.mark.parametrize("name, args, last_line", [
    ("two_controllers.py", ["--seconds", "0.1"], "arc right  left: M1"),
    ("demo.py", ["--step-seconds", "0.1"], "motors stopped, serial timeout put back to 0"),
])
def test_runs_to_the_end(name, args, last_line):
    assert run_example(name, *args).rstrip().splitlines()[-1].startswith(last_line)


@pytest.fixture
def tuned_line():
    """Two controllers whose settings are not the defaults, as a tuned
    machine's would be, and a way to read those settings."""
    with Simulator(addresses=ADDRESSES, frozen=False) as sim:
        for n, address in enumerate(ADDRESSES):
            sim.set_state(address=address, serial_timeout=7 + n)
            for motor in (1, 2):
                sim.set_state(address=address, motor=motor, pid={
                    "qpps": 30000 + motor, "proportional": 500 + n, "integral": 40, "derivative": 3})

        def settings():
            return {address: (state["serial_timeout"], state["m1"]["pid"], state["m2"]["pid"])
                    for address in ADDRESSES for state in [sim.state(address)]}

        yield sim, settings


def moving(sim):
    return sim.state(128)["m1"]["commanded"] != 0


def watchdog_armed(sim):
    return sim.state(128)["serial_timeout"] == 5


@pytest.mark.parametrize("name, args", [
    ("demo.py", ["--step-seconds", 0.05]),
    ("control_loop.py", ["--seconds", 0.5]),
    ("two_controllers.py", ["--seconds", 0.05]),
])
def test_a_real_controller_is_left_as_it_was_found(tuned_line, name, args):
    sim, settings = tuned_line
    before = settings()
    run_example(name, "--port", sim.port, *args)
    assert settings() == before
    assert not moving(sim)


def _sigint_default():
    signal.signal(signal.SIGINT, signal.SIG_DFL)  # a background shell may ignore it


@pytest.mark.parametrize("name, args, running", [
    ("demo.py", ["--step-seconds", 30], moving),
    ("control_loop.py", ["--seconds", 30], watchdog_armed),
])
def test_ctrl_c_also_leaves_it_as_it_was_found(tuned_line, name, args, running):
    sim, settings = tuned_line
    before = settings()
    process = subprocess.Popen(example(name, "--port", sim.port, *args), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=_sigint_default)
    deadline = time.monotonic() + 30
    while not running(sim):
        assert time.monotonic() < deadline and process.poll() is None, process.communicate()
        time.sleep(0.02)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=30)
    assert process.returncode == 130, err
    assert err == "%s: interrupted\n" % name
    assert settings() == before
    assert not moving(sim)


@pytest.mark.parametrize("name, args, message", [
    ("demo.py", ["--port", "/dev/ttyTORQUILL-none"],
     "demo.py: couldn't make a new connection: No such file or directory"),
    ("two_controllers.py", ["--port", "/dev/ttyTORQUILL-none"],
     "two_controllers.py: No such file or directory"),
])
def test_failures_are_one_line(name, args, message):
    result = subprocess.run(example(name, *args), capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (1, message + "\n")


def test_one_controller_where_two_are_expected_is_one_line():
    with Simulator(addresses=(128,)) as sim:
        result = subprocess.run(example("two_controllers.py", "--port", sim.port, "--seconds", 0.05),
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 1
        assert result.stderr == ("two_controllers.py: timeout after 3 (is a controller set to each "
                                 "of the addresses 128 and 129?)\n")
        assert sim.state(128)["m1"]["commanded"] == 0  # the side that answered was stopped


def test_the_readme_quickstart_runs_as_written():
    readme = open(os.path.join(EXAMPLES, os.pardir, "README.md"), encoding="utf-8").read()
    quickstart = readme.split("\n## Quickstart\n", 1)[1].split("\n## ", 1)[0]
    code = quickstart.split("```python\n", 1)[1].split("```", 1)[0]
    assert '"/dev/pts/3"' in code  # the port torquill-sim printed, in the console lines above
    with Simulator(frozen=False) as sim:
        result = subprocess.run([sys.executable, "-c", code.replace("/dev/pts/3", sim.port)],
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        assert int(result.stdout) >= 0  # the position printed
        assert sim.state()["m1"]["commanded"] == 0  # and the motor stopped again
