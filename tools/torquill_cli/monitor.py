"""``torquill monitor``: both channels of a controller, live.  Reads only."""

from __future__ import annotations

import argparse
import sys
import time
from typing import List, Optional, TextIO

from torquill_python import Motor, Torquill

from .link import CliError, add_link_options, describe, kind_of, open_controller

COLUMNS = ("position", "speed", "raw speed", "avg speed", "speed error", "position error")
ROW = "{:<4}" + "{:>15}" * len(COLUMNS)


def sample(controller: Torquill, motor: Motor) -> List[int]:
    return [
        controller.read_encoder(motor),
        controller.read_encoder_speed(motor),
        controller.read_raw_speed(motor),
        controller.read_avg_speed(motor),
        controller.read_speed_error(motor),
        controller.read_position_error(motor),
    ]


class Table:
    """The table redrawn in place on a terminal."""

    def __init__(self, out: TextIO, title: str) -> None:
        self.out = out
        self.title = title
        self.drawn = 0

    def draw(self, rows: List[List[int]], status: str) -> None:
        lines = [self.title, ROW.format("", *COLUMNS)]
        lines += [ROW.format(name, *values) for name, values in zip(("M1", "M2"), rows)]
        lines.append(status)
        # Back to the table's first line, then overwrite each line.
        text = "\x1b[%dF" % self.drawn if self.drawn else ""
        text += "".join("\x1b[2K" + line + "\n" for line in lines)
        self.out.write(text)
        self.out.flush()
        self.drawn = len(lines)


def run(args: argparse.Namespace, out: Optional[TextIO] = None) -> int:
    out = out or sys.stdout
    controller = open_controller(args.port, args.baud, args.timeout, args.retries, args.address)
    live = out.isatty()
    title = ("%s, %d baud, address %d; Ctrl-C to stop"
             % (args.port, args.baud, args.address))
    table = Table(out, title) if live else None
    header = "time_s " + " ".join("%s_%s" % (m, c.replace(" ", "_"))
                                  for m in ("M1", "M2") for c in COLUMNS)
    started = time.monotonic()
    rows: List[List[int]] = [[0] * len(COLUMNS), [0] * len(COLUMNS)]
    samples = failures = 0
    last_error: Optional[str] = None
    try:
        while args.count == 0 or samples + failures < args.count:
            due = time.monotonic() + args.interval
            try:
                rows = [sample(controller, Motor.M1), sample(controller, Motor.M2)]
                samples += 1
                last_error = None
            except RuntimeError as error:
                message = describe(error, args.baud, args.address, args.timeout)
                if kind_of(error) == "gone" or samples == 0:
                    raise CliError(message) from None
                failures += 1
                last_error = message
                if not live:
                    print("# %.3f %s" % (time.monotonic() - started, message), file=out, flush=True)
            if table is not None:
                status = "samples %d, failed %d%s" % (
                    samples, failures, "; last failure: " + last_error if last_error else "")
                table.draw(rows, status)
            elif last_error is None:
                if samples == 1:
                    print(header, file=out)
                values = " ".join(str(v) for row in rows for v in row)
                print("%.3f %s" % (time.monotonic() - started, values), file=out, flush=True)
            time.sleep(max(0.0, due - time.monotonic()))
    except KeyboardInterrupt:
        pass
    finally:
        del controller
    return 0


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "monitor", help="show both channels live (position, speeds, errors)",
        description="Show both channels of a controller: position, speed, raw "
                    "and average speed, speed and position error. On a terminal "
                    "the table is redrawn in place; otherwise one line per "
                    "sample. Only reads: nothing on the controller changes. "
                    "Ctrl-C ends it.")
    add_link_options(parser)
    parser.add_argument("--interval", type=float, default=0.2, metavar="SECONDS",
                        help="time between samples (default: %(default)s)")
    parser.add_argument("--count", type=int, default=0, metavar="N",
                        help="stop after N samples (default: 0, until Ctrl-C)")
    parser.set_defaults(run=run)
