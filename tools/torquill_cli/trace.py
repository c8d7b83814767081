"""``--trace FILE`` on every command that talks to a controller, and the link
counters (attempts, retries, faults per controller address) at the end of a
run.

The module writes the trace when the environment variable TORQUILL_TRACE
names a file as a Torquill opens its port, and a ``counters`` line per
address when the Torquill lets go of it (docs/trace.md).  Without --trace
the run still traces, to a temporary file, for the counters alone; a
TORQUILL_TRACE that the user set stands when --trace is not given.
"""

from __future__ import annotations

import argparse
import gc
import os
import tempfile
import threading
from typing import List, Optional

from . import counters_line
from .link import CliError
from .trace_lines import COUNTERS, parse_counters

VARIABLE = "TORQUILL_TRACE"
# A temporary trace is cut back when it grows past this, so that a long
# monitor leaves no large file behind; only its counters lines matter.
TEMPORARY_LIMIT = 16 * 1024 * 1024
TRIM_EVERY_S = 5.0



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


class RunTrace:
    """TORQUILL_TRACE pointed at the run's trace while a command runs."""

    def __init__(self, wanted: Optional[str]) -> None:
        self.previous = os.environ.get(VARIABLE)
        target = wanted if wanted is not None else self.previous
        self.temporary = not target
        if not target:
            handle, target = tempfile.mkstemp(prefix="torquill-", suffix=".trace")
            os.close(handle)
        elif target != "-":
            try:
                with open(target, "ab"):
                    pass
            except OSError as error:
                raise CliError("cannot write the trace file %s: %s" % (target, error.strerror)) from None
        self.path = target
        self.start = os.path.getsize(target) if target != "-" else 0
        os.environ[VARIABLE] = target
        self._stop = threading.Event()
        self._trimmer: Optional[threading.Thread] = None
        if self.temporary:
            self._trimmer = threading.Thread(target=self._trim, daemon=True)
            self._trimmer.start()

    def _trim(self) -> None:
        while not self._stop.wait(TRIM_EVERY_S):
            try:
                if os.path.getsize(self.path) > TEMPORARY_LIMIT:
                    with open(self.path, encoding="utf-8", errors="replace") as trace:
                        kept = [line for line in trace if line.startswith("counters ")]
                    os.truncate(self.path, 0)  # the module appends: its next line starts the file
                    with open(self.path, "a", encoding="utf-8") as trace:
                        trace.writelines(kept)
            except OSError:
                return

    def finish(self, verbose: bool = False, width: int = counters_line.WIDTH) -> List[str]:
        """Ends the run's trace; the counters of every controller released
        since it began, summed per port and address, as lines for people:
        one short line, or ``verbose`` a full line per port and address."""
        self._stop.set()
        if self._trimmer is not None:
            self._trimmer.join()
        gc.collect()  # a controller held in a cycle writes its counters when released
        if self.previous is None:
            os.environ.pop(VARIABLE, None)
        else:
            os.environ[VARIABLE] = self.previous
        if self.path == "-":
            return []  # the module wrote them to standard error itself
        totals: counters_line.Totals = {}
        try:
            with open(self.path, "rb") as trace:
                trace.seek(self.start)
                text = trace.read().decode("utf-8", errors="replace")
        except OSError:
            return []
        finally:
            if self.temporary:
                os.remove(self.path)
        for line in text.splitlines():
            counters = parse_counters(line)
            if counters is not None:
                total = totals.setdefault((counters.port, counters.address), dict.fromkeys(COUNTERS, 0))
                for name, count in counters.counts.items():
                    total[name] += count
        return counters_line.full(totals) if verbose else counters_line.compact(totals, width)


def start(args: argparse.Namespace) -> Optional[RunTrace]:
    """The run's trace, for a command that has --trace; None for the others."""
    if not hasattr(args, "trace_counters") or (args.trace is None and not args.trace_counters):
        return None
    return RunTrace(args.trace)
