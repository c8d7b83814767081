"""The step response drawn with matplotlib (the optional extra ``plot``)."""

from __future__ import annotations

import os
from typing import Any, Optional, Sequence, Tuple

from .link import CliError
from .response import SETTLED_BAND, Figures, smooth

INSTALL_HINT = "pip install 'torquill_python[plot]' (or pip install matplotlib)"


def load_pyplot() -> Any:
    """matplotlib's pyplot on a backend that needs no display."""
    try:
        import matplotlib
    except ImportError:
        raise CliError("--plot needs matplotlib, which is not installed: " + INSTALL_HINT) from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot

    return pyplot


def plot_format_of(path: str) -> str:
    """The format a plot is written in: the one its suffix names, PNG
    without a suffix (the file name is kept as given); a CliError for a
    suffix matplotlib cannot write, or without matplotlib."""
    load_pyplot()
    from matplotlib.backend_bases import FigureCanvasBase

    suffix = os.path.splitext(path)[1][1:].lower()
    if not suffix:
        return "png"
    known = FigureCanvasBase.get_supported_filetypes()
    if suffix not in known:
        raise CliError("--plot %s: matplotlib cannot write .%s files; give a name ending in "
                       "%s" % (path, suffix, ", ".join("." + s for s in sorted(known))))
    return suffix


# The axes take the left of the figure; the legend and the figures sit to
# their right, where they cannot cover a sample however the response runs.
AXES_RIGHT = 0.68


def figure_of(pyplot: Any, rows: Sequence[Tuple[float, Optional[float], float, int]],
              result: Figures, moving_start: bool, title: str) -> Any:
    """The figure of commanded and measured speed over time, with the 10 %
    and 90 % levels of the change, the settling band and the figures: the
    raw samples faint, the filtered speed the figures come from over them."""
    figure, axes = pyplot.subplots(figsize=(8, 4.5), dpi=100)
    figure.subplots_adjust(left=0.1, right=AXES_RIGHT, top=0.9, bottom=0.12)
    times = [row[0] for row in rows]
    if result.window:
        axes.plot(times, [row[2] for row in rows], color="tab:blue", linewidth=0.5, alpha=0.25,
                  label="measured, raw")
        filtered = smooth([(row[0], row[2]) for row in rows], result.window)
        axes.plot([t for t, _ in filtered], [v for _, v in filtered], color="tab:blue", linewidth=1.4,
                  label="measured, %.0f ms average" % (result.window * 1000))
    else:
        axes.plot(times, [row[2] for row in rows], color="tab:blue", linewidth=1.2, label="measured")
    commanded = [(row[0], row[1]) for row in rows if row[1] is not None]
    if commanded:
        axes.step([t for t, _ in commanded], [c for _, c in commanded], where="post",
                  color="tab:orange", linewidth=1.5, label="commanded")
    axes.axvline(0.0, color="grey", linewidth=0.6, linestyle=":")
    change = result.final - result.start
    if change:
        for share in (0.1, 0.9):
            axes.axhline(result.start + share * change, color="tab:green", linewidth=0.8,
                         linestyle="--", label="10 % and 90 % of the change" if share == 0.1 else None)
        marks = [t for t in (result.t10, result.t90) if t is not None]
        axes.plot(marks, [result.start + share * change for share, t in ((0.1, result.t10), (0.9, result.t90))
                          if t is not None], "o", color="tab:green", markersize=4)
    if result.settled and change:
        band = SETTLED_BAND * abs(change)
        axes.axhspan(result.final - band, result.final + band, color="tab:purple", alpha=0.15,
                     label="settling band, \u00b1%g %%" % (SETTLED_BAND * 100))
    if result.settled:
        lines = ["rise time %s" % ("%.3f s" % result.rise_time if result.rise_time is not None else "n/a"),
                 "overshoot %.1f %%" % result.overshoot,
                 "steady-state error\n  %.0f counts/s" % result.steady_state_error]
    else:
        lines = ["not settled: run longer"]
    if moving_start:
        lines.append("started from a moving\nmotor (%.0f counts/s)" % result.start)
    axes.legend(loc="upper left", bbox_to_anchor=(1.03, 1.0), borderaxespad=0.0, fontsize=9)
    axes.text(1.03, 0.0, "\n".join(lines), transform=axes.transAxes, ha="left", va="bottom",
              fontsize=9, bbox={"boxstyle": "round", "facecolor": "white", "alpha": 0.85})
    axes.set_xlabel("time since the step command (s)")
    axes.set_ylabel("speed (counts/s)")
    axes.set_title(title)
    axes.grid(True, alpha=0.3)
    return figure


def draw(path: str, file_format: str, rows: Sequence[Tuple[float, Optional[float], float, int]],
         result: Figures, moving_start: bool, title: str) -> None:
    """Save the figure of the step to exactly ``path``."""
    pyplot = load_pyplot()
    figure = figure_of(pyplot, rows, result, moving_start, title)
    try:
        figure.savefig(path, format=file_format)
    except (OSError, ValueError) as error:
        raise CliError("cannot write the plot %s: %s" % (path, error)) from None
    finally:
        pyplot.close(figure)
