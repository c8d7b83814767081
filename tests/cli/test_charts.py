"""Strip charts in the live views: each channel's speed and position drawn
under a labelled scale, in the rows the terminal has left, redrawn in place,
on terminals of 80 x 24 and 40 x 12."""

import pytest
from terminal_screen import Terminal

from torquill_cli.strip_chart import BLOCKS, Charts, below
from torquill_sim import Simulator

BLOCK_CELLS = set(BLOCKS[1:])


@pytest.mark.parametrize("columns, rows, charted, tall", [
    (80, 40, 2, True),  # room for both, each a title and rows of blocks
    (80, 8, 2, True),
    (80, 7, 1, True),  # the first only, tall
    (80, 3, 2, False),  # too short for that: a row each, scale inline
    (80, 1, 1, False),  # the first only
    (80, 0, 0, False),
    (10, 40, 0, False),  # too narrow for any
])
def test_charts_take_the_rows_and_columns_they_are_given(columns, rows, charted, tall):
    charts = Charts(("M1 speed", "M2 speed"))
    for tick in range(200):
        charts.add("M1 speed", tick * 0.1, tick - 50)  # a ramp from -50 to 149
        charts.add("M2 speed", tick * 0.1, 7)  # flat
    lines = charts.lines(columns, rows)
    assert len(lines) <= rows and all(len(line) <= columns for line in lines)
    assert sum(line.startswith(("M1 speed", "M2 speed")) for line in lines) == charted
    if tall:
        first = lines[:next((i for i, line in enumerate(lines) if line.startswith("M2 speed")), len(lines))]
        shown = columns - 3 - 2  # less the label, a space and the axis
        assert first[0] == "M1 speed, last %.1f s" % ((shown - 1) * 0.1)
        assert first[1].split()[0] == "149" and first[-1].split()[0] == str(149 - shown + 1)
        assert first[1].endswith("█") and first[-1][-shown:].count(" ") == 0  # the highest fills its column
    elif charted:
        assert lines[0].startswith("M1 speed %d..149 " % (149 - (columns - len("M1 speed -50..149 ") - 1) + 1))


def test_charts_go_below_the_text_in_the_rows_left():
    charts = Charts(("M1 speed",))
    charts.add("M1 speed", 0.0, 1)
    assert below(["a"] * 21, charts, (80, 24)) == ["a"] * 21 + ["M1 speed 0..2 ▅"]
    assert below(["a"] * 19, charts, (80, 24)) == ["a"] * 19 + ["M1 speed, last 0.0 s", "2 ┤ ", "  ┤▄", "0 ┤█"]  # halfway
    assert below(["a"] * 23, charts, (80, 24)) == ["a"] * 23


TRACE_READS = ("{t:.3f} port=/dev/ttyX address=128 command={c} exchange=read attempt=1 outcome=value sent=80{c:02X} "
               "received={value:08X}{status:02X}0000\n")


def speed_trace(path, count):
    """A run that reads both channels' speed and position: M1 speeds up, M2 runs backwards."""
    with open(path, "w") as trace:
        for tick in range(count):
            t = tick * 0.05
            trace.write(TRACE_READS.format(t=t, c=18, value=tick * 10, status=0))
            trace.write(TRACE_READS.format(t=t, c=19, value=300, status=1))
            trace.write(TRACE_READS.format(t=t, c=16, value=tick * tick, status=0))


def assert_fits(screen, columns):
    # Nothing wrapped or left over: the grid's lines are the view's own.
    assert all(len(line) < columns for line in screen), screen


def test_follow_charts_at_80_by_24_and_none_at_40_by_12(tmp_path):
    trace = tmp_path / "run.trace"
    speed_trace(trace, 100)
    with open(trace, "a") as more:
        more.write("4.95 port=/dev/ttyX address=129 command=17 exchange=read attempt=1 outcome=timeout sent=8111 "
                   "received=-\n4.96 port=/dev/ttyX address=128 command=17 exchange=read attempt=1 "
                   "outcome=timeout sent=8011 received=-\n")
    terminal = Terminal(80, 24, "follow", trace, "--interval", 0.05)
    try:
        screen = terminal.wait_for(lambda s: any(line.startswith("M2 speed") for line in s))
    finally:
        assert terminal.end() == 130
    assert_fits(screen, 80)
    # The title names the trace's path, which wraps when it is long.
    at = screen.index("attempts 301, faults in the last minute 1")
    assert screen[at + 1:at + 3] == ["last fault 0.0 s ago: read_encoder(M2) -> no reply (timeout)",
                                     "addresses on /dev/ttyX: 128 (301 attempts), 129 (1 attempts)"]
    m1 = screen.index(next(line for line in screen if line.startswith("M1 speed")))
    m2 = screen.index(next(line for line in screen if line.startswith("M2 speed")))
    # The rows left hold the speeds, a title and three or four rows each, as
    # many of the latest samples as the width takes; the positions give way,
    # and nothing is cut for want of rows.
    assert m2 - m1 in (4, 5) and not any(line.startswith("M1 position") for line in screen)
    assert not any("hidden" in line for line in screen)
    rows = m2 - m1 - 1
    shown = len(screen[m1 + rows].split("┤")[1])
    assert shown > 60
    assert screen[m1] == "M1 speed, last %.1f s" % ((shown - 1) * 0.05)
    assert screen[m1 + 1].split()[0] == "990" and screen[m1 + rows].split()[0] == str((100 - shown) * 10)
    assert screen[m2 + 1].split()[0] == "-299" and screen[m2 + rows].split()[0] == "-301"
    assert set(screen[m1 + rows].split("┤")[1]) <= BLOCK_CELLS  # every sample shows in the bottom row

    terminal = Terminal(40, 12, "follow", trace, "--interval", 0.05)
    try:
        # The table takes every row: the charts give way.
        screen = terminal.wait_for(lambda s: any(line.startswith("(") and "hidden" in line for line in s))
    finally:
        assert terminal.end() == 130
    assert_fits(screen, 40)
    assert not any(set(line) & BLOCK_CELLS for line in screen)


@pytest.fixture
def sim():
    with Simulator(frozen=False, time_constant=0.05) as sim:
        yield sim


def test_drive_charts_both_speeds_at_80_by_24_and_monitor_a_row_each_at_40_by_12(sim):
    terminal = Terminal(80, 24, "drive", sim.port, "--interval", 0.05)
    try:
        terminal.wait_for(lambda s: any(line.startswith("M2 speed") for line in s))
        terminal.type("1+++2---")
        screen = terminal.wait_for(lambda s: any(line.split()[-2:] == ["-3000", "0"] for line in s[:6]))
    finally:
        assert terminal.end("q") == 0
    assert_fits(screen, 80)
    # The rows left under the text (drive's watchdog notice among it) hold
    # the two speeds, a title and three rows each, speeds first.
    titles = [i for i, line in enumerate(screen) if ", last " in line]
    assert [screen[i].split(",")[0] for i in titles] == ["M1 speed", "M2 speed"]
    assert titles[1] - titles[0] >= 4 and len(screen) == 24 and screen[-1] == ""
    assert int(screen[titles[0] + 1].split()[0]) >= 2999 and int(screen[titles[1] + titles[1] - titles[0] - 1].split()[0]) <= -2999

    terminal = Terminal(40, 12, "monitor", sim.port, "--interval", 0.05)
    try:
        screen = terminal.wait_for(lambda s: any(line.startswith("M1 speed ") for line in s))
    finally:
        assert terminal.end() == 130
    assert_fits(screen, 40)
    # A row each, its scale in front, as many as the rows under the
    # (wrapped) title and table hold: the speeds first.
    rows = [line for line in screen if line.startswith(("M1 speed ", "M2 speed ", "M1 position ", "M2 position "))]
    assert [row.split()[:2] for row in rows] == [["M1", "speed"], ["M2", "speed"]][:len(rows)]
    assert all(set(row.split()[-1]) <= BLOCK_CELLS and ".." in row.split()[2] for row in rows), rows
