"""The step plot: nothing drawn over the samples, the 10 % and 90 % levels
and the settling band marked, a step from a moving motor said on the figure."""

import math

import pytest

from torquill_cli.plot import figure_of
from torquill_cli.response import figures

pyplot = pytest.importorskip("matplotlib.pyplot")


def response(start, final, overshoot):
    """A second-order-like step response from ``start`` to ``final``."""
    samples = []
    for i in range(400):
        t = i / 200
        shape = 1 - math.exp(-t / 0.1) * math.cos(t * overshoot * 20)
        samples.append((t, start + (final - start) * shape))
    return samples


@pytest.mark.parametrize("start, final, overshoot", [
    (0, 4000, 1.0),  # a rise with overshoot: the top left is full of data
    (0, -4000, 1.0),  # a negative step: the settled end sits low on the right
    (3000, -2000, 0.0),  # from a moving motor
])
def test_legend_and_figures_cover_no_sample(start, final, overshoot):
    samples = response(start, final, overshoot)
    result = figures(samples, start, final, 2.0)
    rows = [(-0.1, float(start), float(start), 0)] + [(t, float(final), v, 0) for t, v in samples]
    figure = figure_of(pyplot, rows, result, moving_start=start != 0, title="step")
    try:
        figure.canvas.draw()
        renderer = figure.canvas.get_renderer()
        axes = figure.axes[0]
        plotted = axes.get_window_extent(renderer)
        legend = axes.get_legend()
        (box,) = axes.texts
        for artist in (legend, box):
            assert not artist.get_window_extent(renderer).overlaps(plotted)
            assert figure.bbox.contains(*artist.get_window_extent(renderer).p1)  # not cut off
        labels = [text.get_text() for text in legend.get_texts()]
        assert labels == ["measured, raw", "measured, 50 ms average", "commanded", "10 % and 90 % of the change", "settling band, \u00b12 %"]
        assert ("started from a moving" in box.get_text()) == (start != 0)
        levels = sorted(line.get_ydata()[0] for line in axes.lines if line.get_linestyle() == "--")
        change = result.final - start
        assert levels == pytest.approx(sorted([start + 0.1 * change, start + 0.9 * change]))
    finally:
        pyplot.close(figure)
