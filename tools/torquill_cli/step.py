"""``torquill step``: a speed step on one motor, measured as fast as the
line allows.  The motor is always stopped afterwards: at the end, on Ctrl-C
and on any error."""

from __future__ import annotations

import argparse
import csv
import os
import signal
import sys
import time
from typing import Any, Callable, List, Optional, TextIO, Tuple

from torquill_python import Motor, Torquill

from . import response
from .link import (CliError, add_link_options, describe, kind_of, motor, number, open_controller,
                   positive_number, whole_number)
from .plot import draw, plot_format_of

# (seconds since the step command, commanded speed or None, measured speed,
#  failed reads skipped just before this sample)
Row = Tuple[float, Optional[float], float, int]

# Reads of the speed error that estimate the commanded speed, before and after.
ERROR_READS = 5
# This many failed reads in a row end the step; fewer are skipped and counted.
FAILED_IN_A_ROW = 10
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
    """Refuse, before the motor moves, a file that could not be written."""
    if os.path.isdir(path):
        raise CliError("%s %s is a folder: give a file name" % (option, path))
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise CliError("%s %s: the folder %s does not exist" % (option, path, folder))
    if not os.access(path if os.path.exists(path) else folder, os.W_OK):
        raise CliError("%s %s: no permission to write there" % (option, path))


class _Deferred:
    """Holds Ctrl-C back while the motor is being stopped: a second Ctrl-C
    must not cut the stop short."""

    def __init__(self) -> None:
        self.pressed = False
        self._previous: Any = None

    def __enter__(self) -> _Deferred:
        try:
            self._previous = signal.signal(signal.SIGINT, self._hold)
        except ValueError:  # not the main thread: signals go elsewhere anyway
            self._previous = None
        return self

    def _hold(self, signum: int, frame: Any) -> None:
        self.pressed = True

    def __exit__(self, *exc_info: object) -> None:
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)


class Step:
    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.controller: Optional[Torquill] = open_controller(
            args.port, args.baud, args.timeout, args.retries, args.address)
        self.commanded = False  # whether the step command may have reached the motor
        self.failed = 0  # failed reads, skipped
        self.failed_in_a_row = 0
        self.still = True  # whether the motor was still before the step

    def _link(self) -> Torquill:
        if self.controller is None:
            raise CliError("the port is closed")
        return self.controller

    def _describe(self, error: RuntimeError, what: str) -> str:
        a = self.args
        return describe(error, a.baud, a.address, a.timeout, what)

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
            if self.failed_in_a_row >= FAILED_IN_A_ROW:
                raise CliError("%d reads in a row failed, the last: %s"
                               % (FAILED_IN_A_ROW, describe(error, self.args.baud, self.args.address,
                                                             self.args.timeout))) from None
            return None
        self.failed_in_a_row = 0
        return value

    def commanded_estimate(self) -> float:
        """The commanded speed in counts per second as the controller sees it:
        measured speed plus the controller's speed error."""
        total = 0.0
        done = 0
        while done < ERROR_READS:
            measured = self.read(Torquill.read_encoder_speed)
            error = self.read(Torquill.read_speed_error) if measured is not None else None
            if measured is not None and error is not None:
                total += measured + error
                done += 1
        return total / ERROR_READS

    def sample_until(self, deadline: float) -> List[Tuple[float, float, int]]:
        """(time.monotonic() in the middle of the read, measured speed, failed
        reads skipped before it), back to back until ``deadline``; one at least."""
        samples: List[Tuple[float, float, int]] = []
        skipped = 0
        while True:
            before = time.monotonic()
            measured = self.read(Torquill.read_encoder_speed)
            after = time.monotonic()
            if measured is None:
                skipped += 1
            else:
                samples.append(((before + after) / 2, float(measured), skipped))
                skipped = 0
            if after >= deadline and samples:
                return samples

    def wait_until_still(self) -> List[Tuple[float, float, int]]:
        """Samples until a window of them is still, or --wait has passed: the
        last window, which is the speed before the step."""
        a = self.args
        window = min(STILL_WINDOW, a.seconds / 10)
        give_up = time.monotonic() + a.wait
        while True:
            samples = self.sample_until(time.monotonic() + window)
            self.still = all(abs(m) <= a.still for _, m, _ in samples)
            if self.still or time.monotonic() >= give_up:
                return samples

    def run(self) -> Tuple[List[Row], response.Figures]:
        a = self.args
        before_command = self.commanded_estimate()
        baseline = self.wait_until_still()
        sent = time.monotonic()
        self.commanded = True
        if not self._link().set_speed(a.motor, a.speed):
            raise CliError("the module refused speed %d" % a.speed)
        after = self.sample_until(sent + a.seconds)
        if a.qpps is not None:
            commanded = a.speed / 127 * a.qpps
        else:
            commanded = self.commanded_estimate()
        start_speed = sum(m for _, m, _ in baseline) / len(baseline)
        result = response.figures([(t - sent, m) for t, m, _ in after], start_speed, commanded, a.seconds)
        rows = ([(t - sent, before_command, m, f) for t, m, f in baseline]
                + [(t - sent, commanded, m, f) for t, m, f in after])
        return rows, result

    def stop(self) -> Optional[str]:
        """Stop the motor; None when acknowledged, else why it failed.  A
        link that has gone is opened once more, in case the device is back."""
        a = self.args
        reason = "not tried"
        with _Deferred():
            for _ in range(2):
                if self.controller is None:
                    try:
                        self.controller = open_controller(a.port, a.baud, a.timeout, a.retries, a.address)
                    except CliError as error:
                        return "%s; then %s" % (reason, error)
                try:
                    if self.controller.set_speed(a.motor, 0):
                        return None
                except RuntimeError as error:
                    reason = self._describe(error, "stop command")
                    if kind_of(error) == "gone":
                        self.controller = None  # free the port for the new opening
        return reason

    def close(self) -> None:
        self.controller = None


def write_csv(path: str, rows: List[Row]) -> None:
    try:
        with open(path, "w", newline="", encoding="utf-8") as file:
            writer = csv.writer(file)
            writer.writerow(["time_s", "commanded_speed", "measured_speed", "failed_reads"])
            for when, commanded, measured, failed in rows:
                writer.writerow(["%.6f" % when, "" if commanded is None else "%.1f" % commanded,
                                 "%.0f" % measured, failed])
    except OSError as error:
        raise CliError("cannot write %s: %s" % (path, error.strerror or error)) from None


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
    step = Step(args)
    failure: Optional[str] = None
    interrupted = False
    rows: List[Row] = []
    result: Optional[response.Figures] = None
    try:
        rows, result = step.run()
    except KeyboardInterrupt:
        interrupted = True
    except RuntimeError as error:
        failure = step._describe(error, "the step failed")
    except CliError as error:
        failure = "the step failed: %s" % error
    finally:
        while True:  # a Ctrl-C just before the stop holds Ctrl-C back must not skip it
            try:
                stop_failure = step.stop()
                break
            except KeyboardInterrupt:
                interrupted = True
        step.close()
    if failure:
        print("torquill step: %s" % failure, file=sys.stderr)
    if stop_failure and step.commanded:
        print("torquill step: MOTOR %s MAY STILL BE RUNNING: %s. Stop it by hand."
              % (name, stop_failure), file=sys.stderr)
        return 1
    if stop_failure:
        print("torquill step: the step command was never sent; the stop failed too: %s"
              % stop_failure, file=sys.stderr)
        return 1
    if interrupted:
        print("interrupted: motor %s stopped" % name, file=out)
        return 130
    if failure or result is None:
        print("motor %s stopped" % name, file=out)
        return 1
    after = [r for r in rows if r[0] >= 0]
    rate = len(after) / args.seconds
    print("step %s to %d for %g s at %d baud, address %d: %d samples (%.0f per second), "
          "%d failed read%s skipped"
          % (name, args.speed, args.seconds, args.baud, args.address, len(after), rate,
             step.failed, "" if step.failed == 1 else "s"), file=out)
    if not step.still:
        print("  the motor was still moving after %g s of waiting (--wait): the step "
              "started from a moving motor" % args.wait, file=out)
    for line in response.describe(result):
        print("  " + line, file=out)
    status = 0
    try:
        if args.csv:
            write_csv(args.csv, rows)
            print("samples written to %s" % args.csv, file=out)
        if args.plot:
            draw(args.plot, plot_format or "png", rows, result,
                 "Step response: %s, speed command %d" % (name, args.speed))
            print("plot written to %s" % args.plot, file=out)
    except CliError as error:
        print("torquill step: %s" % error, file=sys.stderr)
        status = 1
    print("motor %s stopped" % name, file=out)
    return status


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "step", help="command a speed step and measure the response",
        description="Command a speed step on one motor, sample its measured speed "
                    "as fast as the line allows, stop the motor, and print rise "
                    "time (10-90 %), overshoot and steady-state error, or \"not "
                    "settled\" when the speed was still changing at the end. "
                    "Failed reads are skipped and counted; 10 in a row end the "
                    "step. The motor is stopped at the end, on Ctrl-C and on any "
                    "error. Make sure it is free to turn.")
    add_link_options(parser)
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
