"""`torquill drive` in a pseudo-terminal, driven by scripted keys: the
speeds the keys set reach the controller, nothing else is written, and
both motors are stopped on every way out."""

import os
import re
import signal
import subprocess
import sys
import time

import pytest
from cli_processes import Terminal, without_counters

from torquill_sim import Simulator

SET_SPEED = {0, 1, 4, 5}  # the set_speed commands of M1 and M2, forwards and backwards


def wait_for(condition, terminal):
    deadline = time.monotonic() + 30
    while not condition():
        assert time.monotonic() < deadline and terminal.process.poll() is None, terminal.screen()
        time.sleep(0.02)


@pytest.fixture
def sim():
    with Simulator(frozen=False, time_constant=0.05) as sim:
        yield sim


def commanded(sim):
    state = sim.state()
    return state["m1"]["commanded"], state["m2"]["commanded"]


@pytest.mark.parametrize("way_out, status", [
    (lambda t: t.type("q"), 0),
    (lambda t: t.type("\x03"), 130),  # Ctrl-C, read as a key
    (lambda t: t.process.send_signal(signal.SIGINT), 130),
    (lambda t: t.process.send_signal(signal.SIGTERM), 128 + signal.SIGTERM),
    (lambda t: t.hang_up(), 128 + signal.SIGHUP),  # the terminal window closed
], ids=["q", "ctrl-c-key", "sigint", "sigterm", "hang-up"])
def test_keys_set_each_channel_and_every_way_out_stops_both(sim, way_out, status):
    terminal = Terminal(sim.port, "--timeout", 1000)
    wait_for(lambda: "samples" in terminal.screen(), terminal)
    terminal.type("2++")  # M2 up twice: 20
    terminal.type("1\x1b[A\x1b[A\x1b[A-")  # M1 up three times (arrow keys), down once: 20
    terminal.type("\t-----")  # Tab to M2, down five times: -30
    wait_for(lambda: commanded(sim) == (2000, -3000), terminal)
    wait_for(lambda: re.search(r"^> +M2 +-30 ", terminal.screen(), re.M), terminal)
    screen = terminal.screen()
    assert re.search(r"^ +M1 +20 ", screen, re.M), screen
    way_out(terminal)
    assert terminal.wait() == status, terminal.screen()
    if terminal.master is not None:  # a terminal still there to read the last line from
        assert without_counters(terminal.output.decode(errors="replace").replace("\r\n", "\n")).endswith(
            "motors M1 and M2 stopped\n")
        assert "Traceback" not in terminal.output.decode(errors="replace")
    assert commanded(sim) == (0, 0)
    writes = [e for e in sim.exchanges() if e["kind"] == "write"]
    assert {e["command"] for e in writes} <= SET_SPEED | {14}  # nothing but speeds and the watchdog written
    assert [e["request_values"] for e in writes if e["command"] == 14] == [[21], [0]]  # armed for --timeout 1000 (2.1 s), then put back
    assert [e["request_values"] for e in writes[-3:-1]] == [[0], [0]]  # M1 then M2 stopped, then the watchdog


def test_a_view_quit_at_once_writes_only_the_stops(sim):
    terminal = Terminal(sim.port)
    wait_for(lambda: "samples" in terminal.screen(), terminal)
    assert re.search(r"^> +M1 +- ", terminal.screen(), re.M)  # no command set yet
    terminal.type("q")
    assert terminal.wait() == 0
    writes = [(e["command"], e["request_values"]) for e in sim.exchanges() if e["kind"] == "write"]
    assert writes == [(14, [5]), (14, [0])]  # the watchdog armed and put back; no channel set, none stopped


def test_a_controller_that_stops_answering_ends_the_view_and_says_why(sim_command):
    sim = sim_command()
    terminal = Terminal(sim.port, "--timeout", 50)
    wait_for(lambda: "samples" in terminal.screen(), terminal)
    sim.process.send_signal(signal.SIGSTOP)  # silent, the line still open
    try:
        assert terminal.wait() == 1
    finally:
        sim.process.send_signal(signal.SIGCONT)
    text = terminal.output.decode(errors="replace")
    assert re.search("torquill drive: 10 exchanges in a row failed, the last: reading M[12]: no answer", text)
    # No channel was set, so none is said to be running; the watchdog could not be put back.
    assert "COULD NOT STOP" not in text and "STILL BE RUNNING" not in text
    assert "torquill drive: COULD NOT PUT THE SERIAL TIMEOUT BACK TO 0 (" in text


@pytest.mark.parametrize("stdin", [subprocess.DEVNULL, "closed"])
def test_refuses_to_run_without_a_terminal(sim, stdin):
    result = subprocess.run([sys.executable, "-m", "torquill_cli", "drive", sim.port],
                            stdin=None if stdin == "closed" else stdin,
                            preexec_fn=(lambda: os.close(0)) if stdin == "closed" else None,
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (
        1, "torquill drive: drive needs a terminal: it reads keys from standard input and "
           "draws on standard output\n")
    assert sim.received() == b""


@pytest.mark.parametrize("width, shown, dropped", [
    (80, ["command", "position", "speed", "speed error"], None),
    (40, ["command", "position", "speed"], "(speed error not shown: the terminal is too narrow)"),
    (20, ["command"], "(position, speed, speed error not shown: the terminal is too narrow)"),
])
def test_a_narrow_view_drops_columns_from_the_right_and_says_which(width, shown, dropped):
    from argparse import Namespace

    from torquill_cli.drive import Drive
    drive = Drive(Namespace(port="/dev/ttyX", baud=38400, address=128, step=10), None, None)
    drive.readings = [[123456, -1500, 7], None]
    lines = drive.lines(width)
    header, m1, m2 = lines[2:5]
    assert re.split(r"\s{2,}", header.strip()) == shown
    assert all(len(line) <= width for line in (header, m1, m2))
    assert m1.split()[2:] == ["-", "123456", "-1500", "7"][:len(shown)]  # after "> M1": no command yet, the readings
    assert (lines[5] == dropped) if dropped else lines[5] == ""
