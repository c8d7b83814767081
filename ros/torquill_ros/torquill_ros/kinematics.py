"""Differential-drive kinematics: the body's velocity limits, wheel speeds
from a body twist, and a pose integrated from wheel travel."""

from __future__ import annotations

import math
from collections import deque
from typing import Deque, Tuple

from .config import AxisLimits


def _set(value: float) -> bool:
    return not math.isnan(value)


class SpeedLimiter:
    """Velocity and acceleration limits on one axis (NaN: no limit)."""

    def __init__(self, limits: AxisLimits) -> None:
        self.limits = limits

    def limit(self, wanted: float, previous: float, dt: float) -> float:
        lim = self.limits
        high = lim.max_velocity if _set(lim.max_velocity) else math.inf
        low = lim.min_velocity if _set(lim.min_velocity) else (-high if _set(lim.max_velocity) else -math.inf)
        value = min(high, max(low, wanted))
        accel = lim.max_acceleration
        decel = lim.max_deceleration if _set(lim.max_deceleration) else accel
        accel_reverse = lim.max_acceleration_reverse if _set(lim.max_acceleration_reverse) else accel
        decel_reverse = lim.max_deceleration_reverse if _set(lim.max_deceleration_reverse) else decel
        change = value - previous
        if previous > 0 or (previous == 0 and change > 0):
            bound = accel if change > 0 else decel
        else:
            bound = accel_reverse if change < 0 else decel_reverse
        if _set(bound) and dt > 0:
            step = bound * dt
            change = max(-step, min(step, change))
        return previous + change


def wheel_speeds(linear: float, angular: float, separation: float,
                 left_radius: float, right_radius: float) -> Tuple[float, float]:
    """Left and right wheel speeds in rad/s for a body twist (m/s, rad/s)."""
    left = (linear - angular * separation / 2.0) / left_radius
    right = (linear + angular * separation / 2.0) / right_radius
    return left, right


class Odometry:
    """A planar pose from each cycle's wheel travel, and the body's twist
    averaged over the last few cycles."""

    def __init__(self, separation: float, window: int) -> None:
        self.separation = separation
        self.x = self.y = self.heading = 0.0
        self.linear = self.angular = 0.0
        self._window: Deque[Tuple[float, float, float]] = deque(maxlen=window)

    def reset(self) -> None:
        self.x = self.y = self.heading = 0.0
        self.linear = self.angular = 0.0
        self._window.clear()

    def update_from_travel(self, left: float, right: float, dt: float) -> None:
        """Advance by the wheels' travel (m) over `dt` seconds."""
        distance = (left + right) / 2.0
        turn = (right - left) / self.separation
        self._integrate(distance, turn)
        self._window.append((distance, turn, dt))
        total = sum(item[2] for item in self._window)
        if total > 0:
            self.linear = sum(item[0] for item in self._window) / total
            self.angular = sum(item[1] for item in self._window) / total

    def update_from_velocity(self, linear: float, angular: float, dt: float) -> None:
        """Advance by a body twist held for `dt` seconds."""
        self._integrate(linear * dt, angular * dt)
        self.linear, self.angular = linear, angular

    def _integrate(self, distance: float, turn: float) -> None:
        # Second-order (midpoint) integration: exact for a straight line and
        # close for the small turns of one cycle.
        middle = self.heading + turn / 2.0
        self.x += distance * math.cos(middle)
        self.y += distance * math.sin(middle)
        self.heading = math.atan2(math.sin(self.heading + turn), math.cos(self.heading + turn))

    def quaternion(self) -> Tuple[float, float, float, float]:
        """(x, y, z, w) of the heading about z."""
        return 0.0, 0.0, math.sin(self.heading / 2.0), math.cos(self.heading / 2.0)
