"""The step response drawn with matplotlib (the optional extra ``plot``)."""

from __future__ import annotations

from typing import Any, Optional, Sequence, Tuple

from .link import CliError
from .response import Figures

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


def draw(path: str, rows: Sequence[Tuple[float, Optional[float], float]], result: Figures,
         title: str) -> None:
    """Save commanded and measured speed over time to ``path`` (PNG, or
    what its suffix names)."""
    pyplot = load_pyplot()
    figure, axes = pyplot.subplots(figsize=(8, 4.5), dpi=100)
    times = [t for t, _, _ in rows]
    axes.plot(times, [m for _, _, m in rows], color="tab:blue", linewidth=1.2, label="measured")
    commanded = [(t, c) for t, c, _ in rows if c is not None]
    if commanded:
        axes.step([t for t, _ in commanded], [c for _, c in commanded], where="post",
                  color="tab:orange", linewidth=1.5, label="commanded")
    axes.axvline(0.0, color="grey", linewidth=0.6, linestyle=":")
    lines = ["rise time %s" % ("%.3f s" % result.rise_time if result.rise_time is not None else "n/a"),
             "overshoot %.1f %%" % result.overshoot,
             "steady-state error %.0f counts/s" % result.steady_state_error]
    axes.text(0.98, 0.04, "\n".join(lines), transform=axes.transAxes, ha="right", va="bottom",
              fontsize=9, bbox={"boxstyle": "round", "facecolor": "white", "alpha": 0.85})
    axes.set_xlabel("time since the step command (s)")
    axes.set_ylabel("speed (counts/s)")
    axes.set_title(title)
    axes.grid(True, alpha=0.3)
    axes.legend(loc="upper left")
    figure.tight_layout()
    try:
        figure.savefig(path)
    except (OSError, ValueError) as error:
        raise CliError("cannot write the plot %s: %s" % (path, error)) from None
    finally:
        pyplot.close(figure)
