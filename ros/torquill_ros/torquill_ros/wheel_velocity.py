"""From a wheel's target speed to the controller's speed command (-127..127).

OpenLoop scales the target by max_wheel_speed (counts per second at 127).
ClosedLoop adds a PI controller on the wheel speed measured from encoder
deltas: command = target + kp * error + ki * integral(error), in counts per
second, then scaled the same way. The integral is clamped to the wheel's
whole range (no wind-up beyond it) and cleared at a zero target, so a stop
is an exact 0. The integral also averages out the command's 1/127 steps.
"""

from __future__ import annotations

import math
from typing import Optional

MAX_COMMAND = 127  # -128 has no form on the wire


class OpenLoop:
    def __init__(self, max_wheel_speed: float) -> None:
        self.max_wheel_speed = max_wheel_speed

    def scale(self, counts_per_second: float) -> int:
        # Clamped before rounding: a huge finite target overflows to
        # infinity on the way, which has no integer; NaN (infinity times a
        # zero gain) passes any clamp, so it stops the wheel.
        ratio = counts_per_second / self.max_wheel_speed * MAX_COMMAND
        if math.isnan(ratio):
            return 0
        return int(round(max(-MAX_COMMAND, min(MAX_COMMAND, ratio))))

    def command(self, target: float, measured: Optional[float], dt: float) -> int:
        return self.scale(target)

    def reset(self) -> None:
        pass


class ClosedLoop(OpenLoop):
    def __init__(self, max_wheel_speed: float, kp: float, ki: float) -> None:
        super().__init__(max_wheel_speed)
        self.kp, self.ki = kp, ki
        self.integral = 0.0

    def command(self, target: float, measured: Optional[float], dt: float) -> int:
        if target == 0:
            self.integral = 0.0
            return 0
        if measured is None:  # no speed yet (first read after a (re)connect)
            return self.scale(target + self.integral)
        error = target - measured
        self.integral += self.ki * error * dt
        self.integral = max(-self.max_wheel_speed, min(self.max_wheel_speed, self.integral))
        return self.scale(target + self.kp * error + self.integral)

    def reset(self) -> None:
        self.integral = 0.0
