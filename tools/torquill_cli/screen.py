"""Lines redrawn in place on a terminal, whatever its size."""

from __future__ import annotations

import shutil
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


def fit(lines: List[str], height: int) -> List[str]:
    """``lines`` for a terminal ``height`` rows high.  Each line drawn ends
    with a newline, so ``height - 1`` of them fit without scrolling; when
    fewer fit than there are, the last one shown says how many are hidden."""
    room = max(1, height - 1)
    if len(lines) <= room:
        return lines
    note = "(%d of %d lines hidden: make the terminal at least %d rows high)" % (
        len(lines) - room + 1, len(lines), len(lines) + 1)
    return lines[:room - 1] + [note]


class Screen:
    """Redraws a block of lines in place.  Every line is cut to the
    terminal's width and the block to its height, so none wraps or scrolls
    and the count of lines to go back up stays true; after a change of size
    the screen is cleared, as the terminal may have rewrapped what was drawn."""

    def __init__(self, out: TextIO, size: Callable[[], Tuple[int, int]] = terminal_size) -> None:
        self.out = out
        self.size = size
        self.drawn = 0
        self.shown: Optional[Tuple[int, int]] = None

    def width(self) -> int:
        """The columns a line may use (one fewer than the terminal's)."""
        return max(self.size()[0], 20)

    def draw(self, lines: List[str]) -> None:
        width = self.width()
        rows = self.size()[1]
        lines = fit(lines, rows)
        if self.drawn and (width, rows) != self.shown:
            text = CLEAR_SCREEN
        elif self.drawn:
            text = UP % self.drawn
        else:
            text = ""
        # The last column stays free: some terminals wrap on reaching it.
        text += "".join(CLEAR_LINE + printable(line)[:width - 1] + "\n" for line in lines)
        self.out.write(text + CLEAR_BELOW)
        self.out.flush()
        self.drawn = len(lines)
        self.shown = (width, rows)
