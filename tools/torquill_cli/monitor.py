"""``torquill monitor``: both channels of a controller, live.  Reads only."""

from __future__ import annotations

import argparse
import sys
import time
from typing import List, Optional, Sequence, TextIO

from torquill_python import Motor, Torquill

from .link import FAILED_IN_A_ROW, CliError, add_link_options, describe, kind_of, open_controller, positive, positive_number
from .screen import Screen
from .strip_chart import ChannelCharts
from .terminal_text import printable

COLUMNS = ("position", "speed", "raw speed", "avg speed", "speed error", "position error")
# Narrower terminals get the table turned: a line per quantity, a column per
# channel as wide as its longest value.
TURNED_LABEL = "{:<14}"


def sample(controller: Torquill, motor: Motor) -> List[int]:
    return [
        controller.read_encoder(motor),
        controller.read_encoder_speed(motor),
        controller.read_raw_speed(motor),
        controller.read_avg_speed(motor),
        controller.read_speed_error(motor),
        controller.read_position_error(motor),
    ]


def layout(rows: Sequence[Sequence[object]], columns: int, names: Sequence[str] = COLUMNS) -> List[str]:
    """The table's lines for a terminal ``columns`` wide: a line per channel
    when that fits, else a line per quantity."""
    wide_row = "{:<4}" + "{:>15}" * len(names)
    wide = [wide_row.format("", *names)]
    wide += [wide_row.format(name, *values) for name, values in zip(("M1", "M2"), rows)]
    if max(len(line) for line in wide) < columns:
        return wide
    row = TURNED_LABEL + "".join("{:>%d}" % max(12, max(len(str(v)) for v in values) + 3)
                                 for values in rows)
    turned = [row.format("", "M1", "M2")]
    turned += [row.format(name, rows[0][i], rows[1][i]) for i, name in enumerate(names)]
    return turned


def view(title: str, rows: List[List[int]], status: str, columns: int) -> List[str]:
    """Everything the live view shows, for a terminal ``columns`` wide."""
    return [title] + layout(rows, columns) + [status]


def run(args: argparse.Namespace, out: Optional[TextIO] = None) -> int:
    out = out or sys.stdout
    controller = open_controller(args.port, args.baud, args.timeout, args.retries, args.address)
    live = out.isatty()
    title = ("%s, %d baud, address %d; Ctrl-C to stop"
             % (args.port, args.baud, args.address))
    screen = Screen(out) if live else None
    charts = ChannelCharts(out)
    header = "time_s " + " ".join("%s_%s" % (m, c.replace(" ", "_"))
                                  for m in ("M1", "M2") for c in COLUMNS)
    started = time.monotonic()
    rows: List[List[int]] = [[0] * len(COLUMNS), [0] * len(COLUMNS)]
    samples = failures = in_a_row = 0
    last_error: Optional[str] = None
    try:
        while args.count is None or samples + failures < args.count:
            due = time.monotonic() + args.interval
            try:
                rows = [sample(controller, Motor.M1), sample(controller, Motor.M2)]
                charts.take(rows)
                samples += 1
                in_a_row = 0
                last_error = None
            except RuntimeError as error:
                message = describe(error, args.baud, args.address, args.timeout)
                if kind_of(error) == "gone":
                    raise CliError(message) from None
                failures += 1
                in_a_row += 1
                if in_a_row >= FAILED_IN_A_ROW:
                    raise CliError("%d samples in a row failed, the last: %s"
                                   % (in_a_row, message)) from None
                last_error = message
                if not live:
                    print("# %.3f %s" % (time.monotonic() - started, printable(message)), file=out, flush=True)
            if screen is not None:
                status = "samples %d, failed %d%s" % (
                    samples, failures, "; last failure: " + last_error if last_error else "")
                screen.draw(charts.under(view(title, rows, status, screen.width()), screen))
            elif last_error is None:
                if samples == 1:
                    print(header, file=out)
                values = " ".join(str(v) for row in rows for v in row)
                print("%.3f %s" % (time.monotonic() - started, values), file=out, flush=True)
            time.sleep(max(0.0, due - time.monotonic()))
    except KeyboardInterrupt:
        if live:
            out.write("\n")  # the prompt on a line of its own, not after the echoed ^C
        return 130
    finally:
        del controller
    return 0


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "monitor", help="show both channels live (position, speeds, errors)",
        description="Show both channels of a controller: position, speed, raw "
                    "and average speed, speed and position error. On a terminal "
                    "the table is redrawn in place, fitted to its width (a line "
                    "per quantity below about 100 columns); otherwise one line per "
                    "sample. A terminal too short for the table shows what fits "
                    "and says how many rows it needs; below the table each channel's "
                    "speed and position are charted over the latest samples, as much "
                    "as fits. A failed sample is counted "
                    "and skipped; %d in a row end it, from the first sample on, "
                    "as does a device that goes away. Only reads: nothing on the controller changes. "
                    "Ctrl-C ends it." % FAILED_IN_A_ROW)
    add_link_options(parser)
    parser.add_argument("--interval", type=positive_number, default=0.2, metavar="SECONDS",
                        help="time between samples, more than 0 (default: %(default)s)")
    parser.add_argument("--count", type=positive, default=None, metavar="N",
                        help="stop after N samples, failed ones included "
                             "(default: until Ctrl-C)")
    parser.set_defaults(run=run)
