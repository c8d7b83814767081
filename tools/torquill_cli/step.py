"""``torquill step``: a speed step on one motor, measured as fast as the
line allows.  The motor is always stopped afterwards: at the end, on Ctrl-C
and on any error."""

from __future__ import annotations

import argparse
import csv
import signal
import sys
import time
from typing import Any, List, Optional, TextIO, Tuple

from torquill_python import Motor, Torquill

from . import response
from .link import CliError, add_link_options, describe, kind_of, motor, open_controller
from .plot import draw, load_pyplot

# (seconds since the step command, commanded speed or None, measured speed)
Row = Tuple[float, Optional[float], float]

# Reads of the speed error that estimate the commanded speed, before and after.
ERROR_READS = 5


def speed_command(text: str) -> int:
    value = int(text)
    if value == -128:
        raise argparse.ArgumentTypeError(
            "-128 is refused by the module (set_speed returns False and sends "
            "nothing); full reverse is -127")
    if not -127 <= value <= 127:
        raise argparse.ArgumentTypeError("a speed command is -127 to 127")
    return value


def seconds(text: str) -> float:
    value = float(text)
    if not 0.0 < value <= 3600.0:
        raise argparse.ArgumentTypeError("more than 0 and at most 3600 seconds")
    return value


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

    def _link(self) -> Torquill:
        if self.controller is None:
            raise CliError("the port is closed")
        return self.controller

    def _describe(self, error: RuntimeError, what: str) -> str:
        a = self.args
        return describe(error, a.baud, a.address, a.timeout, what)

    def speed(self) -> float:
        return float(self._link().read_encoder_speed(self.args.motor))

    def commanded_estimate(self) -> float:
        """The commanded speed in counts per second as the controller sees it:
        measured speed plus the controller's speed error."""
        link, m = self._link(), self.args.motor
        total = 0.0
        for _ in range(ERROR_READS):
            total += link.read_encoder_speed(m) + link.read_speed_error(m)
        return total / ERROR_READS

    def sample_until(self, deadline: float) -> List[Tuple[float, float]]:
        """(time.monotonic() in the middle of the read, measured speed) pairs,
        back to back until ``deadline``; one at least."""
        samples: List[Tuple[float, float]] = []
        while True:
            before = time.monotonic()
            measured = self.speed()
            after = time.monotonic()
            samples.append(((before + after) / 2, measured))
            if after >= deadline:
                return samples

    def run(self) -> Tuple[List[Row], response.Figures]:
        a = self.args
        before_command = self.commanded_estimate()
        baseline = self.sample_until(time.monotonic() + min(0.2, a.seconds / 10))
        sent = time.monotonic()
        self.commanded = True
        if not self._link().set_speed(a.motor, a.speed):
            raise CliError("the module refused speed %d" % a.speed)
        after = self.sample_until(sent + a.seconds)
        if a.qpps is not None:
            commanded = a.speed / 127 * a.qpps
        else:
            commanded = self.commanded_estimate()
        start_speed = sum(m for _, m in baseline) / len(baseline)
        result = response.figures([(t - sent, m) for t, m in after], start_speed, commanded, a.seconds)
        rows = ([(t - sent, before_command, m) for t, m in baseline]
                + [(t - sent, commanded, m) for t, m in after])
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
            writer.writerow(["time_s", "commanded_speed", "measured_speed"])
            for when, commanded, measured in rows:
                writer.writerow(["%.6f" % when, "" if commanded is None else "%.1f" % commanded,
                                 "%.0f" % measured])
    except OSError as error:
        raise CliError("cannot write %s: %s" % (path, error.strerror or error)) from None


def run(args: argparse.Namespace, out: Optional[TextIO] = None) -> int:
    out = out or sys.stdout
    if args.plot:
        load_pyplot()  # fail before the motor moves, not after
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
        failure = str(error)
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
    print("step %s to %d for %g s at %d baud, address %d: %d samples (%.0f per second)"
          % (name, args.speed, args.seconds, args.baud, args.address, len(after), rate), file=out)
    for line in response.describe(result):
        print("  " + line, file=out)
    if args.csv:
        write_csv(args.csv, rows)
        print("samples written to %s" % args.csv, file=out)
    if args.plot:
        draw(args.plot, rows, result, "Step response: %s, speed command %d" % (name, args.speed))
        print("plot written to %s" % args.plot, file=out)
    print("motor %s stopped" % name, file=out)
    return 0


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "step", help="command a speed step and measure the response",
        description="Command a speed step on one motor, sample its measured speed "
                    "as fast as the line allows, stop the motor, and print rise "
                    "time (10-90 %%), overshoot and steady-state error. The motor "
                    "is stopped at the end, on Ctrl-C and on any error. Make sure "
                    "it is free to turn.")
    add_link_options(parser)
    parser.add_argument("--motor", type=motor, required=True, metavar="M1|M2",
                        help="the channel to step")
    parser.add_argument("--speed", type=speed_command, required=True,
                        help="speed command, -127 to 127 (set_speed)")
    parser.add_argument("--seconds", type=seconds, default=2.0,
                        help="how long the step lasts (default: %(default)s)")
    parser.add_argument("--qpps", type=float, default=None, metavar="COUNTS",
                        help="counts per second at speed 127, to compute the commanded "
                             "speed from; default: measured speed plus the "
                             "controller's speed error at the end of the step")
    parser.add_argument("--csv", metavar="FILE", help="write the samples to FILE")
    parser.add_argument("--plot", metavar="FILE",
                        help="draw commanded and measured speed to FILE (PNG); "
                             "needs matplotlib: pip install 'torquill_python[plot]'")
    parser.set_defaults(run=run)
