"""The ROS 2 driver against the simulator, on real middleware.

Each test starts the simulator (its own process), then the driver as a
user would (`python -m torquill_ros.driver --ros-args --params-file ...`),
in a namespace of its own, and watches it from a probe node in this process
that publishes cmd_vel and reads odom, joint_states and diagnostics.
Discovery stays on the loopback (the Makefile's environment) in a domain
picked per run, so that parallel runs on one machine do not meet.
"""

from __future__ import annotations

import contextlib
import itertools
import math
import os
import signal
import subprocess
import sys
import threading
import time
from typing import Any, Callable, Dict, Iterator, List, Optional

import pytest
import yaml

os.environ.setdefault("ROS_DOMAIN_ID", str(10 + os.getpid() % 90))
os.environ.setdefault("ROS_AUTOMATIC_DISCOVERY_RANGE", "LOCALHOST")
os.environ.setdefault("ROS_LOCALHOST_ONLY", "1")

import rclpy  # noqa: E402
from diagnostic_msgs.msg import DiagnosticArray  # noqa: E402
from geometry_msgs.msg import Twist, TwistStamped  # noqa: E402
from nav_msgs.msg import Odometry  # noqa: E402
from rclpy.executors import SingleThreadedExecutor  # noqa: E402
from rclpy.node import Node  # noqa: E402
from sensor_msgs.msg import JointState  # noqa: E402
from std_srvs.srv import Trigger  # noqa: E402
from torquill_sim import Simulator  # noqa: E402

# A small robot: 0.05 m wheels 0.3 m apart, 4096 counts per revolution, and
# the simulator's 100 counts per second per speed step (12700 at 127).
ROBOT: Dict[str, Any] = {
    "wheel_radius": 0.05,
    "wheel_separation": 0.3,
    "counts_per_revolution": 4096,
    "max_wheel_speed": 12700.0,
    "watchdog": 0.5,
    "rate": 50.0,
}
COUNTS_PER_METRE = ROBOT["counts_per_revolution"] / (2 * math.pi * ROBOT["wheel_radius"])
_names = itertools.count()


def wait_for(condition: Callable[[], Any], timeout: float, what: str, step: float = 0.01) -> Any:
    ends = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > ends:
            raise AssertionError("timed out after %g s waiting for %s" % (timeout, what))
        time.sleep(step)


def heading_of(message: Odometry) -> float:
    q = message.pose.pose.orientation
    return 2 * math.atan2(q.z, q.w)


class Probe:
    """A node of the test's own that talks to one driver's namespace."""

    def __init__(self, node: Node, namespace: str, node_name: str = "torquill_driver",
                 stamped: bool = False) -> None:
        self.node, self.namespace, self.node_name, self.stamped = node, namespace, node_name, stamped
        self.lock = threading.Lock()
        self.odom: List[Odometry] = []
        self.joints: List[JointState] = []
        self.joint_times: List[float] = []
        self.diagnostics: List[DiagnosticArray] = []
        self.cmd = node.create_publisher(TwistStamped if stamped else Twist, namespace + "/cmd_vel", 10)
        self.subs = [
            node.create_subscription(Odometry, namespace + "/odom", self._keep(self.odom), 50),
            node.create_subscription(JointState, namespace + "/joint_states", self._on_joints, 50),
            node.create_subscription(DiagnosticArray, namespace + "/diagnostics", self._keep(self.diagnostics), 10),
        ]
        self.clients: Dict[str, Any] = {}

    def _keep(self, into: List[Any]) -> Callable[[Any], None]:
        def keep(message: Any) -> None:
            with self.lock:
                into.append(message)
        return keep

    def _on_joints(self, message: JointState) -> None:
        with self.lock:
            self.joints.append(message)
            self.joint_times.append(time.monotonic())

    def drive(self, linear: float, angular: float = 0.0) -> float:
        twist = Twist()
        twist.linear.x, twist.angular.z = float(linear), float(angular)
        message: Any = twist
        if self.stamped:
            message = TwistStamped(twist=twist)
            message.header.stamp = self.node.get_clock().now().to_msg()
        sent = time.monotonic()
        self.cmd.publish(message)
        return sent

    def drive_until(self, linear: float, angular: float, done: Callable[[], bool], timeout: float) -> None:
        ends = time.monotonic() + timeout
        while not done():
            assert time.monotonic() < ends, "not reached in %g s" % timeout
            self.drive(linear, angular)
            time.sleep(0.05)

    def last_odom(self) -> Optional[Odometry]:
        with self.lock:
            return self.odom[-1] if self.odom else None

    def status(self, suffix: str) -> Optional[Any]:
        """The newest diagnostic status whose name ends with `suffix`."""
        with self.lock:
            for array in reversed(self.diagnostics):
                for status in array.status:
                    if status.name.endswith(suffix):
                        return status
        return None

    def value(self, suffix: str, key: str) -> Optional[str]:
        status = self.status(suffix)
        if status is None:
            return None
        return {kv.key: kv.value for kv in status.values}.get(key)

    def call(self, service: str, timeout: float = 5.0) -> Any:
        name = "%s/%s/%s" % (self.namespace, self.node_name, service)
        client = self.clients.get(name)
        if client is None:
            client = self.clients[name] = self.node.create_client(Trigger, name)
        assert client.wait_for_service(timeout_sec=timeout), "no service " + name
        future = client.call_async(Trigger.Request())
        wait_for(future.done, timeout, "the answer of " + name)
        return future.result()

    def close(self) -> None:
        for sub in self.subs:
            self.node.destroy_subscription(sub)
        self.node.destroy_publisher(self.cmd)
        for client in self.clients.values():
            self.node.destroy_client(client)


class Driver:
    """The driver in a process of its own, its output kept in a file."""

    def __init__(self, process: subprocess.Popen, log_path: str, probe: Probe) -> None:
        self.process, self.log_path, self.probe = process, log_path, probe

    def log(self) -> str:
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def stop(self, signal_number: int = signal.SIGINT, timeout: float = 10.0) -> int:
        if self.process.poll() is None:
            self.process.send_signal(signal_number)
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the driver did not end within %g s of %s:\n%s"
                                 % (timeout, signal.Signals(signal_number).name, self.log()))


@pytest.fixture(scope="session")
def ros_node() -> Iterator[Node]:
    rclpy.init()
    node = rclpy.create_node("torquill_test_probe_%d" % os.getpid())
    executor = SingleThreadedExecutor()
    executor.add_node(node)
    thread = threading.Thread(target=executor.spin, daemon=True)
    thread.start()
    yield node
    executor.shutdown()
    node.destroy_node()
    rclpy.shutdown()
    thread.join(5)


class Line:
    """Simulated controllers behind a stable path, which can be hung up and
    plugged in again (a new simulator behind the same path)."""

    def __init__(self, folder: str, addresses: tuple, name: str = "ttyTORQUILL", **model: Any) -> None:
        self.addresses, self.model = addresses, model
        self.path = os.path.join(folder, name)
        self.sims: List[Simulator] = []
        self.plug()

    @property
    def sim(self) -> Simulator:
        return self.sims[-1]

    def plug(self) -> None:
        sim = Simulator(addresses=self.addresses, frozen=False, **self.model)
        self.sims.append(sim)
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.path)
        os.symlink(sim.port, self.path)

    def counts(self, address: int = 128) -> tuple:
        state = self.sim.state(address=address)
        return state["m1"]["count"], state["m2"]["count"]

    def commanded(self, address: int = 128) -> tuple:
        state = self.sim.state(address=address)
        return state["m1"]["commanded"], state["m2"]["commanded"]

    def close(self) -> None:
        for sim in self.sims:
            sim.close()


@pytest.fixture
def line_factory(tmp_path: Any) -> Iterator[Callable[..., Line]]:
    lines: List[Line] = []

    def make(addresses: tuple = (128,), name: str = "ttyTORQUILL", **model: Any) -> Line:
        model.setdefault("time_constant", 0.2)
        model.setdefault("gain", 0.9)
        line = Line(str(tmp_path), addresses, name, **model)
        lines.append(line)
        return line

    yield make
    for line in lines:
        line.close()


@pytest.fixture
def driver_factory(ros_node: Node, tmp_path: Any) -> Iterator[Callable[..., Driver]]:
    drivers: List[Driver] = []

    def start(parameters: Dict[str, Any], module: str = "torquill_ros.driver",
              node_name: str = "torquill_driver", wait: bool = True,
              env: Optional[Dict[str, str]] = None) -> Driver:
        namespace = "/t%d_%d" % (os.getpid(), next(_names))
        path = tmp_path / ("params%s.yaml" % namespace.replace("/", "_"))
        path.write_text(yaml.safe_dump({"/**": {"ros__parameters": parameters}}))
        log_path = str(tmp_path / ("driver%s.log" % namespace.replace("/", "_")))
        with open(log_path, "wb") as log:
            process = subprocess.Popen(
                [sys.executable, "-m", module, "--ros-args", "-r", "__ns:=" + namespace,
                 "--params-file", str(path)],
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                env=dict(os.environ, **(env or {})))
        driver = Driver(process, log_path, Probe(ros_node, namespace, node_name,
                                                 bool(parameters.get("use_stamped_vel"))))
        drivers.append(driver)
        if wait:
            wait_for(lambda: driver.probe.joints or driver.process.poll() is not None, 15,
                     "the driver's first joint_states")
            assert driver.process.poll() is None, "the driver ended:\n" + driver.log()
        return driver

    yield start
    for driver in drivers:
        if driver.process.poll() is None:
            driver.process.kill()
            driver.process.wait()
        driver.probe.close()


def robot(**overrides: Any) -> Dict[str, Any]:
    parameters = dict(ROBOT)
    parameters.update(overrides)
    return parameters
