"""``--trace FILE`` on every command that talks to a controller, and the link
counters (attempts, retries, faults per controller address) at the end of a
run.

The module writes the trace when the environment variable TORQUILL_TRACE is
set as a Torquill opens its port, and a ``counters`` line per address when
the Torquill lets go of it (docs/trace.md).  Without --trace the run's
trace goes to a pipe that a thread of this process reads as the run goes
(counters_pipe.py), for the counters alone; a TORQUILL_TRACE that the user
set stands when --trace is not given.
"""

from __future__ import annotations

import argparse
import errno
import gc
import os
import stat
from typing import Dict, List, Optional

from . import counters_line, counters_pipe
from .counters_pipe import VARIABLE, CounterTally, CountersPipe
from .link import CliError


def add_trace_option(parser: argparse.ArgumentParser, counters: bool = True) -> None:
    """--trace FILE; ``counters``: print the link counters at the end."""
    parser.add_argument("--trace", metavar="FILE", default=None,
                        help="append a line per attempt on the line to FILE, - for standard "
                             "error (watch it with torquill follow FILE; the format is in "
                             "docs/trace.md)")
    if counters:
        parser.add_argument("-v", "--verbose", action="store_true",
                            help="at the end, every link counter for each address "
                                 "(default: one short line)")
    parser.set_defaults(trace_counters=counters, verbose=False)


def _is_fifo(path: str) -> bool:
    try:
        return stat.S_ISFIFO(os.stat(path).st_mode)
    except OSError:
        return False


def _check_writable(path: str) -> None:
    """The file can be opened for appending, without waiting for a FIFO's reader."""
    flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT | getattr(os, "O_NONBLOCK", 0)
    try:
        os.close(os.open(path, flags, 0o666))
    except OSError as error:
        reason = error.strerror
        if error.errno == errno.ENXIO and _is_fifo(path):
            reason = "it is a FIFO that no process has open for reading"
        raise CliError("cannot write the trace file %s: %s" % (path, reason)) from None


class RunTrace:
    """TORQUILL_TRACE pointed at the run's trace while a command runs."""

    def __init__(self, wanted: Optional[str]) -> None:
        self.previous = os.environ.get(VARIABLE)
        target = wanted if wanted is not None else self.previous
        self.pipe: Optional[CountersPipe] = None
        self.path: Optional[str] = None  # a regular file read back for its counters at the end
        self.start = 0
        if not target:
            if counters_pipe.available():
                self.pipe = CountersPipe()
                target = self.pipe.value
            else:
                target = None  # Windows: no counters without --trace
        elif target != "-" and not target.startswith("fd:"):
            _check_writable(target)
            try:
                status = os.stat(target)
                if stat.S_ISREG(status.st_mode):
                    self.path, self.start = target, status.st_size
            except OSError:
                pass
        if target is not None:
            os.environ[VARIABLE] = target

    def finish(self, verbose: bool = False, width: int = counters_line.WIDTH) -> List[str]:
        """Ends the run's trace; the counters of every controller released
        since it began, summed per port and address, as lines for people:
        one short line, or ``verbose`` a full line per port and address."""
        gc.collect()  # a controller held in a cycle writes its counters when released
        if self.previous is None:
            os.environ.pop(VARIABLE, None)
        else:
            os.environ[VARIABLE] = self.previous
        if self.pipe is not None:
            self.pipe.close()
            return self._lines(self.pipe.totals(), self.pipe.dropped(), verbose, width)
        if self.path is None:
            return []  # standard error (the module wrote them there), a descriptor, a FIFO
        try:
            with open(self.path, "rb") as trace:
                trace.seek(self.start)
                text = trace.read().decode("ascii", errors="replace")
        except OSError:
            return []
        tally = CounterTally()
        for line in text.splitlines():
            if line.startswith("counters "):  # whole objects' figures: the file is read once, at the end
                tally.take(line)
        totals: Dict[counters_pipe.Key, Dict[str, int]] = tally.totals()
        return self._lines(totals, tally.dropped(), verbose, width)

    @staticmethod
    def _lines(totals: counters_line.Totals, dropped: int, verbose: bool, width: int) -> List[str]:
        return counters_line.full(totals, dropped) if verbose else counters_line.compact(totals, width, dropped)


def start(args: argparse.Namespace) -> Optional[RunTrace]:
    """The run's trace, for a command that has --trace; None for the others."""
    if not hasattr(args, "trace_counters") or (args.trace is None and not args.trace_counters):
        return None
    return RunTrace(args.trace)
