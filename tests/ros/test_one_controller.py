"""One controller, two wheels (the right one mounted mirrored, so inverted):
direction, a 1 m run and a quarter turn against the simulated wheels'
own travel, the closed loop's steady state, the command time-out, the
latched stop, the figures, and the way out."""

from __future__ import annotations

import math
import signal
import statistics
import time
from typing import Any, Iterator

import pytest

from conftest import COUNTS_PER_METRE, ROBOT, Driver, Line, heading_of, robot, wait_for

TWO_WHEELS = robot(port="", left_wheels=["128:M1"], right_wheels=["128:M2"],
                   right_wheels_inverted=[True], left_joint_names=["left_wheel"],
                   right_joint_names=["right_wheel"])
WATCHDOG_FOUND = 30  # the simulated controller's setting before the driver: 3.0 s


@pytest.fixture
def drive_one(line_factory: Any, driver_factory: Any) -> Iterator[tuple]:
    line: Line = line_factory()
    line.sim.set_state(serial_timeout=WATCHDOG_FOUND)
    driver: Driver = driver_factory(dict(TWO_WHEELS, port=line.path))
    yield line, driver


def travel_m(line: Line, start: tuple) -> tuple:
    """The simulated wheels' travel in metres since `start`, the right
    wheel's counted backwards as it is mounted."""
    m1, m2 = line.counts()
    return (m1 - start[0]) / COUNTS_PER_METRE, -(m2 - start[1]) / COUNTS_PER_METRE


def test_drives_runs_turns_and_stops_as_the_wheels_moved(drive_one: tuple) -> None:
    line, driver = drive_one
    probe = driver.probe
    wait_for(lambda: line.sim.state()["serial_timeout"] == 5, 2, "the watchdog armed at 0.5 s")

    # Forward: the left wheel's motor forward, the inverted right one backward.
    probe.drive_until(0.3, 0.0, lambda: line.commanded()[0] > 0, 3)
    m1, m2 = line.commanded()
    assert m1 > 0 and m2 < 0, (m1, m2)
    probe.drive(0.0)
    wait_for(lambda: line.commanded() == (0, 0), 2, "stopped")
    time.sleep(0.6)  # the motors' lag runs out

    # A 1 m straight run at 0.3 m/s, with the closed loop's steady state
    # taken from the simulator's counts between 1.5 s and 3 s. The command
    # ends a little short of 1 m, as the motors' lag carries the base on.
    assert probe.call("reset_odometry").success
    start = line.counts()
    begun = time.monotonic()
    samples = {}

    def done() -> bool:
        elapsed = time.monotonic() - begun
        for mark in (1.5, 3.0):
            if elapsed >= mark and mark not in samples:
                samples[mark] = line.counts()
        odom = probe.last_odom()
        return odom is not None and odom.pose.pose.position.x >= 0.93 and time.monotonic() - begun > 3.0

    probe.drive_until(0.3, 0.0, done, 10)
    probe.drive(0.0)
    wait_for(lambda: line.commanded() == (0, 0), 2, "stopped after the run")
    time.sleep(0.8)
    left, right = travel_m(line, start)
    wheels = (left + right) / 2
    odom = probe.last_odom()
    x = odom.pose.pose.position.x
    run_error = abs(x - wheels) / wheels
    target_cps = 0.3 * COUNTS_PER_METRE
    window = samples[3.0][0] - samples[1.5][0], -(samples[3.0][1] - samples[1.5][1])
    steady = [(w / 1.5 - target_cps) / target_cps for w in window]
    print("\n1 m run: odometry %.4f m, the wheels' own travel %.4f m (left %.4f, right %.4f): error %.2f %%"
          % (x, wheels, left, right, run_error * 100))
    print("closed loop at %.0f counts/s: steady-state error left %+.2f %%, right %+.2f %%"
          % (target_cps, steady[0] * 100, steady[1] * 100))
    assert wheels > 0.95
    assert run_error < 0.05
    assert max(abs(e) for e in steady) < 0.03
    assert abs(heading_of(odom)) < math.radians(3)

    # A quarter turn on the spot, anticlockwise.
    assert probe.call("reset_odometry").success
    wait_for(lambda: abs(probe.last_odom().pose.pose.position.x) < 0.01, 2, "the odometry reset")
    start = line.counts()
    probe.drive_until(0.0, 0.8, lambda: heading_of(probe.last_odom()) >= math.radians(82), 10)
    probe.drive(0.0)
    wait_for(lambda: line.commanded() == (0, 0), 2, "stopped after the turn")
    time.sleep(0.8)
    left, right = travel_m(line, start)
    wheels_turn = (right - left) / ROBOT["wheel_separation"]
    turned = heading_of(probe.last_odom())
    print("quarter turn: odometry %.2f deg, the wheels' own %.2f deg: error %.2f deg"
          % (math.degrees(turned), math.degrees(wheels_turn), math.degrees(abs(turned - wheels_turn))))
    assert math.degrees(wheels_turn) > 80
    assert abs(turned - wheels_turn) < math.radians(5)

    # No cmd_vel for cmd_vel_timeout (0.5 s): the wheels are commanded 0.
    probe.drive(0.2)
    wait_for(lambda: line.commanded()[0] > 0, 2, "driving")
    last = time.monotonic()
    stopped_at = wait_for(lambda: line.commanded() == (0, 0) and time.monotonic(), 3, "the time-out stop")
    assert 0.4 < stopped_at - last < 1.0, stopped_at - last

    # The latched stop: cmd_vel is ignored until ~/resume.
    probe.drive(0.2)
    wait_for(lambda: line.commanded()[0] > 0, 2, "driving")
    assert probe.call("stop").success
    wait_for(lambda: line.commanded() == (0, 0), 1, "the latched stop")
    for _ in range(10):
        probe.drive(0.2)
        time.sleep(0.05)
    assert line.commanded() == (0, 0)
    wait_for(lambda: probe.status(": loop") is not None and "latched" in probe.status(": loop").message, 2,
             "the latch in the diagnostics")
    assert probe.call("resume").success
    probe.drive_until(0.2, 0.0, lambda: line.commanded()[0] > 0, 2)

    # SIGINT: every wheel commanded 0 and the watchdog put back.
    probe.drive(0.2)
    assert driver.stop(signal.SIGINT) == 0, driver.log()
    assert line.commanded() == (0, 0)
    assert line.sim.state()["serial_timeout"] == WATCHDOG_FOUND
    assert "serial timeout put back to 3.0 s" in driver.log()


def test_figures_loop_rate_and_cmd_vel_latency(line_factory: Any, driver_factory: Any) -> None:
    """Printed, not asserted: the loop's rate, and from publishing a
    cmd_vel to the simulator receiving the set_speed that carries it (open
    loop, so that the command's value tells which cycle carried it)."""
    line = line_factory()
    line.sim.set_state(serial_timeout=WATCHDOG_FOUND)
    driver = driver_factory(dict(TWO_WHEELS, port=line.path, velocity_mode="open_loop"))
    probe = driver.probe
    latencies = []
    speeds = (0.1, 0.2)
    for i in range(40):
        line.sim.clear()
        wanted = speeds[i % 2]
        magnitude = round(wanted * COUNTS_PER_METRE / ROBOT["max_wheel_speed"] * 127)
        time.sleep(0.03 + (i % 7) * 0.003)  # spread the publishing across the cycle
        sent = probe.drive(wanted)
        # The first set_speed(M1) after sending with the new speed's magnitude.

        def arrived() -> Any:
            for exchange in line.sim.exchanges():
                if exchange["command"] == 0 and exchange["time"] > sent and \
                        exchange["request_values"][0] == magnitude:
                    return exchange["time"]
            return None
        latencies.append(wait_for(arrived, 2, "the new speed on the wire") - sent)
        time.sleep(0.15)
    with probe.lock:
        times = list(probe.joint_times)
    recent = [t for t in times if t > times[-1] - 3]
    rate = (len(recent) - 1) / (recent[-1] - recent[0])
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(math.ceil(0.99 * len(latencies))) - 1)]
    print("\nloop rate: %.1f Hz of joint_states (configured %g Hz); the driver's own count: %s Hz"
          % (rate, ROBOT["rate"], probe.value(": loop", "rate Hz")))
    print("cmd_vel to its set_speed on the wire: median %.1f ms, 99th percentile %.1f ms (%d samples)"
          % (statistics.median(latencies) * 1000, p99 * 1000, len(latencies)))
    assert rate > 0
    assert driver.stop(signal.SIGTERM) == 0, driver.log()
    assert line.commanded() == (0, 0)
    assert line.sim.state()["serial_timeout"] == WATCHDOG_FOUND
