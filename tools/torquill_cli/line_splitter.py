"""Whole lines from bytes that come in pieces, each line at most a given
length: a file with no newline cannot make a reader hold all of it."""

from __future__ import annotations

import itertools
from typing import List

# Far beyond any trace line (about 120 bytes; an error text adds its own).
LINE_CAP = 64 * 1024


class LineSplitter:
    def __init__(self, cap: int = LINE_CAP) -> None:
        self.cap = cap
        self.pending = bytearray()
        self.skipping = False  # within a line that went over the cap
        self.too_long = 0  # lines left out for their length

    def feed(self, piece: bytes) -> List[str]:
        """The lines that ``piece`` completes, without their newlines."""
        parts = piece.split(b"\n")
        last = parts.pop()
        lines: List[bytes] = []
        if parts:
            first = parts[0]
            if self.skipping:
                self.skipping = False
            elif len(self.pending) + len(first) <= self.cap:
                lines.append(bytes(self.pending) + first)
            else:
                self.too_long += 1
            self.pending.clear()
            for part in itertools.islice(parts, 1, None):
                if len(part) <= self.cap:
                    lines.append(part)
                else:
                    self.too_long += 1
        if not self.skipping:
            self.pending += last
            if len(self.pending) > self.cap:
                self.pending.clear()
                self.skipping = True
                self.too_long += 1
        return [line.decode("utf-8", "surrogateescape") for line in lines]

    def reset(self) -> None:
        self.pending.clear()
        self.skipping = False
