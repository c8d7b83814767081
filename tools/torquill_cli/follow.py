"""``torquill follow``: both channels as another program drives them, read
from the trace it writes (TORQUILL_TRACE or --trace), so that the port stays
with that program.  Reads only the file: nothing goes to any controller."""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections import deque
from typing import Deque, Dict, Iterator, List, Optional, TextIO

from .link import CliError, byte, positive, positive_number
from .monitor import layout
from .screen import Screen
from .trace_lines import FAULTS, Attempt, parse_attempt, parse_opening

COLUMNS = ("commanded", "position", "speed", "raw speed", "avg speed", "speed error", "position error")
UNKNOWN = "-"
READ_PIECE = 1 << 20  # a long trace is read a piece at a time, not whole
# A trace line is a few hundred bytes: a longer run without a newline is no
# line of a trace, and is skipped rather than kept in memory.
LONGEST_LINE = 1 << 20
MINUTE_S = 60.0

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

    def __init__(self) -> None:
        self.values: List[Dict[str, str]] = [{}, {}]
        self.attempts = 0
        self.faults: Deque[float] = deque()  # times of the faults in the last minute, oldest first
        self.last_fault: Optional[Attempt] = None
        self.latest = 0.0

    def take(self, attempt: Attempt) -> None:
        self.attempts += 1
        self.latest = attempt.time
        if attempt.outcome in FAULTS:
            self.faults.append(attempt.time)
            self.last_fault = attempt
        # From the old end only: a program whose port has gone writes
        # hundreds of thousands of faults a second.
        while self.faults and self.faults[0] < self.latest - MINUTE_S:
            self.faults.popleft()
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
            self.values[command - 16]["position"] = str(_signed32(_word(reply[:4])))
        elif command in SIGNED_SPEEDS and len(reply) == 5:
            column, channel = SIGNED_SPEEDS[command]
            self.values[channel][column] = str(-_word(reply[:4]) if reply[4] == 1 else _word(reply[:4]))
        elif command in PAIRS and len(reply) == 8:
            for channel in (0, 1):
                self.values[channel][PAIRS[command]] = str(_signed32(_word(reply[4 * channel:4 * channel + 4])))

    def rows(self) -> List[List[str]]:
        return [[values.get(column, UNKNOWN) for column in COLUMNS] for values in self.values]

    def status(self) -> str:
        text = "attempts %d, faults in the last minute %d" % (self.attempts, len(self.faults))
        if self.last_fault is not None:
            text += "; last fault: %s %.1f s ago" % (self.last_fault.outcome, self.latest - self.last_fault.time)
        return text


class TraceFollower:
    """Reads whole lines as the file grows; starts again from the top when
    the file was cut back or replaced."""

    def __init__(self, path: str) -> None:
        self.path = path
        try:
            self.file = open(path, "rb")
        except OSError as error:
            raise CliError("cannot read %s: %s" % (path, error.strerror)) from None
        self.identity = os.fstat(self.file.fileno()).st_ino
        self.pending = b""
        self.overlong = False  # within a line longer than LONGEST_LINE, skipping it

    def lines(self) -> Iterator[str]:
        """The whole lines added since the last call, read a piece at a time."""
        try:
            status = os.stat(self.path)
            if status.st_ino != self.identity or status.st_size < self.file.tell():
                self.file.close()
                self.file = open(self.path, "rb")
                self.identity = os.fstat(self.file.fileno()).st_ino
                self.pending = b""
                self.overlong = False
        except OSError:
            pass  # gone for now: keep what was open
        while True:
            piece = self.file.read(READ_PIECE)
            if not piece:
                return
            if self.overlong:
                end = piece.find(b"\n")
                if end < 0:
                    continue
                piece, self.overlong = piece[end + 1:], False
            complete, _, self.pending = (self.pending + piece).rpartition(b"\n")
            if len(self.pending) > LONGEST_LINE:
                self.pending, self.overlong = b"", True
            if complete:
                yield from complete.decode("utf-8", errors="replace").splitlines()

    def close(self) -> None:
        self.file.close()


class Follow:
    """The attempts of the followed controller, from every line read."""

    def __init__(self, address: Optional[int]) -> None:
        self.address = address
        self.port = ""
        self.channels = Channels()

    def take(self, line: str) -> bool:
        """Whether the line changed anything shown."""
        opened = parse_opening(line)
        if opened is not None:
            if opened.port == self.port:
                self.channels = Channels()  # the program opened the port again: a new run
                return True
            return False
        attempt = parse_attempt(line)
        if attempt is None:
            return False
        if self.address is None:
            self.address = attempt.address
        if attempt.address != self.address or (self.port and attempt.port != self.port):
            return False
        self.port = attempt.port
        self.channels.take(attempt)
        return True


def run(args: argparse.Namespace, out: Optional[TextIO] = None) -> int:
    out = out or sys.stdout
    follower = TraceFollower(args.file)
    follow = Follow(args.address)
    live = out.isatty()
    screen = Screen(out) if live else None
    header = "time_s " + " ".join("%s_%s" % (m, c.replace(" ", "_")) for m in ("M1", "M2") for c in COLUMNS)
    header += " faults_last_minute"
    shown = samples = 0
    try:
        while args.count is None or samples < args.count:
            due = time.monotonic() + args.interval
            changed = False
            for line in follower.lines():
                changed = follow.take(line) or changed
            samples += 1
            if screen is not None:
                # The screen shows every line through printable(): a port
                # name from a trace is a stranger's text.
                title = "following %s: %s, address %s; Ctrl-C to stop" % (
                    args.file, follow.port or "no attempt yet",
                    follow.address if follow.address is not None else "any")
                screen.draw([title] + layout(follow.channels.rows(), screen.width(), COLUMNS)
                            + [follow.channels.status()])
            elif changed:
                if shown == 0:
                    print(header, file=out)
                shown += 1
                values = " ".join(v.replace(" ", ":") for row in follow.channels.rows() for v in row)
                print("%.3f %s %d" % (follow.channels.latest, values, len(follow.channels.faults)),
                      file=out, flush=True)
            time.sleep(max(0.0, due - time.monotonic()))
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
                    "last minute: the program keeps the port, this reads only the "
                    "file. A value the program never reads shows as -. On a terminal "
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
