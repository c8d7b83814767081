"""The examples run as written, each against its simulated controllers, and
leave a controller's settings as they found them."""

import os
import re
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
    # The cycles spent unplugged are counted too.
    assert re.search(r"failures: damaged 1, silent 1, gone 1, cannot connect [1-9]\d*$", out.rstrip())
    assert out.count("cannot connect yet") == 1  # one line for one failure, not one per cycle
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
    """Whether any channel of either controller has a speed command."""
    return any(sim.state(address)[channel]["commanded"] != 0
               for address in ADDRESSES for channel in ("m1", "m2"))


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


NONE = "/dev/ttyTORQUILL-none"
SILENT = "two_controllers.py: Operation timed out (is a controller set to each of the addresses 128 and 129, at %d baud?)"


@pytest.mark.parametrize("name, args, message", [
    # No such port.
    ("demo.py", ["--port", NONE], "demo.py: couldn't make a new connection: No such file or directory"),
    ("two_controllers.py", ["--port", NONE], "two_controllers.py: No such file or directory"),
    ("control_loop.py", ["--port", NONE, "--seconds", 0.3],
     "control_loop.py: never reached the controller in 0.3 s: No such file or directory"),
    # A controller at another baud rate: never reached either.
    ("demo.py", ["--port", "{port}", "--baud", 9600], "demo.py: Operation timed out"),
    ("two_controllers.py", ["--port", "{port}", "--baud", 9600], SILENT % 9600),
    ("control_loop.py", ["--port", "{port}", "--baud", 9600, "--seconds", 0.3],
     "control_loop.py: never reached the controller in 0.3 s: Operation timed out"),
    # One controller where two are expected: found out before anything moves.
    ("two_controllers.py", ["--port", "{one}", "--seconds", 0.05], SILENT % 38400),
])
def test_a_controller_never_reached_is_one_line_and_a_failure(name, args, message):
    with Simulator(baud=38400) as sim, Simulator(addresses=(128,)) as one:
        result = subprocess.run(example(name, *[str(a).format(port=sim.port, one=one.port) for a in args]),
                                capture_output=True, text=True, timeout=60)
        assert (result.returncode, result.stderr) == (1, message + "\n")
        assert [e for e in one.exchanges() if e["kind"] == "write"] == []


def test_a_failed_stop_does_not_keep_the_other_wheels_running():
    with Simulator(addresses=ADDRESSES, frozen=False) as sim:
        # Two reads find both controllers, three moves take eight exchanges
        # each; the first stop (128 M1) then goes unacknowledged three times.
        sim.inject(*[None] * 26, "drop", "drop", "drop")
        result = subprocess.run(example("two_controllers.py", "--port", sim.port, "--seconds", 0.05),
                                capture_output=True, text=True, timeout=60)
        assert (result.returncode, result.stderr) == (
            1, "two_controllers.py: COULD NOT STOP 128 M1 (timeout after 3): it may still be running; "
               "stop it by hand\n")
        stops = [(e["address"], e["command"]) for e in sim.exchanges()[26:]]
        # Every wheel tried, then a read of each controller: the stops have reached them.
        assert stops == [(128, 0)] * 3 + [(128, 4), (129, 0), (129, 4), (128, 15), (129, 15)]
        assert not moving(sim)


@pytest.mark.parametrize("args, written", [
    (["--tune"], (12700, 1000, 500, 0)),  # the stated default
    (["--tune", "12700,1500,15000,0"], (12700, 1500, 15000, 0)),
    ([], None),  # not asked: the gains stay as they were
])
def test_tune_writes_the_gains_asked_for_and_says_so_first(tuned_line, args, written):
    sim, settings = tuned_line
    before = sim.state(128)["m1"]["pid"]
    out = run_example("demo.py", "--port", sim.port, "--step-seconds", 0.05, *args)
    pid = sim.state(128)["m1"]["pid"]
    if written is None:
        assert pid == before
        assert "set_velocity_pid: skipped" in out
    else:
        assert (pid["qpps"], pid["proportional"], pid["integral"], pid["derivative"]) == written
        assert ("writing M1's velocity PID gains qpps=%d, p=%d, i=%d, d=%d: they stay on the controller"
                % written) in out
    help_text = run_example("demo.py", "--help")
    assert "persist on the controller" in " ".join(help_text.split())


def test_the_readme_quickstart_runs_as_written():
    readme = open(os.path.join(EXAMPLES, os.pardir, "README.md"), encoding="utf-8").read()
    quickstart = readme.split("\n## Your first Python program\n", 1)[1].split("\n## ", 1)[0]
    code = quickstart.split("```python\n", 1)[1].split("```", 1)[0]
    assert '"/dev/pts/3"' in code  # the port torquill-sim printed, in the console lines before
    assert "\n/dev/pts/3\n" in readme
    with Simulator(frozen=False) as sim:
        result = subprocess.run([sys.executable, "-c", code.replace("/dev/pts/3", sim.port)],
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        assert int(result.stdout) >= 0  # the position printed
        assert sim.state()["m1"]["commanded"] == 0  # and the motor stopped again


def test_the_readme_fixture_example_passes_under_pytest(tmp_path):
    readme = open(os.path.join(EXAMPLES, os.pardir, "README.md"), encoding="utf-8").read()
    code = readme.split("def test_my_drive_code", 1)[0].rsplit("```python\n", 1)[1]
    code += "def test_my_drive_code" + readme.split("def test_my_drive_code", 1)[1].split("```", 1)[0]
    (tmp_path / "test_readme_fixture.py").write_text(code)
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                             str(tmp_path / "test_readme_fixture.py")],
                            capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert result.returncode == 0, result.stdout
    assert "1 passed" in result.stdout
