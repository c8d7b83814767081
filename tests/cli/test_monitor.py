"""`torquill monitor` reads both channels and changes nothing."""

import io
import os
import re
import signal
import subprocess
import sys
import time

import pytest
from cli_processes import without_counters
from torquill_cli.__main__ import main
from torquill_cli.monitor import view
from torquill_cli.screen import Screen, fit


def test_plain_lines_show_both_channels(torquill_sim, capsys):
    torquill_sim.set_state(motor=1, count=1234, speed=500, speed_error=7, position_error=-9)
    torquill_sim.set_state(motor=2, count=-5, speed=-300)
    assert main(["monitor", torquill_sim.port, "--count", "2", "--interval", "0.01",
                 "--timeout", "1000"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].split()[:4] == ["time_s", "M1_position", "M1_speed", "M1_raw_speed"]
    assert len(lines) == 3
    for line in lines[1:]:
        assert line.split()[1:] == ["1234", "500", "500", "500", "7", "-9",
                                    "-5", "-300", "-300", "-300", "0", "0"]
    assert {e["kind"] for e in torquill_sim.exchanges()} == {"read"}


def test_the_live_table_fits_the_terminal_and_redraws_without_stale_lines():
    size = [(0, 0)]
    out = io.StringIO()
    screen = Screen(out, size=lambda: size[0])
    title = ("/dev/serial/by-id/usb-Example_Motor_Controller_0001-if00, 115200 baud, "
             "address 130; Ctrl-C to stop")
    rows = [[-2_000_000_000_000, -150_000, -150_000, -150_000, -12_345, -2_147_483_648],
            [7, 8, 9, 10, 11, 12]]
    status = ("samples 12, failed 3; last failure: no answer from address 130 at 115200 baud "
              "within 100 ms (Operation timed out); check wiring, baud rate and address")
    # (terminal columns and rows, how the redraw starts, lines drawn)
    for columns, height, start, count in [
            # The status, longer than any of these, is wrapped whole: 2 rows, 3 at
            # 60 columns; the title too below 100 columns: 2 rows.
            (120, 24, "", 6),  # a line per channel
            (80, 24, "\x1b[H\x1b[2J", 11),  # resized: cleared, a line per quantity
            (80, 24, "\x1b[11F", 11),  # back over the 11 rows drawn before
            (60, 24, "\x1b[H\x1b[2J", 12),
            (80, 6, "\x1b[H\x1b[2J", 5),  # too short: what fits, and a note
            (80, 6, "\x1b[5F", 5),  # never further up than the terminal is high
            (80, 1, "\x1b[H\x1b[2J", 1)]:  # one row: only the note
        size[0] = (columns, height)
        before = len(out.getvalue())
        screen.draw(view(title, rows, status, screen.width()))
        drawn = out.getvalue()[before:]
        assert drawn.startswith(start + "\x1b[2K")
        assert drawn.endswith("\x1b[J")  # whatever was below is gone
        lines = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", drawn).splitlines()
        assert len(lines) == count
        assert max(len(line) for line in lines) < columns
        shown = " ".join(lines)
        if height == 24:
            assert all(str(value) in shown for row in rows for value in row)
            assert status in re.sub(r"\s+", " ", shown)
        else:
            assert lines[-1] == "(%d of 11 lines hidden: make the terminal at least 12 rows high)" % (
                12 - count)


def test_a_terminal_narrower_than_any_line_still_never_wraps():
    """Below 20 columns too: a row the terminal wrapped itself would scroll
    it and leave the redraw's count of lines to go back up wrong."""
    for columns in (19, 12, 5, 3):
        out = io.StringIO()
        screen = Screen(out, size=lambda: (columns, 40))
        screen.draw(view("/dev/ttyUSB0, 38400 baud, address 128; Ctrl-C to stop",
                         [[2003, 0, 0, 0, 0, 223], [0] * 6], "samples 15, failed 0", screen.width()))
        lines = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", out.getvalue()).splitlines()
        assert max(len(line) for line in lines) < columns, (columns, lines)


class FallsSilent:
    """A controller that answers the first ``reads`` reads, then none."""

    def __init__(self, controller, reads):
        self._controller = controller
        self._left = reads

    def __getattr__(self, name):
        read = getattr(self._controller, name)

        def counted(*args):
            self._left -= 1
            if self._left < 0:
                raise RuntimeError("Operation timed out")
            return read(*args)
        return counted


def test_a_controller_that_falls_silent_ends_the_monitor(torquill_sim, monkeypatch, capsys):
    from torquill_cli import monitor

    from torquill_python import Torquill

    monkeypatch.setattr(monitor, "open_controller", lambda *link: FallsSilent(Torquill(*link), reads=24))
    assert main(["monitor", torquill_sim.port, "--interval", "0.01"]) == 1  # no --count: it would run on
    out, err = capsys.readouterr()
    lines = out.splitlines()
    assert len(lines) == 1 + 2 + 9  # the header, two samples, a line per failed one; the tenth is the error
    assert all(line.startswith("# ") and "no answer from address 128" in line for line in lines[3:])
    assert without_counters(err).startswith("torquill monitor: 10 samples in a row failed, the last: no answer from address 128")
    assert len(without_counters(err).splitlines()) == 1


@pytest.mark.parametrize("command", [["monitor"], ["step", "--motor", "M1", "--speed", "20", "--seconds", "30"]])
@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP])
@pytest.mark.torquill_sim(frozen=False)
def test_an_ending_signal_leaves_nothing_in_the_temporary_folder(torquill_sim, tmp_path, command, number):
    process = subprocess.Popen([sys.executable, "-m", "torquill_cli", command[0], torquill_sim.port, *command[1:]],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, TMPDIR=str(tmp_path)))
    deadline = time.monotonic() + 30
    while len(torquill_sim.exchanges()) < 20:  # running, its counters coming through their pipe
        assert time.monotonic() < deadline and process.poll() is None, process.communicate()
        time.sleep(0.02)
    process.send_signal(number)
    _, err = process.communicate(timeout=30)
    assert process.returncode == 128 + number, err
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("width", [20, 40, 80])
def test_a_narrow_terminal_gets_every_word_wrapped_and_a_short_note(width):
    status = "samples 3, failed 1; last failure: no answer from address 128 at 38400 baud within 100 ms"
    status_rows = {20: 6, 40: 3, 80: 2}[width]
    rows = 1 + status_rows + 30
    lines = fit(["title", status] + ["row %d" % i for i in range(30)], 10, width)
    assert len(lines) == 9 and all(len(line) <= width for line in lines)
    assert " ".join(lines[1:1 + status_rows]).split() == status.split()  # nothing of it cut
    hidden = rows - 8
    assert lines[-1] == {20: "(%d hidden)" % hidden,
                         40: "(%d lines hidden: needs %d rows)" % (hidden, rows + 1),
                         80: "(%d of %d lines hidden: make the terminal at least %d rows high)"
                             % (hidden, rows, rows + 1)}[width]
