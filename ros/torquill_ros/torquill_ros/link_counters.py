"""Where the diagnostics' link counters come from.

The driver reports per controller how its exchanges ended. `LinkCounters`
is the one interface the diagnostics read; `CallOutcomes` counts in the
driver from each call's outcome (acknowledged, or the kind of its
exception). A source that reads the module's own live counters would
implement the same two methods and be chosen in `counters_for()`.
"""

from __future__ import annotations

import errno
import os
from typing import Dict, Optional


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


def counters_for(address: int) -> LinkCounters:
    """The counter source for one controller."""
    return CallOutcomes()
