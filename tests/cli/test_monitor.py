"""`torquill monitor` reads both channels and changes nothing."""

import io
import re

from torquill_cli.__main__ import main
from torquill_cli.monitor import Table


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
    width = [0]
    out = io.StringIO()
    table = Table(out, "/dev/serial/by-id/usb-Example_Motor_Controller_0001-if00, 115200 baud, "
                       "address 130; Ctrl-C to stop", columns=lambda: width[0])
    rows = [[-2_000_000_000_000, -150_000, -150_000, -150_000, -12_345, -2_147_483_648],
            [7, 8, 9, 10, 11, 12]]
    status = ("samples 12, failed 3; last failure: no answer from address 130 at 115200 baud "
              "within 100 ms (Operation timed out); check wiring, baud rate and address")
    # (terminal width, how the redraw starts, lines drawn)
    for columns, start, count in [(120, "", 5),  # a line per channel
                                  (80, "\x1b[H\x1b[2J", 9),  # resized: cleared, a line per quantity
                                  (80, "\x1b[9F", 9),  # back over the 9 lines drawn before
                                  (60, "\x1b[H\x1b[2J", 9)]:
        width[0] = columns
        before = len(out.getvalue())
        table.draw(rows, status)
        drawn = out.getvalue()[before:]
        assert drawn.startswith(start + "\x1b[2K")
        assert drawn.endswith("\x1b[J")  # whatever was below is gone
        lines = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", drawn).splitlines()
        assert len(lines) == count
        assert max(len(line) for line in lines) < columns
        shown = " ".join(lines)
        assert all(str(value) in shown for row in rows for value in row)
