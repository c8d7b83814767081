"""Strip charts for the live views: each quantity over its latest samples,
drawn with the terminal's own block characters under a labelled scale, in
as many rows as the screen has left (one row each on a small terminal,
none when even that does not fit)."""

from __future__ import annotations

import collections
import time
from typing import Deque, Dict, List, Optional, Sequence, TextIO, Tuple

from .screen import Screen, wrap
from .terminal_text import printable

# Eighths of a cell, bottom up; a terminal that cannot show them gets ASCII.
BLOCKS = " ▁▂▃▄▅▆▇█"
ASCII_BLOCKS = " ..::||##"
AXIS, ASCII_AXIS = "┤", "|"
KEPT = 512  # samples kept per quantity: more than any terminal is wide
TALLEST = 8  # rows of one chart at most
LEAST_ROWS = 3  # fewer would show little more than a row of cells
LEAST_WIDTH = 12  # columns of plot, at least, for a chart to be worth drawing


def glyphs_for(out: TextIO) -> Tuple[str, str]:
    """The block characters and axis ``out`` can encode."""
    try:
        (BLOCKS + AXIS).encode(getattr(out, "encoding", None) or "ascii")
        return BLOCKS, AXIS
    except (UnicodeEncodeError, LookupError):
        return ASCII_BLOCKS, ASCII_AXIS


class Charts:
    """The latest samples of some quantities, each with its time."""

    def __init__(self, names: Sequence[str], out: Optional[TextIO] = None) -> None:
        self.names = list(names)  # in order of importance: the first are kept when room is short
        self.samples: Dict[str, Deque[Tuple[float, int]]] = {
            name: collections.deque(maxlen=KEPT) for name in names}
        self.blocks, self.axis = glyphs_for(out) if out is not None else (BLOCKS, AXIS)

    def add(self, name: str, when: float, value: int) -> None:
        self.samples[name].append((when, value))

    def clear(self) -> None:
        for samples in self.samples.values():
            samples.clear()

    def lines(self, columns: int, rows: int) -> List[str]:
        """The charts for ``rows`` rows of a terminal ``columns`` wide: each
        a title and up to TALLEST rows, or one row each when fewer fit, the
        least important left out when not even that does."""
        shown = [name for name in self.names if self.samples[name]]
        if not shown or rows < 1:
            return []
        # As many as get a title and three rows each, the most important first;
        # else a row each.
        tall = next((count for count in range(len(shown), 0, -1) if rows // count - 1 >= LEAST_ROWS), 0)
        if tall:
            height = min(TALLEST, rows // tall - 1)
            # One width of label for all, so that their axes line up.
            label_width = max(self._label_width(name) for name in shown[:tall])
            drawn = [self._chart(name, columns, height, label_width) for name in shown[:tall]]
            return [line for chart in drawn for line in chart]
        return [line for name in shown[:rows] for line in self._row(name, columns)]

    def _window(self, name: str, width: int) -> Tuple[List[int], float]:
        samples = list(self.samples[name])[-width:]
        return [value for _, value in samples], samples[-1][0] - samples[0][0]

    def _scale(self, values: List[int]) -> Tuple[int, int]:
        low, high = min(values), max(values)
        if low == high:
            low, high = low - 1, high + 1
        return low, high

    def _label_width(self, name: str) -> int:
        """Wide enough for the scale of any window of the kept samples."""
        values = [v for _, v in self.samples[name]]
        return max(len(str(min(values) - 1)), len(str(max(values) + 1)))

    def _chart(self, name: str, columns: int, height: int, label_width: int) -> List[str]:
        width = columns - label_width - 2
        if width < LEAST_WIDTH:
            return self._row(name, columns)
        values, span = self._window(name, width)
        low, high = self._scale(values)
        levels = [round((v - low) * height * 8 / (high - low)) for v in values]
        lines = ["%s, last %.1f s" % (name, span)]
        for row in range(height - 1, -1, -1):
            label = str(high) if row == height - 1 else str(low) if row == 0 else ""
            least = 1 if row == 0 else 0  # the lowest sample still shows, as a sliver
            cells = "".join(self.blocks[max(least, min(8, level - row * 8))] for level in levels)
            lines.append("%*s %s%s" % (label_width, label, self.axis, cells))
        return lines

    def _row(self, name: str, columns: int) -> List[str]:
        """One row: the name, the scale, and a cell per sample."""
        values = [v for _, v in self.samples[name]]
        low, high = self._scale(values)
        head = "%s %d..%d " % (name, low, high)
        width = columns - len(head) - 1
        if width < 4:
            return []
        values = values[-width:]
        low, high = self._scale(values)
        head = "%s %d..%d " % (name, low, high)
        values = values[-(columns - len(head) - 1):]
        return [head + "".join(self.blocks[1 + round((v - low) * 7 / (high - low))] for v in values)]


def below(lines: List[str], charts: Charts, size: Tuple[int, int]) -> List[str]:
    """``lines`` with the charts under them in the rows a screen of ``size``
    (columns, rows) has left, counting the rows the screen wraps the lines
    into: one row stays free, as the screen keeps it."""
    columns, rows = size
    taken = sum(len(wrap(printable(line), columns - 1)) for line in lines)
    return lines + charts.lines(columns - 1, rows - 1 - taken)


class ChannelCharts(Charts):
    """Both channels' speed, then their position, from rows of readings
    that start with the position and the speed (as monitor and drive read
    them), timed as they come."""

    def __init__(self, out: TextIO) -> None:
        super().__init__(("M1 speed", "M2 speed", "M1 position", "M2 position"), out)

    def take(self, readings: Sequence[Optional[Sequence[int]]]) -> None:
        now = time.monotonic()
        for name, values in zip(("M1", "M2"), readings):
            if values is not None:
                self.add(name + " speed", now, values[1])
                self.add(name + " position", now, values[0])

    def under(self, lines: List[str], screen: Screen) -> List[str]:
        """``lines`` and the charts that fit under them on ``screen``."""
        return below(lines, self, (screen.width(), screen.size()[1]))
