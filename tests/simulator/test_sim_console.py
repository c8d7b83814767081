"""The standalone simulator, run as a user would: console script or -m."""

import os
import select
import signal
import subprocess
import sys

import pytest

from pty_io import ask
from torquill_sim.protocol import frame_reply

SOURCES = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "simulator"))
CONSOLE_SCRIPT = os.path.join(os.path.dirname(sys.executable), "torquill-sim")
LAUNCHERS = {
    "console script": [CONSOLE_SCRIPT],
    "python -m": [sys.executable, "-m", "torquill_sim"],
}
TIMEOUT_REQUEST = bytes.fromhex("80 0F")
TIMEOUT_REPLY = frame_reply(128, 0x0F, [0])


def read_line(process, timeout=10.0):
    """A line of the process's output; the timeout only guards against a hang."""
    assert select.select([process.stdout], [], [], timeout)[0], "no output"
    return process.stdout.readline().decode().split()


def _sigint_default():
    # A shell may start a background test run with SIGINT ignored, and the
    # child would inherit that; Ctrl-C is what this test is about.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start(launcher, *options):
    env = dict(os.environ, PYTHONPATH=SOURCES)  # either way, run the sources here
    # Unbuffered, so readline() takes no more than a line and select() stays true.
    process = subprocess.Popen(
        LAUNCHERS[launcher] + list(options), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, env=env, preexec_fn=_sigint_default, bufsize=0)
    return process, read_line(process)[0]


@pytest.fixture
def stop():
    """stop(process): kill it after the test if it is still running."""
    processes = []
    yield processes.append
    for process in processes:
        if process.poll() is None:
            process.kill()
        process.communicate()


@pytest.mark.parametrize("launcher", sorted(LAUNCHERS))
def test_serves_until_ctrl_c_and_logs_traffic(launcher, stop):
    process, port = start(launcher, "--log")
    stop(process)
    assert ask(port, TIMEOUT_REQUEST, len(TIMEOUT_REPLY)) == TIMEOUT_REPLY
    log = [read_line(process)[1:], read_line(process)[1:]]  # after the time
    assert log == [["rx", "80", "0f"], ["tx"] + TIMEOUT_REPLY.hex(" ").split()]
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=10.0)
    assert process.returncode == 0, err.decode()
    assert b"Traceback" not in err


@pytest.mark.parametrize("options, query, reply", [
    (["--fault", "corrupt", "--fault-rate", "1"], TIMEOUT_REQUEST,
     TIMEOUT_REPLY[:-1] + bytes([TIMEOUT_REPLY[-1] ^ 0xFF])),
    (["--fault", "corrupt", "--fault-rate", "0"], TIMEOUT_REQUEST, TIMEOUT_REPLY),
    (["--address", "128", "--address", "129"], bytes.fromhex("81 0F"), frame_reply(129, 0x0F, [0])),
])
def test_options_shape_the_replies(options, query, reply, stop):
    process, port = start("console script", *options)
    stop(process)
    assert ask(port, query, len(reply)) == reply


def test_an_injected_hang_up_ends_the_run(stop):
    process, port = start("console script", "--fault", "hangup", "--fault-rate", "1")
    stop(process)
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    try:
        os.write(fd, TIMEOUT_REQUEST)
        _, err = process.communicate(timeout=10.0)
    finally:
        os.close(fd)
    assert process.returncode == 0
    assert b"hung up" in err and b"Traceback" not in err


@pytest.mark.parametrize("launcher, prog", [
    ("console script", "torquill-sim"),
    ("python -m", "python -m torquill_sim"),
])
def test_help_names_the_program_and_its_defaults(launcher, prog):
    env = dict(os.environ, PYTHONPATH=SOURCES)
    result = subprocess.run(LAUNCHERS[launcher] + ["--help"], stdout=subprocess.PIPE,
                            env=env, check=True)
    text = " ".join(result.stdout.decode().split())
    assert text.startswith("usage: %s " % prog)
    for default in ("(default: 128)", "(default: 0.1 with --fault, else 0)", "(default: 0)"):
        assert default in text


def test_hangup_is_refused_among_other_random_faults():
    env = dict(os.environ, PYTHONPATH=SOURCES)
    result = subprocess.run([CONSOLE_SCRIPT, "--fault", "hangup", "--fault", "drop"],
                            stderr=subprocess.PIPE, env=env, timeout=30)
    assert result.returncode == 2
    assert b"hangup ends the line for good: name it on its own" in result.stderr
