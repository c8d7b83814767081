"""``torquill follow``: both channels as another program drives them, read
from the trace it writes (TORQUILL_TRACE or --trace), so that the port stays
with that program.  Reads only the file: nothing goes to any controller."""

from __future__ import annotations

import argparse
import collections
import errno
import os
import stat
import sys
import time
from typing import Deque, Dict, Iterator, List, Optional, TextIO, Tuple

from .decode import Decoded
from .line_splitter import LineSplitter
from .link import CliError, byte, positive, positive_number
from .monitor import layout
from .screen import Screen
from .strip_chart import Charts, below
from .trace_lines import FAULTS, Attempt, parse_attempt, parse_opening

COLUMNS = ("commanded", "position", "speed", "raw speed", "avg speed", "speed error", "position error")
UNKNOWN = "-"
READ_PIECE = 1 << 20  # a long trace is read a piece at a time, not whole
MINUTE_S = 60.0
# The faults of the last minute are counted in slices of this many seconds:
# a trace of nothing but faults (hundreds of thousands a second from a
# program whose adapter has gone) still holds at most 6,000 slices, and the
# count stays exact to within one slice's age.
FAULT_SLICE_S = 0.01
ADDRESSES_KEPT = 256  # (port, address) pairs counted; a stranger's file may name more
CHARTED = ("M1 speed", "M2 speed", "M1 position", "M2 position")

# Write commands: (command number) -> (what, channels, sign).
MOTION = {0: ("speed", (0,), 1), 1: ("speed", (0,), -1), 4: ("speed", (1,), 1), 5: ("speed", (1,), -1),
          8: ("drive", (0, 1), 1), 9: ("drive", (0, 1), -1), 10: ("turn", (0, 1), 1), 11: ("turn", (0, 1), -1),
          32: ("duty", (0,), 1), 33: ("duty", (1,), 1), 34: ("duty", (0, 1), 1)}
# Reads of one channel, a magnitude and a direction: command -> (column, channel).
SIGNED_SPEEDS = {18: ("speed", 0), 19: ("speed", 1), 30: ("raw speed", 0), 31: ("raw speed", 1)}
# Reads of both channels, signed, M1 first.
PAIRS = {108: "avg speed", 111: "speed error", 114: "position error"}


def _word(data: bytes) -> int:
    return int.from_bytes(data, "big")


def _signed32(word: int) -> int:
    return word - (1 << 32) if word & 0x80000000 else word


class Channels:
    """The latest commanded and measured values of one controller, decoded
    from its attempts, and its faults over the last minute."""

    def __init__(self, charts: Optional[Charts] = None) -> None:
        self.values: List[Dict[str, str]] = [{}, {}]
        self.attempts = 0
        self.fault_slices: Deque[List[float]] = collections.deque()  # [slice's start, faults in it], oldest first
        self.faults_last_minute = 0
        self.last_fault: Optional[Attempt] = None
        self.latest = 0.0
        self.charts = charts

    def take(self, attempt: Attempt) -> None:
        self.attempts += 1
        self.latest = attempt.time
        slices = self.fault_slices
        if attempt.outcome in FAULTS:
            if slices and attempt.time - slices[-1][0] < FAULT_SLICE_S:
                slices[-1][1] += 1
            else:
                slices.append([attempt.time, 1])
            self.faults_last_minute += 1
            self.last_fault = attempt
        while slices and slices[0][0] < self.latest - MINUTE_S:
            self.faults_last_minute -= int(slices.popleft()[1])
        if attempt.outcome == "ack" and attempt.write:
            self._commanded(attempt)
        elif attempt.outcome == "value" and not attempt.write:
            self._measured(attempt)

    def _commanded(self, attempt: Attempt) -> None:
        if attempt.command not in MOTION:
            return
        what, channels, sign = MOTION[attempt.command]
        payload = attempt.sent[2:-2]
        value = _signed32(_word(payload)) if what == "duty" else sign * _word(payload)
        for channel in channels:
            self.values[channel]["commanded"] = "%s %d" % (what, value)

    def _measured(self, attempt: Attempt) -> None:
        reply, command = attempt.received[:-2], attempt.command
        if command in (16, 17) and len(reply) == 5:
            position = _signed32(_word(reply[:4]))
            self.values[command - 16]["position"] = str(position)
            self._chart("M%d position" % (command - 15), attempt.time, position)
        elif command in SIGNED_SPEEDS and len(reply) == 5:
            column, channel = SIGNED_SPEEDS[command]
            speed = -_word(reply[:4]) if reply[4] == 1 else _word(reply[:4])
            self.values[channel][column] = str(speed)
            if column == "speed":
                self._chart("M%d speed" % (channel + 1), attempt.time, speed)
        elif command in PAIRS and len(reply) == 8:
            for channel in (0, 1):
                self.values[channel][PAIRS[command]] = str(_signed32(_word(reply[4 * channel:4 * channel + 4])))

    def _chart(self, name: str, when: float, value: int) -> None:
        if self.charts is not None:
            self.charts.add(name, when, value)

    def rows(self) -> List[List[str]]:
        return [[values.get(column, UNKNOWN) for column in COLUMNS] for values in self.values]

    def status(self) -> List[str]:
        lines = ["attempts %d, faults in the last minute %d" % (self.attempts, self.faults_last_minute)]
        if self.last_fault is not None:
            lines.append("last fault %.1f s ago: %s" % (self.latest - self.last_fault.time,
                                                       Decoded(self.last_fault).said()))
        return lines


class TraceFollower:
    """Reads whole lines as the file grows.  Waits for a file that does not
    exist yet, and starts again from the top when it was cut back or
    replaced (``restarted`` says so), as ``tail -F`` does."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.handle: Optional[int] = None
        self.identity: Optional[Tuple[int, int]] = None
        self.regular = True
        self.offset = 0
        self.splitter = LineSplitter()
        self.restarted = False
        self._open()

    def _open(self) -> bool:
        """Whether the file is open now; an error other than its absence
        is the user's to hear at once."""
        try:
            # Without waiting: a FIFO nobody writes to yet would hold the open.
            handle = os.open(self.path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
        except OSError as error:
            if error.errno == errno.ENOENT:
                return False
            raise CliError("cannot read %s: %s" % (self.path, error.strerror)) from None
        status = os.fstat(handle)
        if not (stat.S_ISREG(status.st_mode) or stat.S_ISFIFO(status.st_mode)):
            os.close(handle)
            raise CliError("cannot read %s: not a file" % self.path)
        if self.handle is not None:
            os.close(self.handle)
            self.restarted = True
        self.handle = handle
        self.identity = (status.st_dev, status.st_ino)
        self.regular = stat.S_ISREG(status.st_mode)
        self.offset = 0
        self.splitter.reset()
        return True

    @property
    def waiting(self) -> bool:
        return self.handle is None

    def lines(self, until: Optional[float] = None) -> Iterator[str]:
        """The whole lines added since the last call, read a piece at a time:
        of a file, only what it held when the look began, and past ``until``
        (a time.monotonic()) the rest waits for the next look, so that a file
        growing faster than it is read is still shown."""
        try:
            status = os.stat(self.path)
            if self.handle is None or (status.st_dev, status.st_ino) != self.identity \
                    or (self.regular and status.st_size < self.offset):
                self._open()
        except OSError:
            pass  # gone for now: keep what was open, and look again next time
        if self.handle is None:
            return
        end = os.fstat(self.handle).st_size if self.regular else None
        while end is None or self.offset < end:
            try:
                piece = os.read(self.handle, READ_PIECE if end is None else min(READ_PIECE, end - self.offset))
            except BlockingIOError:
                return
            if not piece:
                return
            self.offset += len(piece)
            yield from self.splitter.feed(piece)
            if until is not None and time.monotonic() >= until:
                return

    def close(self) -> None:
        if self.handle is not None:
            os.close(self.handle)
            self.handle = None


class Follow:
    """The attempts of the followed controller, from every line read, and
    the addresses the trace holds."""

    def __init__(self, address: Optional[int], charts: Optional[Charts] = None) -> None:
        self.address = address
        self.port = ""
        self.charts = charts
        self.channels = Channels(charts)
        self.addresses: Dict[Tuple[str, int], int] = {}  # attempts per (port, address)

    def restart(self) -> None:
        """A new run: what was shown belongs to the last one."""
        self.channels = Channels(self.charts)
        if self.charts is not None:
            self.charts.clear()

    def take(self, line: str) -> bool:
        """Whether the line changed anything shown."""
        opened = parse_opening(line)
        if opened is not None:
            if opened.port == self.port:
                self.restart()  # the program opened the port again: a new run
                return True
            return False
        attempt = parse_attempt(line)
        if attempt is None:
            return False
        key = (attempt.port, attempt.address)
        if key in self.addresses or len(self.addresses) < ADDRESSES_KEPT:
            self.addresses[key] = self.addresses.get(key, 0) + 1
        if self.address is None:
            self.address = attempt.address
        if attempt.address != self.address or (self.port and attempt.port != self.port):
            return False
        self.port = attempt.port
        self.channels.take(attempt)
        return True

    def listing(self) -> str:
        """The addresses in the trace, per port, with their attempts
        (``--address`` picks one)."""
        if not self.addresses:
            return "addresses in the trace: none yet"
        ports: Dict[str, List[str]] = {}
        for (port, address), count in sorted(self.addresses.items(), key=lambda item: item[0][1]):
            ports.setdefault(port, []).append("%d (%d attempts)" % (address, count))
        return "; ".join("addresses on %s: %s" % (port, ", ".join(shown)) for port, shown in ports.items())


def restarted(follower: TraceFollower, follow: Follow) -> bool:
    """Whether the file was replaced since the last look: the view starts afresh."""
    if not follower.restarted:
        return False
    follower.restarted = False
    follow.restart()
    return True


def run(args: argparse.Namespace, out: Optional[TextIO] = None) -> int:
    out = out or sys.stdout
    follower = TraceFollower(args.file)
    live = out.isatty()
    follow = Follow(args.address, Charts(CHARTED, out) if live else None)
    screen = Screen(out) if live else None
    if follower.waiting and not live:
        print("torquill follow: waiting for %s to appear" % args.file, file=sys.stderr, flush=True)
    header = "time_s " + " ".join("%s_%s" % (m, c.replace(" ", "_")) for m in ("M1", "M2") for c in COLUMNS)
    header += " faults_last_minute"
    shown = samples = 0
    try:
        while args.count is None or samples < args.count:
            due = time.monotonic() + args.interval
            changed = False
            # On a terminal the picture comes every interval; a pipe gets
            # all the file held at each look.
            for line in follower.lines(until=due if live else None):
                changed = restarted(follower, follow) or changed  # before the new file's first line
                changed = follow.take(line) or changed
            changed = restarted(follower, follow) or changed  # a new file with no line yet
            samples += 1
            if screen is not None:
                # The screen shows every line through printable(): a port
                # name from a trace is a stranger's text.
                title = "following %s: %s, address %s; Ctrl-C to stop" % (
                    args.file, "waiting for the file to appear" if follower.waiting
                    else follow.port or "no attempt yet",
                    follow.address if follow.address is not None else "any")
                text = ([title] + layout(follow.channels.rows(), screen.width(), COLUMNS)
                        + follow.channels.status() + [follow.listing()])
                assert follow.charts is not None
                screen.draw(below(text, follow.charts, (screen.width(), screen.size()[1])))
            elif changed:
                if shown == 0:
                    print(header, file=out)
                shown += 1
                values = " ".join(v.replace(" ", ":") for row in follow.channels.rows() for v in row)
                print("%.3f %s %d" % (follow.channels.latest, values, follow.channels.faults_last_minute),
                      file=out, flush=True)
            time.sleep(max(0.0, due - time.monotonic()))
        if follower.waiting:
            raise CliError("cannot read %s: No such file or directory" % args.file)
    except KeyboardInterrupt:
        if live:
            out.write("\n")  # the prompt on a line of its own, not after the echoed ^C
        return 130
    finally:
        follower.close()
    return 0


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "follow", help="watch both channels in the trace another program writes",
        description="Follow a trace file as it grows (one that TORQUILL_TRACE or "
                    "--trace has a program write) and show both channels' latest "
                    "commanded speed or duty and measured values, decoded from the "
                    "exchanges the program makes, with the faults on the line in the "
                    "last minute and the addresses the trace holds: the program keeps "
                    "the port, this reads only the file. It waits for a file that does "
                    "not exist yet and starts again on one that is replaced, as tail -F "
                    "does. On a terminal each channel's speed and position are charted "
                    "below the table, as much as fits. A value the program never reads shows as -. On a terminal "
                    "the table is redrawn in place; otherwise one line whenever "
                    "something new was read, commands written as speed:40. Ctrl-C "
                    "ends it.")
    parser.add_argument("file", metavar="FILE", help="the trace file")
    parser.add_argument("--address", type=byte, default=None, metavar="N",
                        help="the controller to show (default: the first address in the trace)")
    parser.add_argument("--interval", type=positive_number, default=0.2, metavar="SECONDS",
                        help="how often to look for new lines, more than 0 (default: %(default)s)")
    parser.add_argument("--count", type=positive, default=None, metavar="N",
                        help="stop after looking N times (default: until Ctrl-C)")
    parser.set_defaults(run=run)
