"""The ways a driver ends or loses its line: SIGKILL leaves the armed
watchdog to stop the wheels; a hung-up device is reported, the odometry
goes stale, and the driver reopens the port when the device is back,
keeping its pose."""

from __future__ import annotations

import math
import os
import signal
import time
from typing import Any

from conftest import robot, wait_for

TWO_WHEELS = robot(port="", left_wheels=["128:M1"], right_wheels=["128:M2"])


def test_sigkill_leaves_the_watchdog_to_stop_the_wheels(line_factory: Any, driver_factory: Any) -> None:
    line = line_factory()
    # Driven by TwistStamped on cmd_vel here, as use_stamped_vel asks.
    driver = driver_factory(dict(TWO_WHEELS, port=line.path, use_stamped_vel=True))
    driver.probe.drive_until(0.3, 0.0, lambda: line.commanded()[0] > 0 and line.commanded()[1] > 0, 3)
    driver.probe.drive(0.3)
    killed = time.monotonic()
    driver.process.send_signal(signal.SIGKILL)
    driver.process.wait(5)
    stopped = wait_for(lambda: line.commanded() == (0, 0) and time.monotonic(), 2, "the watchdog's stop")
    state = line.sim.state()
    assert state["watchdog_stops"] >= 1
    assert state["serial_timeout"] == 5  # nobody was left to put it back
    assert stopped - killed < 0.5 + 0.3  # the 0.5 s watchdog, from the last exchange


def test_a_vanished_device_is_reported_and_reopened_with_the_pose_kept(
        line_factory: Any, driver_factory: Any) -> None:
    line = line_factory()
    driver = driver_factory(dict(TWO_WHEELS, port=line.path))
    probe = driver.probe
    probe.drive_until(0.3, 0.0, lambda: probe.last_odom() is not None
                      and probe.last_odom().pose.pose.position.x > 0.2, 5)
    line.sim.hangup()
    os.remove(line.path)  # unplugged: the device node goes too, as /dev/ttyACM0 would
    status = wait_for(lambda: (probe.status("controller 128") is not None
                               and "device gone" in probe.status("controller 128").message
                               and probe.status("controller 128")), 3, "the diagnostics' report")
    assert status.level == status.ERROR
    wait_for(lambda: probe.status(": odometry") is not None
             and probe.status(": odometry").level == status.STALE, 2, "the odometry marked stale")
    time.sleep(0.2)  # what was published before the hang-up has arrived
    with probe.lock:
        kept = probe.odom[-1].pose.pose.position.x
        count = len(probe.odom)
    time.sleep(0.5)
    with probe.lock:
        assert len(probe.odom) == count  # no odometry while stale
    wait_for(lambda: "cannot be opened" in (probe.status("controller 128").message or ""), 3,
             "the failed reopening in the diagnostics")

    line.plug()  # the device is back, counting from 0
    line.sim.set_state(motor=1, count=-500000)  # far from where the old one stopped
    line.sim.set_state(motor=2, count=700000)
    wait_for(lambda: probe.status("controller 128").message == "connected", 6, "the reconnection")
    # The reopened port's Torquill writes to the node's trace pipe too.
    attempts = int(probe.value("controller 128", "attempts"))
    wait_for(lambda: int(probe.value("controller 128", "attempts")) > attempts, 2, "the new link's attempts")
    wait_for(lambda: probe.status(": odometry").level == status.OK, 2, "fresh odometry")
    assert line.sim.state()["serial_timeout"] == 5  # the new device's watchdog armed
    probe.drive_until(0.3, 0.0, lambda: line.commanded()[0] > 0, 3)
    probe.drive(0.0)
    wait_for(lambda: line.commanded() == (0, 0), 2, "stopped")
    x = probe.last_odom().pose.pose.position.x
    # The pose carried on from where it was, with a new baseline (no jump
    # by the new device's counts).
    assert kept - 0.05 <= x < kept + 1.0, (kept, x)
    assert probe.value(": loop", "reconnects") == "1"
    assert driver.stop() == 0, driver.log()
    assert line.commanded() == (0, 0)
    assert line.sim.state()["serial_timeout"] == 0


def test_a_closed_terminal_or_ctrl_backslash_stops_and_restores(line_factory: Any, driver_factory: Any) -> None:
    """SIGHUP and SIGQUIT end the process unless caught: caught, they stop
    the wheels and put the watchdog back as SIGINT does."""
    runs = []
    for number in (signal.SIGHUP, signal.SIGQUIT):
        line = line_factory(name="tty%d" % number)  # two lines side by side
        line.sim.set_state(serial_timeout=30)
        runs.append((number, line, driver_factory(dict(TWO_WHEELS, port=line.path))))
    for number, line, driver in runs:
        driver.probe.drive_until(0.3, 0.0, lambda: line.commanded()[0] > 0, 3)
    for number, line, driver in runs:
        assert driver.stop(number) == 0, driver.log()
        assert line.commanded() == (0, 0), signal.Signals(number).name
        assert line.sim.state()["serial_timeout"] == 30, signal.Signals(number).name


def test_a_non_finite_or_huge_twist_is_ignored(line_factory: Any, driver_factory: Any) -> None:
    """NaN must not become a full-speed reverse through the limits, nor an
    infinite wheel speed end the node; a huge finite one is only full speed."""
    line = line_factory()
    driver = driver_factory(dict(TWO_WHEELS, port=line.path, **{"linear.x.max_velocity": 0.5}))
    probe = driver.probe
    for linear, angular in ((math.nan, 0.0), (0.0, math.inf), (-math.inf, math.nan)):
        for _ in range(10):
            probe.drive(linear, angular)
            time.sleep(0.02)
            assert line.commanded() == (0, 0), (linear, angular)
    probe.drive_until(0.0, 1e308, lambda: line.commanded() == (-12700, 12700), 3)
    probe.drive_until(0.3, 0.0, lambda: line.commanded()[0] > 0, 3)  # a good one drives
    assert driver.process.poll() is None, driver.log()
    assert driver.stop() == 0, driver.log()
    assert "cmd_vel ignored: not finite" in driver.log()
