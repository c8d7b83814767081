"""``torquill step``: a speed step on one motor, measured as fast as the
line allows.  The motor is stopped on every way out (stopping.py) and the
controller's watchdog armed meanwhile (watchdog.py)."""

from __future__ import annotations

import argparse
import contextlib
import csv
import math
import os
import stat
import sys
import time
from typing import Callable, List, Optional, TextIO, Tuple

from torquill_python import Motor, Torquill

from . import response, watchdog
from .link import (FAILED_IN_A_ROW, CliError, Link, add_link_options, kind_of, motor, number, positive_number,
                   whole_number)
from .plot import draw, plot_format_of
from .stopping import Abandoned, Ended, Stops, signal_name

# (seconds since the step command, commanded speed or None, measured speed,
#  failed reads skipped just before this sample)
Row = Tuple[float, Optional[float], float, int]
# (time.monotonic() of the read, measured speed, failed reads skipped before it)
Sample = Tuple[float, float, int]

# Reads of the speed error that estimate the commanded speed, before and after.
ERROR_READS = 5
# The motor counts as still when every reading over this long is within --still.
STILL_WINDOW = 0.1


def speed_command(text: str) -> int:
    value = whole_number(text, "give a speed command from -127 to 127")
    if value == -128:
        raise argparse.ArgumentTypeError(
            "-128 is refused by the module (set_speed returns False and sends "
            "nothing); full reverse is -127")
    if not -127 <= value <= 127:
        raise argparse.ArgumentTypeError("%d is out of range: a speed command is -127 to 127" % value)
    return value


def seconds(text: str) -> float:
    value = number(text, "give a number of seconds")
    if not 0.0 < value <= 3600.0:
        raise argparse.ArgumentTypeError("%g is out of range: more than 0 and at most 3600 seconds"
                                         % value)
    return value


def wait_seconds(text: str) -> float:
    value = number(text, "give a number of seconds")
    if not 0.0 <= value <= 3600.0:
        raise argparse.ArgumentTypeError("%g is out of range: 0 to 3600 seconds" % value)
    return value


def not_negative(text: str) -> float:
    value = number(text, "give a number of counts per second, 0 or more")
    if value < 0:
        raise argparse.ArgumentTypeError("%g is negative: give 0 or more" % value)
    return value


def output_file(path: str, option: str) -> None:
    """Refuse, before the motor moves, a file that could not be written: the
    file is opened for writing once (a new one removed again), as only that
    shows a read-only or special file system, whoever runs the command."""
    if os.path.isdir(path):
        raise CliError("%s %s is a folder: give a file name" % (option, path))
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise CliError("%s %s: the folder %s does not exist" % (option, path, folder))
    target = os.path.realpath(path)  # a link to a file not made yet is written through
    existed = os.path.exists(target)
    if existed and not stat.S_ISREG(os.stat(target).st_mode):
        # A pipe or a device: opening it would wait for a reader, or hand
        # one an early end of file, so only its permission is checked.
        if not os.access(path, os.W_OK):
            raise CliError("%s %s: no permission to write there" % (option, path))
        return
    try:
        with open(target, "ab" if existed else "xb"):  # "ab" leaves what it holds untouched
            pass
        if not existed:
            os.remove(target)
    except OSError as error:
        raise CliError("%s %s cannot be written: %s" % (option, path, error.strerror or error)) from None


def is_still(speeds: List[float], still: float) -> bool:
    """Whether readings taken over a short window are of a still motor: their
    mean within ``still`` counts per second of 0, give or take three times
    its standard error, as the measured noise leaves it (a still motor on a
    noisy line reads well beyond ``still`` one read at a time)."""
    count = len(speeds)
    mean = sum(speeds) / count
    spread = math.sqrt(sum((m - mean) ** 2 for m in speeds) / (count - 1)) if count > 1 else 0.0
    return abs(mean) <= still + 3 * spread / math.sqrt(count)


class Step:
    """One step and what it measured so far: a step that ends early still
    has the samples it took."""

    def __init__(self, args: argparse.Namespace, stops: Stops) -> None:
        self.args = args
        self.link = Link(args)
        self.stops = stops
        self.watchdog: Optional[str] = None  # the line that says what became of the watchdog
        self.failed = 0  # failed reads, skipped
        self.failed_in_a_row = 0
        self.last_failure = ""  # the last failed read, in words
        self.still = True  # whether the motor was still before the step
        self.sent: Optional[float] = None  # time.monotonic() of the step command
        self.before_command: Optional[float] = None  # commanded speed before the step
        self.commanded_speed: Optional[float] = None  # ... and after it
        self.baseline: List[Sample] = []  # the speed before the step
        self.after: List[Sample] = []  # the speed from the step command on

    @property
    def commanded(self) -> bool:
        """Whether the step command may have reached the motor."""
        return self.sent is not None

    def _link(self) -> Torquill:
        if self.link.controller is None:
            raise CliError("the port is closed")
        return self.link.controller

    def _describe(self, error: RuntimeError, what: Optional[str] = None) -> str:
        return self.link.describe(error, what)

    def read(self, what: Callable[[Torquill, Motor], int]) -> Optional[int]:
        """One read; None when it failed and was skipped.  A vanished device,
        or FAILED_IN_A_ROW failures in a row, end the step."""
        try:
            value = what(self._link(), self.args.motor)
        except RuntimeError as error:
            if kind_of(error) == "gone":
                raise
            self.failed += 1
            self.failed_in_a_row += 1
            self.last_failure = self._describe(error)
            if self.failed_in_a_row >= FAILED_IN_A_ROW:
                raise CliError("%d reads in a row failed, the last: %s"
                               % (FAILED_IN_A_ROW, self.last_failure)) from None
            return None
        self.failed_in_a_row = 0
        return value

    def commanded_estimate(self) -> Optional[float]:
        """The commanded speed in counts per second as the controller sees it:
        measured speed plus the controller's speed error, averaged over
        ERROR_READS pairs of reads; None once FAILED_IN_A_ROW pairs have
        failed (a controller that does not answer one of the two reads)."""
        total = 0.0
        done = failed = 0
        while done < ERROR_READS:
            measured = self.read(lambda c, m: c.read_encoder_speed(m))
            error = self.read(lambda c, m: c.read_speed_error(m)) if measured is not None else None
            if measured is None or error is None:
                failed += 1
                if failed >= FAILED_IN_A_ROW:
                    return None
                continue
            total += measured + error
            done += 1
        return total / ERROR_READS

    def sample_until(self, deadline: float, into: List[Sample]) -> None:
        """(time.monotonic() in the middle of the read, measured speed, failed
        reads skipped before it) into ``into``, back to back until
        ``deadline``; one at least."""
        skipped = 0
        taken = len(into)
        while True:
            before = time.monotonic()
            measured = self.read(lambda c, m: c.read_encoder_speed(m))
            after = time.monotonic()
            if measured is None:
                skipped += 1
            else:
                into.append(((before + after) / 2, float(measured), skipped))
                skipped = 0
            if after >= deadline and len(into) > taken:
                return

    def wait_until_still(self) -> None:
        """Samples until a window of them is still, or --wait has passed; the
        last window, the speed before the step, is kept."""
        a = self.args
        window = min(STILL_WINDOW, a.seconds / 10)
        give_up = time.monotonic() + a.wait
        while True:
            self.baseline = []
            self.sample_until(time.monotonic() + window, self.baseline)
            self.still = is_still([m for _, m, _ in self.baseline], a.still)
            if self.still or time.monotonic() >= give_up:
                return

    def run(self) -> response.Figures:
        a = self.args
        try:
            self.watchdog = watchdog.arm(self.link, self.stops, a)
        except RuntimeError as error:  # the setting's write, after its attempts
            raise CliError("arming the serial-timeout watchdog: %s" % self._describe(error)) from None
        if self.watchdog is not None:  # on standard error: standard output is for the results
            with contextlib.suppress(OSError):
                print("torquill step: " + self.watchdog, file=sys.stderr, flush=True)
        self.before_command = self.commanded_estimate()
        if self.before_command is None and a.qpps is None:
            raise CliError("the speed error cannot be read (%d tries failed, the last: %s): "
                           "give --qpps to compute the commanded speed from"
                           % (FAILED_IN_A_ROW, self.last_failure))
        self.wait_until_still()
        self.stops.commanding("M1" if a.motor == Motor.M1 else "M2",
                              lambda: self.link.last_call(lambda c: c.set_speed(a.motor, 0), "stop command"))
        self.sent = time.monotonic()
        if not self._link().set_speed(a.motor, a.speed):
            raise CliError("the module refused speed %d" % a.speed)
        if a.qpps is not None:
            self.commanded_speed = a.speed / 127 * a.qpps
        self.sample_until(self.sent + a.seconds, self.after)
        if a.qpps is None:
            self.commanded_speed = self.commanded_estimate()
        if self.commanded_speed is None:
            raise CliError("the speed error could not be read after the step (%d tries "
                           "failed, the last: %s): give --qpps to compute the commanded "
                           "speed from" % (FAILED_IN_A_ROW, self.last_failure))
        start_speed = sum(m for _, m, _ in self.baseline) / len(self.baseline)
        return response.figures([(t - self.sent, m) for t, m, _ in self.after], start_speed,
                                self.commanded_speed, a.seconds,
                                before=[(t - self.sent, m) for t, m, _ in self.baseline])

    def rows(self) -> List[Row]:
        """The samples taken so far, timed from the step command (from the
        last sample when it was never sent)."""
        samples = self.baseline + self.after
        if not samples:
            return []
        zero = self.sent if self.sent is not None else samples[-1][0]
        return ([(t - zero, self.before_command, m, f) for t, m, f in self.baseline]
                + [(t - zero, self.commanded_speed, m, f) for t, m, f in self.after])


def write_csv(path: str, rows: List[Row]) -> None:
    try:
        with open(path, "w", newline="", encoding="utf-8") as file:
            writer = csv.writer(file, lineterminator="\n")
            writer.writerow(["time_s", "commanded_speed", "measured_speed", "failed_reads"])
            for when, commanded, measured, failed in rows:
                writer.writerow(["%.6f" % when, "" if commanded is None else "%.1f" % commanded,
                                 "%.0f" % measured, failed])
    except OSError as error:
        raise CliError("cannot write %s: %s" % (path, error.strerror or error)) from None


def plural(count: int, word: str) -> str:
    return "%d %s%s" % (count, word, "" if count == 1 else "s")


def run(args: argparse.Namespace, out: Optional[TextIO] = None) -> int:
    out = out or sys.stdout
    # Everything that could fail after the step fails now, before the motor moves.
    plot_format: Optional[str] = None
    if args.csv:
        output_file(args.csv, "--csv")
    if args.plot:
        output_file(args.plot, "--plot")
        plot_format = plot_format_of(args.plot)
    name = "M1" if args.motor == Motor.M1 else "M2"
    stops = Stops("torquill step", describe=str, settle=lambda: step.link.last_call(
        lambda c: c.read_serial_timeout() >= 0, "reading after the stop"))
    step = Step(args, stops)
    failure: Optional[str] = None
    interrupted: Optional[str] = None  # how: "interrupted", "terminated (SIGTERM)", ...
    status = 0
    result: Optional[response.Figures] = None
    try:
        result = stops.around(step.run)
    except (KeyboardInterrupt, Abandoned):
        interrupted, status = "interrupted", 130
    except Ended as end:
        interrupted, status = "ended by %s" % signal_name(end.signum), end.status
    except RuntimeError as error:
        failure = step._describe(error)
    except CliError as error:
        failure = str(error)
    step.link.controller = None
    outcome = stops.outcome
    ended = ""  # how the step ended, when it did not end as planned
    if failure and step.sent is not None:
        ended = "the step ended early, %.2f s after the step command" % (time.monotonic() - step.sent)
    elif failure:
        ended = "before the step command"
    elif interrupted:
        ended = "the step was %s" % interrupted

    # The files first: whatever happens to standard output, they are written.
    rows = step.rows()
    after = [r for r in rows if step.sent is not None and r[0] >= 0]
    told: List[str] = []  # for standard output
    try:
        if args.csv and rows:
            write_csv(args.csv, rows)
            told.append("%s written to %s%s" % ("the %s taken" % plural(len(rows), "sample") if ended
                                                 else "samples", args.csv,
                                                 " (%s)" % ended if ended else ""))
        if args.plot and result is not None:
            draw(args.plot, plot_format or "png", rows, result, not step.still,
                 "Step response: %s, speed command %d" % (name, args.speed))
            told.append("plot written to %s" % args.plot)
        elif args.plot and step.commanded:
            told.append("no plot: the figures could not be computed (%s)" % (ended or "the step ended"))
    except CliError as error:
        print("torquill step: %s" % error, file=sys.stderr)
        status = 1

    if failure and not step.commanded:
        print("torquill step: %s; nothing was sent to the motor" % failure, file=sys.stderr)
    elif failure:
        print("torquill step: %s: %s" % (ended, failure), file=sys.stderr)
    for line in outcome.warnings():
        print(line, file=sys.stderr)
    if result is not None and not interrupted:
        in_rows = sum(r[3] for r in rows)
        print("step %s to %d for %g s at %d baud, address %d: %s (%.0f per second), "
              "%s skipped" % (name, args.speed, args.seconds, args.baud, args.address,
                              plural(len(after), "sample"), len(after) / args.seconds,
                              plural(in_rows, "failed read")), file=out)
        if step.failed > in_rows:
            print("  %s more failed while waiting for the motor to be still or reading "
                  "the speed error" % plural(step.failed - in_rows, "read"), file=out)
        if not step.still:
            print("  the motor was still moving after %g s of waiting (--wait): the step "
                  "started from a moving motor" % args.wait, file=out)
        for line in response.describe(result):
            print("  " + line, file=out)
    for line in told:
        print(line, file=out)
    for setting in outcome.put_back():
        print(setting.replace("put the serial timeout back", "serial timeout put back"), file=out)
    if outcome.stopped():
        print("%smotor %s stopped" % (interrupted + ": " if interrupted else "", name), file=out)
    elif interrupted and not step.commanded:  # else its failed stop is on standard error
        print("%s before the step: nothing was sent to the motor" % interrupted, file=out)
    if not outcome.ok:
        return 1
    return status or (1 if failure else 0)


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "step", help="command a speed step and measure the response",
        description="Command a speed step on one motor, sample its measured speed "
                    "as fast as the line allows, stop the motor, and print rise "
                    "time (10-90 %), overshoot and steady-state error, or \"not "
                    "settled\" when the speed was still changing at the end. "
                    "Failed reads are skipped and counted; 10 in a row end the "
                    "step, and a step that ends early still writes the samples it "
                    "took to --csv. The motor is stopped on every way out: the end, "
                    "an error, Ctrl-C, SIGTERM, SIGHUP, SIGQUIT, a closed terminal "
                    "or pipe. Meanwhile the controller's serial-timeout watchdog "
                    "is armed at 0.5 s, so that the motor stops even if the "
                    "command is killed (SIGKILL leaves it armed); the setting "
                    "found is put back on the way out. Make sure the motor is "
                    "free to turn.")
    add_link_options(parser)
    watchdog.add_watchdog_option(parser)
    parser.add_argument("--motor", type=motor, required=True, metavar="M1|M2",
                        help="the channel to step")
    parser.add_argument("--speed", type=speed_command, required=True,
                        help="speed command, -127 to 127 (set_speed)")
    parser.add_argument("--seconds", type=seconds, default=2.0,
                        help="how long the step lasts (default: %(default)s)")
    parser.add_argument("--wait", type=wait_seconds, default=3.0, metavar="SECONDS",
                        help="before the step, wait up to this long for the motor to "
                             "be still (default: %(default)s)")
    parser.add_argument("--still", type=not_negative, default=10.0, metavar="COUNTS",
                        help="the speed, in counts per second, up to which the motor "
                             "counts as still (default: %(default)s)")
    parser.add_argument("--qpps", type=positive_number, default=None, metavar="COUNTS",
                        help="counts per second at speed 127, more than 0, to compute "
                             "the commanded speed from (default: measured speed plus "
                             "the controller's speed error at the end of the step)")
    parser.add_argument("--csv", metavar="FILE",
                        help="write the samples to FILE: time_s, commanded_speed, "
                             "measured_speed, failed_reads (skipped just before that sample)")
    parser.add_argument("--plot", metavar="FILE",
                        help="draw commanded and measured speed to FILE, in the format "
                             "its suffix names (PNG without one); needs matplotlib: "
                             "pip install 'torquill_python[plot]'")
    parser.set_defaults(run=run)
