"""Lines redrawn in place on a terminal, whatever its size."""

from __future__ import annotations

import shutil
import textwrap
from typing import Callable, List, Optional, TextIO, Tuple

from .terminal_text import printable

# Terminal control: back to the start of N lines up, clear a line, clear to
# the end of the screen, clear the screen and go home.
UP = "\x1b[%dF"
CLEAR_LINE = "\x1b[2K"
CLEAR_BELOW = "\x1b[J"
CLEAR_SCREEN = "\x1b[H\x1b[2J"


def terminal_size() -> Tuple[int, int]:
    size = shutil.get_terminal_size()
    return size.columns, size.lines


def wrap(line: str, width: int) -> List[str]:
    """``line`` in rows of at most ``width`` characters, broken between words
    where it can be, the rows after the first indented: a long message is
    shown whole, not cut."""
    if len(line) <= width:
        return [line]
    return textwrap.wrap(line, width, subsequent_indent="  " if width > 10 else "",
                         break_on_hyphens=False, drop_whitespace=True) or [line[:width]]


def fit(lines: List[str], height: int, width: int = 1000) -> List[str]:
    """``lines`` for a terminal ``height`` rows high and ``width`` columns
    wide: each wrapped to the width, then as many rows as fit.  Each row
    drawn ends with a newline, so ``height - 1`` of them fit without
    scrolling; when fewer fit than there are, the last one shown says how
    many are hidden, in as few words as the width needs."""
    rows = [row for line in lines for row in wrap(line, width)]
    room = max(1, height - 1)
    if len(rows) <= room:
        return rows
    hidden, needed = len(rows) - room + 1, len(rows) + 1
    for note in ("(%d of %d lines hidden: make the terminal at least %d rows high)" % (hidden, len(rows), needed),
                 "(%d lines hidden: needs %d rows)" % (hidden, needed),
                 "(%d hidden)" % hidden):
        if len(note) <= width:
            break
    return rows[:room - 1] + [note[:width]]


class Screen:
    """Redraws a block of lines in place.  Every line is wrapped to the
    terminal's width by this class and the block cut to its height, so the
    terminal itself never wraps or scrolls
    and the count of lines to go back up stays true; after a change of size
    the screen is cleared, as the terminal may have rewrapped what was drawn."""

    def __init__(self, out: TextIO, size: Callable[[], Tuple[int, int]] = terminal_size) -> None:
        self.out = out
        self.size = size
        self.drawn = 0
        self.shown: Optional[Tuple[int, int]] = None

    def width(self) -> int:
        """The terminal's columns (draw() leaves the last one free); a
        narrower figure than the terminal's would let it wrap and scroll."""
        return max(self.size()[0], 3)

    def draw(self, lines: List[str]) -> None:
        width = self.width()
        rows = self.size()[1]
        # Text from traces and devices is escaped before it is fitted. The
        # last column stays free: some terminals wrap on reaching it.
        lines = fit([printable(line) for line in lines], rows, width - 1)
        if self.drawn and (width, rows) != self.shown:
            text = CLEAR_SCREEN
        elif self.drawn:
            text = UP % self.drawn
        else:
            text = ""
        text += "".join(CLEAR_LINE + line[:width - 1] + "\n" for line in lines)
        self.out.write(text + CLEAR_BELOW)
        self.out.flush()
        self.drawn = len(lines)
        self.shown = (width, rows)
