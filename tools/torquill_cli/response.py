"""Figures of a step response: rise time, overshoot, steady-state error,
and whether the response had settled at all.

Speed reads are noisy, and a peak or a crossing taken from raw samples
measures the noise: rise time and overshoot come from the speed filtered by
a moving average over a window of ``filter_window()`` seconds.  A moving
average lags by half its window; that delay is taken off the filtered
samples' times, which makes it the average centred on each time.  The final
speed and the settling test use the raw samples, averaged or fitted anyway."""

from __future__ import annotations

from typing import List, NamedTuple, Optional, Sequence, Tuple

# Samples are (seconds since the step command, measured speed).
Sample = Tuple[float, float]

# The share of the step's end in which the speed counts as settled.
SETTLED_SHARE = 0.2
# Settled: a straight line fitted through that share changes by at most this
# share of the step's size (noise averages out in the fit; a rise does not).
SETTLED_BAND = 0.02
# Fewer samples than this in the settled share cannot show a trend.
SETTLED_SAMPLES = 3
# The filter's window: this share of the step, within these bounds (short
# beside any response worth a step of that length, long enough to average
# a few hundred reads on a fast line).
FILTER_SHARE = 1 / 40
FILTER_MIN_S = 0.005
FILTER_MAX_S = 0.05


def filter_window(duration: float) -> float:
    """The moving average's window, in seconds, for a step ``duration`` long."""
    return min(FILTER_MAX_S, max(FILTER_MIN_S, duration * FILTER_SHARE))


def smooth(samples: Sequence[Sample], window: float) -> List[Sample]:
    """``samples`` through a moving average over the last ``window`` seconds,
    each timed ``window / 2`` earlier than its last sample: the filter's
    delay taken off.  The first window's worth, not yet full, is left out."""
    smoothed: List[Sample] = []
    total = 0.0
    first = 0
    for last, (when, speed) in enumerate(samples):
        total += speed
        while samples[first][0] <= when - window:
            total -= samples[first][1]
            first += 1
        if when - samples[0][0] >= window:
            smoothed.append((when - window / 2, total / (last - first + 1)))
    return smoothed


class Figures(NamedTuple):
    start: float  # measured speed before the step
    final: float  # mean measured speed over the settled end of the step
    commanded: float  # commanded speed after the step, counts per second
    rise_time: Optional[float]  # 10 % to 90 % of the change; None if not reached
    overshoot: float  # peak beyond the final speed, % of the change
    steady_state_error: float  # commanded minus final, counts per second
    settled: bool  # whether the end of the step was steady enough for the figures above
    drift: float  # how much the speed changed over the settled share, counts per second
    t10: Optional[float] = None  # when the speed reached 10 % of the change
    t90: Optional[float] = None  # ... and 90 %
    window: float = 0.0  # the filter's window, seconds (0: raw samples)


def settled_share(samples: Sequence[Sample], duration: float) -> List[Sample]:
    tail = [(when, speed) for when, speed in samples if when >= duration * (1.0 - SETTLED_SHARE)]
    return tail or [samples[-1]]


def drift(tail: Sequence[Sample]) -> float:
    """The change across ``tail`` of the least-squares line through it."""
    n = len(tail)
    mean_t = sum(t for t, _ in tail) / n
    mean_v = sum(v for _, v in tail) / n
    spread = sum((t - mean_t) ** 2 for t, _ in tail)
    if not spread:
        return 0.0
    slope = sum((t - mean_t) * (v - mean_v) for t, v in tail) / spread
    return slope * (tail[-1][0] - tail[0][0])


def _crossing(samples: Sequence[Sample], level: float, rising: bool) -> Optional[float]:
    """When the speed first reaches ``level``, interpolated between samples."""
    previous: Optional[Sample] = None
    for when, speed in samples:
        if (speed >= level) if rising else (speed <= level):
            if previous is None or previous[1] == speed:
                return when
            t0, v0 = previous
            return t0 + (when - t0) * (level - v0) / (speed - v0)
        previous = (when, speed)
    return None


def figures(samples: Sequence[Sample], start: float, commanded: float, duration: float,
            before: Sequence[Sample] = (), window: Optional[float] = None) -> Figures:
    """The figures of ``samples`` (taken from the step command on) of a step
    from ``start`` towards ``commanded`` lasting ``duration`` seconds;
    ``before``: the samples just before the step command (times negative),
    which fill the filter's first window; ``window``: the filter's, by
    default ``filter_window(duration)``, 0 for the raw samples."""
    if not samples:
        raise ValueError("no samples")
    if window is None:
        window = filter_window(duration)
    shaped = [s for s in smooth(list(before) + list(samples), window) if s[0] >= 0] if window else []
    timed = shaped or list(samples)  # a step too short to filter keeps its raw samples
    if not shaped:
        window = 0.0
    tail = settled_share(samples, duration)
    final = sum(speed for _, speed in tail) / len(tail)
    change = final - start
    rise: Optional[float] = None
    t10: Optional[float] = None
    t90: Optional[float] = None
    overshoot = 0.0
    if change:
        rising = change > 0
        t10 = _crossing(timed, start + 0.1 * change, rising)
        t90 = _crossing(timed, start + 0.9 * change, rising)
        if t10 is not None and t90 is not None:
            rise = t90 - t10
        peak = max(speed for _, speed in timed) if rising else min(speed for _, speed in timed)
        overshoot = max(0.0, (peak - final) / change * 100.0)
    moved = drift(tail)
    size = max(abs(change), abs(commanded - start))
    settled = len(tail) >= SETTLED_SAMPLES and abs(moved) <= SETTLED_BAND * size
    return Figures(start, final, commanded, rise, overshoot, commanded - final, settled, moved, t10, t90,
                   window)


NOT_SETTLED = "not settled: run longer (--seconds)"


def describe(result: Figures) -> List[str]:
    lines = [
        "speed before     %.0f counts/s" % result.start,
        "commanded        %.0f counts/s" % result.commanded,
    ]
    if not result.settled:
        size = max(abs(result.final - result.start), abs(result.commanded - result.start))
        share = " (%.1f %% of the step)" % (abs(result.drift) / size * 100) if size else ""
        return lines + [
            "final speed      not settled: still changing by %.0f counts/s%s over the "
            "last %d %% of the step" % (result.drift, share, SETTLED_SHARE * 100),
            "rise time        " + NOT_SETTLED,
            "overshoot        " + NOT_SETTLED,
            "steady-state     " + NOT_SETTLED,
        ]
    rise = ("%.3f s (10-90 %%)" % result.rise_time if result.rise_time is not None
            else "not measured: the speed did not change or never reached 90 %")
    error_share = (" (%.1f %% of commanded)" % (abs(result.steady_state_error) / abs(result.commanded) * 100)
                   if result.commanded else "")
    filtered = ("%.0f ms moving average, delay %.1f ms taken off"
                % (result.window * 1000, result.window * 500) if result.window
                else "no: a step too short to filter")
    return lines + [
        "final speed      %.0f counts/s (mean of the last %d %% of the step)"
        % (result.final, SETTLED_SHARE * 100),
        "filtered         " + filtered,
        "rise time        " + rise,
        "overshoot        %.1f %%" % result.overshoot,
        "steady-state     %.0f counts/s%s" % (result.steady_state_error, error_share),
    ]
