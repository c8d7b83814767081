"""Figures of a step response: rise time, overshoot, steady-state error,
and whether the response had settled at all."""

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


def figures(samples: Sequence[Sample], start: float, commanded: float, duration: float) -> Figures:
    """The figures of ``samples`` (taken from the step command on) of a step
    from ``start`` towards ``commanded`` lasting ``duration`` seconds."""
    if not samples:
        raise ValueError("no samples")
    tail = settled_share(samples, duration)
    final = sum(speed for _, speed in tail) / len(tail)
    change = final - start
    rise: Optional[float] = None
    t10: Optional[float] = None
    t90: Optional[float] = None
    overshoot = 0.0
    if change:
        rising = change > 0
        t10 = _crossing(samples, start + 0.1 * change, rising)
        t90 = _crossing(samples, start + 0.9 * change, rising)
        if t10 is not None and t90 is not None:
            rise = t90 - t10
        peak = max(speed for _, speed in samples) if rising else min(speed for _, speed in samples)
        overshoot = max(0.0, (peak - final) / change * 100.0)
    moved = drift(tail)
    size = max(abs(change), abs(commanded - start))
    settled = len(tail) >= SETTLED_SAMPLES and abs(moved) <= SETTLED_BAND * size
    return Figures(start, final, commanded, rise, overshoot, commanded - final, settled, moved, t10, t90)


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
    return lines + [
        "final speed      %.0f counts/s (mean of the last %d %% of the step)"
        % (result.final, SETTLED_SHARE * 100),
        "rise time        " + rise,
        "overshoot        %.1f %%" % result.overshoot,
        "steady-state     %.0f counts/s%s" % (result.steady_state_error, error_share),
    ]
