"""The driver's pieces without ROS or a line: the velocity limits, the
closed loop's quantised steady state, and the Base's bookkeeping against a
scripted stand-in for the controller object (failed writes, back-off, a
vanished device, odometry across a missing side)."""

from __future__ import annotations

import errno
import math
import os
from typing import Any, Dict, List, Optional

import pytest

from torquill_ros.base import Base
from torquill_ros.config import AxisLimits, parse
from torquill_ros.kinematics import Odometry, SpeedLimiter
from torquill_ros.wheel_velocity import ClosedLoop, OpenLoop

NAN = float("nan")
EIO = os.strerror(errno.EIO) + " (os error 5)"


@pytest.mark.parametrize("limits, wanted, previous, expected", [
    (AxisLimits(), 5.0, 0.0, 5.0),  # no limits
    (AxisLimits(max_velocity=1.0), 5.0, 1.0, 1.0),
    (AxisLimits(max_velocity=1.0), -5.0, -1.0, -1.0),  # min_velocity defaults to -max_velocity
    (AxisLimits(max_velocity=1.0, min_velocity=-0.2), -5.0, -0.2, -0.2),
    (AxisLimits(max_acceleration=1.0), 5.0, 0.0, 0.1),  # 0.1 s
    (AxisLimits(max_acceleration=1.0), 0.0, 0.5, 0.4),  # deceleration falls back to acceleration
    (AxisLimits(max_acceleration=1.0, max_deceleration=3.0), 0.0, 0.5, 0.2),
    (AxisLimits(max_acceleration=1.0, max_acceleration_reverse=0.5), -5.0, 0.0, -0.05),
    (AxisLimits(max_acceleration=1.0, max_deceleration_reverse=2.0), 0.0, -0.5, -0.3),
])
def test_speed_limits(limits: AxisLimits, wanted: float, previous: float, expected: float) -> None:
    assert math.isclose(SpeedLimiter(limits).limit(wanted, previous, 0.1), expected, abs_tol=1e-12)


@pytest.mark.parametrize("loop, target, expected", [
    (OpenLoop(12700), math.inf, 127),
    (OpenLoop(12700), -math.inf, -127),
    (ClosedLoop(12700, kp=1.0, ki=5.0), -math.inf, -127),
    (ClosedLoop(12700, kp=0.0, ki=5.0), -math.inf, 0),  # inf times 0 is NaN: stop, never reverse
])
def test_an_infinite_target_is_clamped_never_a_crash_or_a_wrong_way(loop: OpenLoop, target: float,
                                                                    expected: int) -> None:
    assert loop.command(target, 0.0, 0.02) == expected


def test_closed_loop_reaches_a_speed_between_two_command_steps() -> None:
    """A plant of gain 0.9 and 0.2 s lag, 100 counts/s per step: the open
    loop would settle 10 % short; the PI's mean is within 1 %."""
    loop = ClosedLoop(12700, kp=1.0, ki=5.0)
    target, speed, position, measured, dt = 3950.0, 0.0, 0.0, None, 0.02
    positions = []
    for _ in range(300):
        command = loop.command(target, measured, dt)
        before = position
        for _ in range(20):
            speed += (0.9 * command * 100 - speed) * (0.001 / 0.2)
            position += speed * 0.001
        measured = (position - before) / dt
        positions.append(position)
    mean = (positions[-1] - positions[-101]) / (100 * dt)
    assert abs(mean - target) / target < 0.01
    assert loop.command(0.0, measured, dt) == 0 and loop.integral == 0.0


def test_odometry_integrates_a_circle() -> None:
    odometry = Odometry(separation=0.5, window=1)
    for _ in range(1000):  # a quarter circle of radius 1 m in 1000 steps
        angle = math.pi / 2 / 1000
        odometry.update_from_travel(angle * 0.75, angle * 1.25, 0.01)
    assert math.isclose(odometry.x, 1.0, abs_tol=1e-4) and math.isclose(odometry.y, 1.0, abs_tol=1e-4)
    assert math.isclose(odometry.heading, math.pi / 2, abs_tol=1e-9)


class FakeLink:
    """Stands in for the controller object: counts per (address, motor),
    and errors to raise per call name."""

    def __init__(self, *args: Any) -> None:
        self.counts: Dict[tuple, int] = {}
        self.speeds: Dict[tuple, int] = {}
        self.timeouts: Dict[int, int] = {}
        self.fail: Dict[str, List[str]] = {}
        self.calls: List[str] = []

    def _maybe_fail(self, name: str, address: int) -> None:
        self.calls.append("%s@%d" % (name, address))
        errors = self.fail.get("%s@%d" % (name, address)) or self.fail.get(name)
        if errors:
            raise RuntimeError(errors.pop(0))

    def read_serial_timeout(self, address: int) -> int:
        self._maybe_fail("read_serial_timeout", address)
        return self.timeouts.get(address, 0)

    def set_serial_timeout(self, value: int, address: int) -> bool:
        self._maybe_fail("set_serial_timeout", address)
        self.timeouts[address] = value
        return True

    def read_encoder(self, motor: Any, address: int) -> int:
        self._maybe_fail("read_encoder", address)
        return self.counts.get((address, int(motor)), 0)

    def set_speed(self, motor: Any, speed: int, address: int) -> bool:
        self._maybe_fail("set_speed", address)
        self.speeds[(address, int(motor))] = speed
        return True


class Clock:
    def __init__(self) -> None:
        self.now = 100.0

    def __call__(self) -> float:
        return self.now


def make_base(**changes: Any) -> tuple:
    values = {"port": "/dev/fake", "left_wheels": ["128:M1", "129:M1"], "right_wheels": ["128:M2", "129:M2"],
              "wheel_radius": 0.05, "wheel_separation": 0.3, "counts_per_revolution": 1000,
              "max_wheel_speed": 12700.0, "velocity_mode": "open_loop"}
    values.update(changes)
    links: List[FakeLink] = []

    def opener(*args: Any) -> FakeLink:
        if links and links[-1].fail.get("open"):
            raise RuntimeError("couldn't make a new connection\n\nCaused by:\n    1: No such file or directory")
        links.append(FakeLink())
        return links[-1]

    clock = Clock()
    return Base(parse(values), opener=opener, clock=clock), links, clock


def test_a_failed_write_is_reported_and_not_taken_as_done() -> None:
    base, links, clock = make_base()
    base.cycle({"left": 1270.0, "right": 1270.0})
    link = links[-1]
    assert link.speeds[(128, 1)] == 13 and link.timeouts == {128: 5, 129: 5}
    link.fail["set_speed@129"] = ["timeout after 3"]
    base.cycle({"left": 2540.0, "right": 2540.0})
    front, rear = base.controllers
    assert front.connected and not rear.connected
    assert rear.write_failures == 1
    assert rear.last_failed_write == "set_speed(M1, 25): timeout after 3"
    assert rear.state == "commanding left_wheel_1_joint failed: timeout after 3 (retrying in 0.1 s)"
    assert [w.last_command for w in rear.wheels] == [13, 13]  # the acknowledged one, not 25
    assert rear.counters.snapshot()["failed silent"] == "1"


def test_a_failing_controller_is_backed_off_on_its_own() -> None:
    base, links, clock = make_base()
    base.cycle({"left": 0.0, "right": 0.0})
    link = links[-1]
    link.fail["read_encoder@129"] = ["Operation timed out"] * 100
    attempts = []
    for _ in range(150):  # 3 s at 50 Hz
        before = link.calls.count("read_encoder@129")
        base.cycle({"left": 0.0, "right": 0.0})
        attempts.append(link.calls.count("read_encoder@129") - before)
        clock.now += 0.02
    assert 4 <= sum(attempts) <= 8  # 0.1, 0.2, 0.4, 0.8, 1.6 s, then every 2 s
    assert link.calls.count("set_speed@128") >= 2 * 150  # the live one every cycle


def test_a_vanished_device_is_reopened_with_a_new_baseline_and_the_pose_kept() -> None:
    base, links, clock = make_base()
    base.cycle({"left": 0.0, "right": 0.0})
    assert base.travel() == (0.0, 0.0, 0.0)  # the first baseline
    link = links[-1]
    for key in ((128, 1), (128, 2), (129, 1), (129, 2)):
        link.counts[key] = 1000  # one revolution
    clock.now += 0.02
    base.cycle({"left": 0.0, "right": 0.0})
    left, right, dt = base.travel()
    assert math.isclose(left, 2 * math.pi * 0.05) and math.isclose(right, left) and math.isclose(dt, 0.02)

    link.fail["read_encoder@128"] = [EIO]
    link.fail["open"] = ["gone"]
    base.cycle({"left": 0.0, "right": 0.0})
    assert base.link is None and "device gone" in base.controllers[0].state
    assert base.travel() is None  # stale
    clock.now += 0.3
    base.cycle({"left": 0.0, "right": 0.0})  # the reopening fails
    assert "the port cannot be opened: No such file or directory" in base.controllers[1].state
    link.fail["open"] = []
    clock.now += 1.0
    base.cycle({"left": 0.0, "right": 0.0})
    fresh = links[-1]
    assert fresh is not link and base.reconnects == 1 and fresh.timeouts == {128: 5, 129: 5}
    for key in ((128, 1), (128, 2), (129, 1), (129, 2)):
        fresh.counts[key] = -77777  # the device counts afresh from elsewhere
    clock.now += 0.02
    base.cycle({"left": 0.0, "right": 0.0})
    assert base.travel() == (0.0, 0.0, 0.0)  # a new baseline, no jump


def test_a_side_that_misses_a_cycle_keeps_its_travel_for_the_next() -> None:
    base, links, clock = make_base(left_wheels=["128:M1"], right_wheels=["129:M1"])
    base.cycle({"left": 0.0, "right": 0.0})
    base.travel()
    link = links[-1]
    link.fail["read_encoder@129"] = ["crc mismatch during reading"]
    link.counts[(128, 1)] = 100
    link.counts[(129, 1)] = 100
    clock.now += 0.02
    base.cycle({"left": 0.0, "right": 0.0})
    assert base.travel() is None
    clock.now += 0.2  # past its back-off
    link.counts[(128, 1)] = 200
    link.counts[(129, 1)] = 200
    base.cycle({"left": 0.0, "right": 0.0})
    left, right, dt = base.travel()
    assert math.isclose(left, right) and math.isclose(left, 0.2 * 2 * math.pi * 0.05)


def test_the_way_out_stops_every_wheel_and_puts_each_watchdog_back() -> None:
    base, links, clock = make_base()
    base.cycle({"left": 2540.0, "right": -2540.0})
    link = links[-1]
    link.timeouts = {128: 5, 129: 5}
    base.controllers[0].watchdog_found = 30
    base.controllers[1].watchdog_found = 0
    link.fail["set_speed@129"] = ["timeout after 3"]  # one stop fails: the rest still happen
    report = base.stop()
    assert link.speeds[(128, 1)] == 0 and link.speeds[(128, 2)] == 0 and link.speeds[(129, 2)] == 0
    assert link.timeouts == {128: 30, 129: 0}
    assert report.problems == ["could not stop left_wheel_1_joint (controller 129 M1): timeout after 3"]
    assert report.restored == {128: 30, 129: 0}


def test_a_watchdog_setting_whose_acknowledgement_was_lost_is_still_put_back() -> None:
    """The controller may have taken a write whose every reply was lost:
    once a watchdog was sent, the way out puts the setting back, whether or
    not it was acknowledged, and after a reopened port too."""
    base, links, clock = make_base(left_wheels=["128:M1"], right_wheels=["128:M2"])
    assert base.open()
    link = links[-1]
    link.timeouts = {128: 30}

    def taken_but_unanswered(value: int, address: int) -> bool:
        link.timeouts[address] = value
        raise RuntimeError("timeout after 3")

    link.set_serial_timeout = taken_but_unanswered  # type: ignore[method-assign]
    base.cycle({"left": 0.0, "right": 0.0})
    assert link.timeouts == {128: 5} and not base.controllers[0].armed
    del link.set_serial_timeout
    report = base.stop()
    assert link.timeouts == {128: 30} and report.restored == {128: 30}, report.problems

    clock.now += 0.2  # past the failed arming's back-off
    base.cycle({"left": 0.0, "right": 0.0})  # armed again; then the port is lost and reopened
    assert link.timeouts == {128: 5}
    base.close()
    assert base.open()
    links[-1].timeouts = {128: 5}  # the controller kept its setting; not armed again yet
    assert base.stop().restored == {128: 30} and links[-1].timeouts == {128: 30}
