"""Where the diagnostics' link counters come from.

The driver reports per controller how its exchanges ended. `LinkCounters`
is the one interface the diagnostics read. `CallOutcomes` counts in the
driver from each call's outcome (acknowledged, or the kind of its
exception): what the driver saw. `TracedLink` adds the link's own counts
of every attempt (retries, time-outs, CRC mismatches...), read live from
the module's trace through a pipe that `LinkSource` makes once per node.
"""

from __future__ import annotations

import contextlib
import errno
import os
from typing import Any, ContextManager, Dict, Optional, Tuple

TRACE_VARIABLE = "TORQUILL_TRACE"
# The module's counter names and the diagnostics' keys for them.
LINK_KEYS = (("attempts", "attempts"), ("retries", "retries"), ("timeouts", "time-outs"),
             ("crc_mismatches", "CRC mismatches"), ("cut_short", "cut short"),
             ("wrong_acks", "wrong acks"), ("port_errors", "port errors"), ("interrupted", "interrupted"))


def kind_of(error: BaseException) -> str:
    """"damaged", "silent", "gone" or "other", from a RuntimeError's text."""
    text = str(error)
    if text == "crc mismatch during reading":
        return "damaged"
    if text.startswith("timeout after ") or text == "Operation timed out":
        return "silent"
    if text.startswith(os.strerror(errno.EIO)):
        return "gone"
    return "other"


class LinkCounters:
    """Counts of one controller's exchanges, and its last error."""

    def record(self, ok: bool, error: Optional[BaseException] = None) -> None:
        raise NotImplementedError

    def snapshot(self) -> Dict[str, str]:
        """Key/value pairs for a diagnostic status."""
        raise NotImplementedError


class CallOutcomes(LinkCounters):
    KINDS = ("damaged", "silent", "gone", "other")

    def __init__(self) -> None:
        self.ok = 0
        self.failed = {kind: 0 for kind in self.KINDS}
        self.last_error = ""

    def record(self, ok: bool, error: Optional[BaseException] = None) -> None:
        if ok:
            self.ok += 1
            return
        self.failed[kind_of(error) if error is not None else "other"] += 1
        if error is not None:
            self.last_error = str(error).splitlines()[0] if str(error) else type(error).__name__

    def snapshot(self) -> Dict[str, str]:
        values = {"calls ok": str(self.ok)}
        values.update({"failed " + kind: str(count) for kind, count in self.failed.items()})
        values["last error"] = self.last_error
        return values


class TracedLink(LinkCounters):
    """The calls' outcomes, and the link's counts of one controller's
    attempts from the trace pipe, counted from when it was made (a
    reconfigured node starts again from 0, as its call outcomes do)."""

    def __init__(self, pipe: Any, key: Tuple[str, int]) -> None:
        self.outcomes = CallOutcomes()
        self.pipe, self.key = pipe, key
        self.origin = dict(pipe.totals().get(key, {}))
        self.origin_dropped = pipe.dropped()

    def record(self, ok: bool, error: Optional[BaseException] = None) -> None:
        self.outcomes.record(ok, error)

    def snapshot(self) -> Dict[str, str]:
        values = self.outcomes.snapshot()
        counts = self.pipe.totals().get(self.key, {})
        for name, key in LINK_KEYS:
            values[key] = str(counts.get(name, 0) - self.origin.get(name, 0))
        # An object's dropped lines are counted when it lets go of its port
        # (a reopening): until then the counts above miss them.
        values["lines dropped"] = str(self.pipe.dropped() - self.origin_dropped)
        return values


class LinkSource:
    """A node's source of link counters: a trace pipe, made once, that every
    Torquill the node opens writes to; or, where that cannot be, the call
    outcomes alone. `note` says which, and why."""

    def __init__(self, live: bool = True) -> None:
        self.pipe: Any = None
        self.note = "off"
        if not live:
            return
        user_trace = os.environ.get(TRACE_VARIABLE)
        if user_trace:  # empty is no trace
            self.note = "off: %s is set (the trace goes to %s)" % (TRACE_VARIABLE, user_trace)
            return
        if os.name != "posix":
            self.note = "off: the trace takes no pipe on this system"
            return
        try:
            from torquill_cli import counters_pipe
        except ImportError as error:
            self.note = "off: %s" % error
            return
        try:
            self.pipe = counters_pipe.CountersPipe()
        except OSError as error:  # out of descriptors
            self.note = "off: no pipe for the trace (%s)" % error
            return
        self.note = "from the module's trace"

    def tracing(self) -> ContextManager[None]:
        """Around each Torquill's construction (the trace is chosen then)."""
        return self.pipe.tracing() if self.pipe is not None else contextlib.nullcontext()

    def counters_for(self, port: str, address: int) -> LinkCounters:
        if self.pipe is None:
            return CallOutcomes()
        return TracedLink(self.pipe, (port, address))

    def close(self) -> None:
        """Once every Torquill made in `tracing()` is released: their last
        lines are read first."""
        if self.pipe is not None:
            self.pipe.close()
