"""The examples run as written, each against its simulated controllers."""

import os
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples")


def run_example(name, *args):
    result = subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *args],
                            capture_output=True, text=True, timeout=120)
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
    ("demo.py", ["--step-seconds", "0.1"], "  the next call works again:"),
])
def test_runs_to_the_end(name, args, last_line):
    assert run_example(name, *args).rstrip().splitlines()[-1].startswith(last_line)
