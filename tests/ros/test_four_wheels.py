"""Two controllers on one line for a four-wheeled base, and a controller
that does not answer beside one that does."""

from __future__ import annotations

import math
import time
from typing import Any

from conftest import COUNTS_PER_METRE, ROBOT, heading_of, robot, wait_for

FOUR_WHEELS = robot(port="", left_wheels=["128:M1", "129:M1"], right_wheels=["128:M2", "129:M2"],
                    right_wheels_inverted=[True, True],
                    left_joint_names=["front_left", "rear_left"], right_joint_names=["front_right", "rear_right"])


def test_four_wheels_on_two_controllers_run_and_turn(line_factory: Any, driver_factory: Any) -> None:
    line = line_factory(addresses=(128, 129))
    driver = driver_factory(dict(FOUR_WHEELS, port=line.path))
    probe = driver.probe

    def travel(start: dict) -> tuple:
        now = {a: line.counts(a) for a in (128, 129)}
        left = sum(now[a][0] - start[a][0] for a in now) / 2 / COUNTS_PER_METRE
        right = -sum(now[a][1] - start[a][1] for a in now) / 2 / COUNTS_PER_METRE
        return left, right

    probe.drive_until(0.3, 0.0, lambda: all(line.commanded(a)[0] > 0 > line.commanded(a)[1]
                                            for a in (128, 129)), 3)
    start = {a: line.counts(a) for a in (128, 129)}
    assert probe.call("reset_odometry").success
    probe.drive_until(0.4, 0.0, lambda: probe.last_odom().pose.pose.position.x >= 0.9, 10)
    probe.drive(0.0)
    wait_for(lambda: all(line.commanded(a) == (0, 0) for a in (128, 129)), 2, "stopped")
    time.sleep(0.8)
    left, right = travel(start)
    wheels = (left + right) / 2
    x = probe.last_odom().pose.pose.position.x
    print("\nfour wheels, 1 m run: odometry %.4f m, the wheels' own travel %.4f m: error %.2f %%"
          % (x, wheels, abs(x - wheels) / wheels * 100))
    assert wheels > 0.95 and abs(x - wheels) / wheels < 0.05

    assert probe.call("reset_odometry").success
    start = {a: line.counts(a) for a in (128, 129)}
    probe.drive_until(0.0, -0.8, lambda: heading_of(probe.last_odom()) <= -math.radians(82), 10)
    probe.drive(0.0)
    wait_for(lambda: all(line.commanded(a) == (0, 0) for a in (128, 129)), 2, "stopped")
    time.sleep(0.8)
    left, right = travel(start)
    own = (right - left) / ROBOT["wheel_separation"]
    turned = heading_of(probe.last_odom())
    print("four wheels, quarter turn clockwise: odometry %.2f deg, the wheels' own %.2f deg"
          % (math.degrees(turned), math.degrees(own)))
    assert math.degrees(own) < -80 and abs(turned - own) < math.radians(5)
    with probe.lock:
        names = set(probe.joints[-1].name)
    assert names == {"front_left", "rear_left", "front_right", "rear_right"}
    assert driver.stop() == 0, driver.log()
    assert all(line.sim.state(address=a)["serial_timeout"] == 0 for a in (128, 129))


def test_a_silent_controller_is_backed_off_and_the_live_one_keeps_driving(
        line_factory: Any, driver_factory: Any) -> None:
    # 130 is named but not on the line; with 9600 baud the wire budget
    # lowers the rate, which is said in the log.
    line = line_factory(addresses=(128,))
    driver = driver_factory(dict(FOUR_WHEELS, port=line.path, left_wheels=["128:M1", "130:M1"],
                                 right_wheels=["128:M2", "130:M2"], baud=9600), wait=True)
    probe = driver.probe
    assert "does not fit the line" in driver.log()
    wait_for(lambda: probe.value(": loop", "configured rate Hz") == "12.8", 2, "the lowered rate")
    ends = time.monotonic() + 3
    while time.monotonic() < ends:
        probe.drive(0.3)
        time.sleep(0.05)
    state = line.sim.state()
    assert state["watchdog_stops"] == 0  # fed all along
    assert state["m1"]["commanded"] > 0 > state["m2"]["commanded"]
    status = probe.status("controller 130")
    assert status.level in (status.WARN, status.ERROR)
    assert "failed" in status.message and "retrying in" in status.message
    values = {kv.key: kv.value for kv in status.values}
    assert int(values["failed silent"]) >= 2
    # Backed off: far fewer attempts than cycles in those 3 s.
    assert int(values["failed silent"]) < 15
    assert probe.status(": odometry").level == status.OK  # each side still has a wheel
    # The way out stops 128's wheels and puts its watchdog back; 130's
    # wheels could not be stopped, which is said, in the status too.
    assert driver.stop() == 1, driver.log()
    assert line.commanded() == (0, 0)
    assert "could not stop rear_left (controller 130 M1): timeout after 3" in driver.log()
    assert "controller 128: wheels stopped, serial timeout put back to 0.0 s" in driver.log()


def test_open_loop_speed_and_odometry_from_wheel_speeds(line_factory: Any, driver_factory: Any) -> None:
    """velocity_mode open_loop with max_wheel_speed calibrated to the
    motors' 0.9 (11430 counts/s at 127) reaches its speed; odometry from
    the speeds (position_feedback false) follows the wheels' travel."""
    line = line_factory()
    driver = driver_factory(robot(port=line.path, left_wheels=["128:M1"], right_wheels=["128:M2"],
                                  velocity_mode="open_loop", max_wheel_speed=11430.0,
                                  position_feedback=False))
    probe = driver.probe
    start = line.counts()
    begun = time.monotonic()
    marks = {}

    def done() -> bool:
        for mark in (1.0, 2.5):
            if time.monotonic() - begun >= mark and mark not in marks:
                marks[mark] = line.counts()
        return len(marks) == 2

    probe.drive_until(0.3, 0.0, done, 5)
    probe.drive(0.0)
    wait_for(lambda: line.commanded() == (0, 0), 2, "stopped")
    time.sleep(0.8)
    target = 0.3 * COUNTS_PER_METRE
    speed = (marks[2.5][0] - marks[1.0][0]) / 1.5
    end = line.counts()
    wheels = ((end[0] - start[0]) + (end[1] - start[1])) / 2 / COUNTS_PER_METRE
    x = probe.last_odom().pose.pose.position.x
    print("\nopen loop at %.0f counts/s: steady-state error %+.2f %%; odometry from wheel speeds "
          "%.4f m against the wheels' %.4f m" % (target, (speed - target) / target * 100, x, wheels))
    # One command step is 100 counts/s: the open loop is within half a step.
    assert abs(speed - target) / target < 0.03
    assert abs(x - wheels) / wheels < 0.05
    assert driver.stop() == 0, driver.log()
