"""``torquill drive``: set each channel's speed with keys while both
channels are shown live.  Every channel set here is stopped on every way out
(stopping.py); besides speeds, only the watchdog is written, armed while the
view runs and put back (watchdog.py)."""

from __future__ import annotations

import argparse
import contextlib
import os
import select
import signal
import sys
import termios
import time
from typing import Iterator, List, Optional, TextIO

from torquill_python import Motor

from . import watchdog
from .link import FAILED_IN_A_ROW, CliError, Link, add_link_options, kind_of, positive_number, whole_number
from .screen import Screen
from .stopping import Abandoned, Ended, Stops
from .strip_chart import ChannelCharts

# Channels go by their index here (Motor values are not hashable).
MOTORS = (Motor.M1, Motor.M2)
NAMES = ("M1", "M2")
KEYS_HELP = ["keys: 1 or 2 (or Tab) chooses a channel; Up/Down or +/- change its speed by {step};",
             "      0 stops it; space stops both; q or Ctrl-C stops both and quits",
             "command: - not set here yet, * not acknowledged yet"]
# The table: marker and channel, then each column's name and width.  On a
# narrow terminal columns are dropped from the right, and the view says which.
ROW_START = "{:<2} {:<3}"
TABLE = (("command", 9), ("position", 13), ("speed", 11), ("speed error", 13))
# The keys that end the view, as bytes from a terminal without signals.
QUIT_KEYS = {"q": 0, "Q": 0, "\x03": 130, "\x04": 0}  # q, Ctrl-C, Ctrl-D
ARROWS = {"\x1b[A": "+", "\x1bOA": "+", "\x1b[B": "-", "\x1bOB": "-"}


class Quit(BaseException):
    """The view ends with ``status``: a quit key, or a terminal that is gone."""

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
    termios.tcsetattr(fd, termios.TCSAFLUSH, changed)
    out.write("\x1b[?25l")
    try:
        yield
    finally:
        with contextlib.suppress(OSError):  # a terminal that hung up takes no settings
            out.write("\x1b[?25h")
            out.flush()
            # Keys typed during the last stops are dropped, not left to the shell.
            termios.tcsetattr(fd, termios.TCSAFLUSH, saved)


class Drive:
    def __init__(self, args: argparse.Namespace, link: Link, stops: Stops) -> None:
        self.args = args
        self.link = link
        self.stops = stops
        self.watchdog: Optional[str] = None  # what became of the watchdog, in words
        self.last_exchange = time.monotonic()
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
        return self.link.describe(error, what)

    def press(self, key: str) -> None:
        if key in QUIT_KEYS:
            raise Quit(QUIT_KEYS[key])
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
        controller = self.link.controller
        assert controller is not None
        for channel, motor in enumerate(MOTORS):
            speed = self.wanted[channel]
            if speed is None or self.sent[channel] == speed:
                continue
            self.writes += 1
            self.stops.commanding(NAMES[channel], self._stop_call(motor))
            try:
                self.last_exchange = time.monotonic()
                controller.set_speed(motor, speed)
            except RuntimeError as error:
                self.failed_writes += 1
                self._failed(error, "set_speed(%s, %d)" % (NAMES[channel], speed))
                continue
            self.sent[channel] = speed
            self.failed_in_a_row = 0

    def _stop_call(self, motor: Motor) -> "watchdog.Action":
        return lambda: self.link.last_call(lambda c: c.set_speed(motor, 0), "stop command")

    def feed(self) -> None:
        """A read when nothing else went out for a while, so that the armed
        watchdog does not stop the motors between samples."""
        controller = self.link.controller
        assert controller is not None
        self.last_exchange = time.monotonic()
        try:
            controller.read_serial_timeout()
        except RuntimeError as error:
            self._failed(error, "feeding the watchdog")

    def sample(self) -> None:
        assert self.link.controller is not None
        self.last_exchange = time.monotonic()
        for channel, motor in enumerate(MOTORS):
            self.reads += 1
            try:
                c = self.link.controller
                self.readings[channel] = [c.read_encoder(motor), c.read_encoder_speed(motor),
                                          c.read_speed_error(motor)]
            except RuntimeError as error:
                self.failed_reads += 1
                self.readings[channel] = None
                self._failed(error, "reading %s" % NAMES[channel])
                continue
            self.failed_in_a_row = 0

    def lines(self, width: int = 1000) -> List[str]:
        """The view, its table fitted to ``width`` columns."""
        a = self.args
        cells = []
        for channel in (0, 1):
            wanted = self.wanted[channel]
            command = "-" if wanted is None else str(wanted)
            if wanted is not None and self.sent[channel] != wanted:
                command += "*"
            values = self.readings[channel]
            cells.append([command] + ([str(v) for v in values] if values is not None else ["?", "?", "?"]))
        columns = len(TABLE)
        while columns > 1 and len(ROW_START.format("", "")) + sum(w for _, w in TABLE[:columns]) > width:
            columns -= 1
        row = ROW_START + "".join("{:>%d}" % w for _, w in TABLE[:columns])
        lines = ["torquill drive %s, %d baud, address %d" % (a.port, a.baud, a.address), "",
                 row.format("", "", *[name for name, _ in TABLE[:columns]])]
        for channel in (0, 1):
            lines.append(row.format(">" if channel == self.selected else "", NAMES[channel],
                                    *cells[channel][:columns]))
        dropped = [name for name, _ in TABLE[columns:]]
        if dropped:
            lines.append("(%s not shown: the terminal is too narrow)" % ", ".join(dropped))
        lines += [""] + [line.format(step=a.step) for line in KEYS_HELP]
        told = self.watchdog or "serial-timeout watchdog left as it is (--no-watchdog)"
        lines += told.split("; ") + [""]  # two lines fit a narrow terminal better than one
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
        raise Quit(128 + signal.SIGHUP)  # the terminal is gone
    return keys_of(data.decode("latin-1"))


def run(args: argparse.Namespace, keys_in: Optional[int] = None, out: Optional[TextIO] = None) -> int:
    out = out or sys.stdout
    fd = sys.stdin.fileno() if keys_in is None else keys_in
    if not (os.isatty(fd) and out.isatty()):
        raise CliError("drive needs a terminal: it reads keys from standard input and "
                       "draws on standard output")
    stops = Stops("torquill drive", describe=str, settle=lambda: drive.link.last_call(
        lambda c: c.read_serial_timeout() >= 0, "reading after the stops"))
    drive = Drive(args, Link(args), stops)
    screen = Screen(out)
    charts = ChannelCharts(out)
    feeding = not args.no_watchdog

    def view() -> None:
        try:
            drive.watchdog = watchdog.arm(drive.link, stops, args)
        except RuntimeError as error:
            raise CliError("arming the serial-timeout watchdog: %s" % drive._describe(error)) from None
        with key_mode(fd, out):
            while True:
                due = time.monotonic() + args.interval
                drive.sample()
                charts.take(drive.readings)
                screen.draw(charts.under(drive.lines(screen.width() - 1), screen))
                while time.monotonic() < due:  # keys until the next sample; speeds go out at once
                    wake = min(due, drive.last_exchange + watchdog.FEED_EVERY_S) if feeding else due
                    keys = read_keys(fd, wake - time.monotonic())
                    for key in keys:
                        drive.press(key)
                    drive.send()
                    if keys:
                        screen.draw(charts.under(drive.lines(screen.width() - 1), screen))
                    if feeding and time.monotonic() - drive.last_exchange >= watchdog.FEED_EVERY_S:
                        drive.feed()

    status = 0
    failure: Optional[str] = None
    try:
        stops.around(view)
    except Quit as end:
        status = end.status
    except (KeyboardInterrupt, Abandoned):
        status = 130
    except Ended as end:
        status = end.status
    except CliError as error:
        failure = str(error)
        status = 1
    except OSError as error:  # the terminal went away under the view
        failure = "the terminal went away (%s)" % (error.strerror or error)
        status = 1
    drive.link.controller = None
    outcome = stops.outcome
    with contextlib.suppress(OSError):  # the terminal may be gone; the motors are stopped
        if failure:
            print("torquill drive: %s" % failure, file=sys.stderr)
        for line in outcome.warnings():
            print(line, file=sys.stderr)
        for setting in outcome.put_back():
            print(setting.replace("put the serial timeout back", "serial timeout put back"), file=out)
        stopped = outcome.stopped()
        if stopped:
            print("motor%s %s stopped" % ("s" if len(stopped) > 1 else "", " and ".join(stopped)), file=out)
        elif outcome.ok:
            print("no motor was commanded: nothing to stop", file=out)
        out.flush()
    return 1 if not outcome.ok else status


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "drive", help="set each channel's speed with keys and watch both move",
        description="Show both channels of a controller live (speed command, "
                    "position, speed, speed error) and set each channel's speed "
                    "command with keys: 1 or 2 (or Tab) chooses a channel, Up/Down "
                    "or +/- change its speed, 0 stops it, space stops both, q or "
                    "Ctrl-C quits. Every channel set here is stopped on every way "
                    "out: q, Ctrl-C, an error, SIGTERM, SIGHUP, SIGQUIT or a closed "
                    "terminal. Meanwhile the controller's serial-timeout watchdog "
                    "is armed at 0.5 s, so that the motors stop even if the "
                    "command is killed (SIGKILL leaves it armed); the setting "
                    "found is put back on the way out. Writes nothing else. Make "
                    "sure the motors are free to turn.")
    add_link_options(parser)
    watchdog.add_watchdog_option(parser)
    parser.add_argument("--step", type=speed_step, default=10, metavar="N",
                        help="how much each key press changes a speed command, 1 to "
                             "127 (default: %(default)s)")
    parser.add_argument("--interval", type=positive_number, default=0.1, metavar="SECONDS",
                        help="time between samples, more than 0 (default: %(default)s)")
    parser.set_defaults(run=run)
