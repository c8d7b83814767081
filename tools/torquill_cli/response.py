"""Figures of a step response: rise time, overshoot, steady-state error."""

from __future__ import annotations

from typing import List, NamedTuple, Optional, Sequence, Tuple

# Samples are (seconds since the step command, measured speed).
Sample = Tuple[float, float]

# The share of the step's end in which the speed counts as settled.
SETTLED_SHARE = 0.2


class Figures(NamedTuple):
    start: float  # measured speed before the step
    final: float  # mean measured speed over the settled end of the step
    commanded: float  # commanded speed after the step, counts per second
    rise_time: Optional[float]  # 10 % to 90 % of the change; None if not reached
    overshoot: float  # peak beyond the final speed, % of the change
    steady_state_error: float  # commanded minus final, counts per second


def settled_mean(samples: Sequence[Sample], duration: float) -> float:
    tail = [speed for when, speed in samples if when >= duration * (1.0 - SETTLED_SHARE)]
    if not tail:
        tail = [samples[-1][1]]
    return sum(tail) / len(tail)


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
    final = settled_mean(samples, duration)
    change = final - start
    rise: Optional[float] = None
    overshoot = 0.0
    if change:
        rising = change > 0
        t10 = _crossing(samples, start + 0.1 * change, rising)
        t90 = _crossing(samples, start + 0.9 * change, rising)
        if t10 is not None and t90 is not None:
            rise = t90 - t10
        peak = max(speed for _, speed in samples) if rising else min(speed for _, speed in samples)
        overshoot = max(0.0, (peak - final) / change * 100.0)
    return Figures(start, final, commanded, rise, overshoot, commanded - final)


def describe(result: Figures) -> List[str]:
    rise = ("%.3f s (10-90 %%)" % result.rise_time if result.rise_time is not None
            else "not measured: the speed did not change or never reached 90 %")
    error_share = (" (%.1f %% of commanded)" % (abs(result.steady_state_error) / abs(result.commanded) * 100)
                   if result.commanded else "")
    return [
        "speed before     %.0f counts/s" % result.start,
        "commanded        %.0f counts/s" % result.commanded,
        "final speed      %.0f counts/s (mean of the last %d %% of the step)"
        % (result.final, SETTLED_SHARE * 100),
        "rise time        " + rise,
        "overshoot        %.1f %%" % result.overshoot,
        "steady-state     %.0f counts/s%s" % (result.steady_state_error, error_share),
    ]
