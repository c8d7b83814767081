"""The managed driver's transitions: configure opens the port and leaves the
controller alone, activate arms the watchdog and drives, deactivate stops
the wheels and puts the watchdog back, cleanup closes the port."""

from __future__ import annotations

import signal
import time
from typing import Any

from lifecycle_msgs.msg import State, Transition
from lifecycle_msgs.srv import ChangeState, GetState

from conftest import robot, wait_for

NODE = "torquill_lifecycle_driver"


def test_lifecycle_transitions(line_factory: Any, driver_factory: Any, ros_node: Any) -> None:
    line = line_factory()
    line.sim.set_state(serial_timeout=20)
    driver = driver_factory(robot(port=line.path, left_wheels=["128:M1"], right_wheels=["128:M2"]),
                            module="torquill_ros.lifecycle_driver", node_name=NODE, wait=False)
    probe = driver.probe
    base = "%s/%s/" % (probe.namespace, NODE)
    change = ros_node.create_client(ChangeState, base + "change_state")
    get = ros_node.create_client(GetState, base + "get_state")
    assert change.wait_for_service(timeout_sec=15), driver.log()

    def transition(number: int) -> bool:
        future = change.call_async(ChangeState.Request(transition=Transition(id=number)))
        wait_for(future.done, 5, "transition %d" % number)
        return bool(future.result().success)

    def state() -> int:
        future = get.call_async(GetState.Request())
        wait_for(future.done, 5, "the state")
        return int(future.result().current_state.id)

    try:
        assert state() == State.PRIMARY_STATE_UNCONFIGURED
        assert transition(Transition.TRANSITION_CONFIGURE)
        assert state() == State.PRIMARY_STATE_INACTIVE
        for _ in range(5):
            probe.drive(0.3)
            time.sleep(0.05)
        assert line.sim.exchanges() == []  # configured: the port open, nothing sent
        assert line.commanded() == (0, 0)

        assert transition(Transition.TRANSITION_ACTIVATE)
        probe.drive_until(0.3, 0.0, lambda: line.commanded()[0] > 0, 3)
        assert line.sim.state()["serial_timeout"] == 5

        assert transition(Transition.TRANSITION_DEACTIVATE)
        assert line.commanded() == (0, 0)
        assert line.sim.state()["serial_timeout"] == 20
        line.sim.clear()
        for _ in range(5):
            probe.drive(0.3)
            time.sleep(0.05)
        assert line.sim.exchanges() == []

        assert transition(Transition.TRANSITION_CLEANUP)
        assert state() == State.PRIMARY_STATE_UNCONFIGURED
        # Closed: the port can be opened by another program now.
        from torquill_python import Torquill
        assert Torquill(line.path, 38400, 100, 3, 128).read_serial_timeout() == 20

        # Configured and active again, then SIGINT: stopped and put back.
        assert transition(Transition.TRANSITION_CONFIGURE)
        assert transition(Transition.TRANSITION_ACTIVATE)
        probe.drive_until(0.3, 0.0, lambda: line.commanded()[0] > 0, 3)
        assert driver.stop(signal.SIGINT) == 0, driver.log()
        assert line.commanded() == (0, 0)
        assert line.sim.state()["serial_timeout"] == 20
    finally:
        ros_node.destroy_client(change)
        ros_node.destroy_client(get)


def test_configure_fails_on_a_port_that_cannot_be_opened(driver_factory: Any, ros_node: Any,
                                                          tmp_path: Any) -> None:
    driver = driver_factory(robot(port=str(tmp_path / "nothing-here"), left_wheels=["128:M1"],
                                  right_wheels=["128:M2"]),
                            module="torquill_ros.lifecycle_driver", node_name=NODE, wait=False)
    change = ros_node.create_client(ChangeState, "%s/%s/change_state" % (driver.probe.namespace, NODE))
    try:
        assert change.wait_for_service(timeout_sec=15), driver.log()
        future = change.call_async(ChangeState.Request(transition=Transition(id=Transition.TRANSITION_CONFIGURE)))
        wait_for(future.done, 5, "configure")
        assert not future.result().success
        assert driver.stop() == 0
        assert "cannot open %s: No such file or directory" % (tmp_path / "nothing-here") in driver.log()
    finally:
        ros_node.destroy_client(change)
