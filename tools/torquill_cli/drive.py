"""``torquill drive``: set each channel's speed with keys while both
channels are shown live.  Both motors are stopped on every way out; nothing
but speeds is ever written."""

from __future__ import annotations

import argparse
import contextlib
import os
import select
import signal
import sys
import termios
import time
from typing import Any, Iterator, List, Optional, TextIO

from torquill_python import Motor, Torquill

from .link import (FAILED_IN_A_ROW, CliError, add_link_options, describe, kind_of, open_controller,
                   positive_number, whole_number)
from .screen import Screen
from .stopping import stop_motors
from .strip_chart import ChannelCharts

# Channels go by their index here (Motor values are not hashable).
MOTORS = (Motor.M1, Motor.M2)
NAMES = ("M1", "M2")
KEYS_HELP = ["keys: 1 or 2 (or Tab) chooses a channel; Up/Down or +/- change its speed by {step};",
             "      0 stops it; space stops both; q or Ctrl-C stops both and quits",
             "command: - not set here yet, * not acknowledged yet"]
ROW = "{:<2} {:<3}{:>9}{:>13}{:>11}{:>13}"
HEADER = ROW.format("", "", "command", "position", "speed", "speed error")
# The keys that end the view, as bytes from a terminal without signals.
QUIT_KEYS = {"q": 0, "Q": 0, "\x03": 130, "\x04": 0}  # q, Ctrl-C, Ctrl-D
ARROWS = {"\x1b[A": "+", "\x1bOA": "+", "\x1b[B": "-", "\x1bOB": "-"}


class Ended(BaseException):
    """The view ends with ``status``: a quit key or an ending signal."""

    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


def speed_step(text: str) -> int:
    value = whole_number(text, "give a number from 1 to 127")
    if not 1 <= value <= 127:
        raise argparse.ArgumentTypeError("%d is out of range: give a number from 1 to 127" % value)
    return value


def keys_of(data: str) -> List[str]:
    """The keys in what the terminal sent: arrows are one key each."""
    keys: List[str] = []
    while data:
        arrow = next((seq for seq in ARROWS if data.startswith(seq)), None)
        if arrow is not None:
            keys.append(ARROWS[arrow])
            data = data[len(arrow):]
        elif data.startswith("\x1b["):  # another escape sequence: skipped whole
            end = 2
            while end < len(data) and not data[end].isalpha() and data[end] != "~":
                end += 1
            data = data[end + 1:]
        else:
            keys.append(data[0])
            data = data[1:]
    return keys


@contextlib.contextmanager
def key_mode(fd: int, out: TextIO) -> Iterator[None]:
    """The terminal sends each key at once, unechoed, and Ctrl-C and Ctrl-Z
    as keys (a suspended view would leave the motors running); the cursor is
    hidden.  Everything is put back on the way out."""
    saved = termios.tcgetattr(fd)
    changed = termios.tcgetattr(fd)
    changed[0] &= ~(termios.IXON | termios.ICRNL)  # iflag: Ctrl-S/Ctrl-Q are keys too
    changed[3] &= ~(termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN)  # lflag
    changed[6][termios.VMIN] = 0
    changed[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, changed)
    out.write("\x1b[?25l")
    try:
        yield
    finally:
        with contextlib.suppress(OSError):  # a terminal that hung up takes no settings
            out.write("\x1b[?25h")
            out.flush()
            termios.tcsetattr(fd, termios.TCSANOW, saved)


@contextlib.contextmanager
def ending_signals() -> Iterator[None]:
    """Termination and hang-up end the view as a quit key would, so the
    motors are stopped; Ctrl-C sent as a signal (kill -INT) too."""
    def end(signum: int, frame: Any) -> None:
        raise Ended(128 + signum)

    previous = {number: signal.signal(number, end)
                for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


class Drive:
    def __init__(self, args: argparse.Namespace, controller: Torquill) -> None:
        self.args = args
        self.controller: Optional[Torquill] = controller
        self.selected = 0
        # The speed commands the user set (None: not yet, so nothing is sent)
        # and the ones the controller has acknowledged.
        self.wanted: List[Optional[int]] = [None, None]
        self.sent: List[Optional[int]] = [None, None]
        self.readings: List[Optional[List[int]]] = [None, None]
        self.reads = self.failed_reads = self.writes = self.failed_writes = 0
        self.failed_in_a_row = 0
        self.last_failure: Optional[str] = None

    def _describe(self, error: RuntimeError, what: Optional[str] = None) -> str:
        a = self.args
        return describe(error, a.baud, a.address, a.timeout, what)

    def press(self, key: str) -> None:
        if key in QUIT_KEYS:
            raise Ended(QUIT_KEYS[key])
        if key in ("1", "2"):
            self.selected = int(key) - 1
        elif key == "\t":
            self.selected = 1 - self.selected
        elif key in ("+", "=", "-", "_"):
            change = self.args.step if key in ("+", "=") else -self.args.step
            self.wanted[self.selected] = max(-127, min(127, (self.wanted[self.selected] or 0) + change))
        elif key == "0":
            self.wanted[self.selected] = 0
        elif key == " ":
            self.wanted = [0, 0]

    def _failed(self, error: RuntimeError, what: str) -> None:
        if kind_of(error) == "gone":
            raise CliError(self._describe(error))
        self.last_failure = self._describe(error, what)
        self.failed_in_a_row += 1
        if self.failed_in_a_row >= FAILED_IN_A_ROW:
            raise CliError("%d exchanges in a row failed, the last: %s"
                           % (self.failed_in_a_row, self.last_failure))

    def send(self) -> None:
        """Each channel's speed until the controller has acknowledged it."""
        assert self.controller is not None
        for channel, motor in enumerate(MOTORS):
            speed = self.wanted[channel]
            if speed is None or self.sent[channel] == speed:
                continue
            self.writes += 1
            try:
                self.controller.set_speed(motor, speed)
            except RuntimeError as error:
                self.failed_writes += 1
                self._failed(error, "set_speed(%s, %d)" % (NAMES[channel], speed))
                continue
            self.sent[channel] = speed
            self.failed_in_a_row = 0

    def sample(self) -> None:
        assert self.controller is not None
        for channel, motor in enumerate(MOTORS):
            self.reads += 1
            try:
                c = self.controller
                self.readings[channel] = [c.read_encoder(motor), c.read_encoder_speed(motor),
                                          c.read_speed_error(motor)]
            except RuntimeError as error:
                self.failed_reads += 1
                self.readings[channel] = None
                self._failed(error, "reading %s" % NAMES[channel])
                continue
            self.failed_in_a_row = 0

    def lines(self) -> List[str]:
        a = self.args
        lines = ["torquill drive %s, %d baud, address %d" % (a.port, a.baud, a.address), "", HEADER]
        for channel in (0, 1):
            wanted = self.wanted[channel]
            command = "-" if wanted is None else str(wanted)
            if wanted is not None and self.sent[channel] != wanted:
                command += "*"
            values = self.readings[channel]
            shown = [str(v) for v in values] if values is not None else ["?", "?", "?"]
            lines.append(ROW.format(">" if channel == self.selected else "", NAMES[channel], command, *shown))
        lines += [""] + [line.format(step=a.step) for line in KEYS_HELP] + [""]
        status = "samples %d, failed reads %d; speeds sent %d, failed %d" % (
            self.reads // 2, self.failed_reads, self.writes, self.failed_writes)
        if self.last_failure:
            status += "; last failure: " + self.last_failure
        return lines + [status]


def read_keys(fd: int, timeout: float) -> List[str]:
    ready, _, _ = select.select([fd], [], [], max(0.0, timeout))
    if not ready:
        return []
    data = os.read(fd, 256)
    if not data:
        raise Ended(128 + signal.SIGHUP)  # the terminal is gone
    return keys_of(data.decode("latin-1"))


def run(args: argparse.Namespace, keys_in: Optional[int] = None, out: Optional[TextIO] = None) -> int:
    out = out or sys.stdout
    fd = sys.stdin.fileno() if keys_in is None else keys_in
    if not (os.isatty(fd) and out.isatty()):
        raise CliError("drive needs a terminal: it reads keys from standard input and "
                       "draws on standard output")
    controller = open_controller(args.port, args.baud, args.timeout, args.retries, args.address)
    drive = Drive(args, controller)
    screen = Screen(out)
    charts = ChannelCharts(out)
    status = 0
    failure: Optional[str] = None
    try:
        with ending_signals(), key_mode(fd, out):
            while True:
                due = time.monotonic() + args.interval
                drive.sample()
                charts.take(drive.readings)
                screen.draw(charts.under(drive.lines(), screen))
                while time.monotonic() < due:  # keys until the next sample; speeds go out at once
                    keys = read_keys(fd, due - time.monotonic())
                    for key in keys:
                        drive.press(key)
                    drive.send()
                    if keys:
                        screen.draw(charts.under(drive.lines(), screen))
    except Ended as end:
        status = end.status
    except CliError as error:
        failure = str(error)
        status = 1
    except OSError as error:  # the terminal went away under the view
        failure = "the terminal went away (%s)" % (error.strerror or error)
        status = 1
    finally:
        a = args
        drive.controller, stop_failures = stop_motors(
            drive.controller, lambda: open_controller(a.port, a.baud, a.timeout, a.retries, a.address),
            MOTORS, drive._describe)
        drive.controller = None
    with contextlib.suppress(OSError):  # the terminal may be gone; the motors are stopped
        if failure:
            print("torquill drive: %s" % failure, file=sys.stderr)
        for motor, reason in stop_failures:
            print("torquill drive: MOTOR %s MAY STILL BE RUNNING: %s. Stop it by hand."
                  % ("M1" if motor == Motor.M1 else "M2", reason), file=sys.stderr)
        if not stop_failures:
            print("motors M1 and M2 stopped", file=out)
        out.flush()
    return 1 if stop_failures else status


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "drive", help="set each channel's speed with keys and watch both move",
        description="Show both channels of a controller live (speed command, "
                    "position, speed, speed error) and set each channel's speed "
                    "command with keys: 1 or 2 (or Tab) chooses a channel, Up/Down "
                    "or +/- change its speed, 0 stops it, space stops both, q or "
                    "Ctrl-C quits. Both motors are stopped on every way out: q, "
                    "Ctrl-C, an error, termination or a closed terminal. Writes "
                    "nothing but speed commands. Make sure the motors are free to "
                    "turn.")
    add_link_options(parser)
    parser.add_argument("--step", type=speed_step, default=10, metavar="N",
                        help="how much each key press changes a speed command, 1 to "
                             "127 (default: %(default)s)")
    parser.add_argument("--interval", type=positive_number, default=0.1, metavar="SECONDS",
                        help="time between samples, more than 0 (default: %(default)s)")
    parser.set_defaults(run=run)
