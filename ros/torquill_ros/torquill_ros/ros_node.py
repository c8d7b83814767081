"""What both nodes share: the parameters, topics, services and the one
timer callback in which every serial exchange is made.

The module holds the interpreter lock through each exchange, so no other
callback may talk to the line: `cmd_vel` and the services only store what
they were asked, and the next cycle acts on it.
"""

from __future__ import annotations

import array
import math
import re
import signal
import sys
import time
from collections import deque
from typing import Any, Callable, Deque, Dict, List, Optional

from diagnostic_msgs.msg import DiagnosticArray, DiagnosticStatus, KeyValue
from geometry_msgs.msg import Twist, TwistStamped
from nav_msgs.msg import Odometry as OdometryMessage
from rcl_interfaces.msg import ParameterDescriptor
from sensor_msgs.msg import JointState
from std_srvs.srv import Trigger

from . import wire_budget
from .base import Base, StopReport
from .config import PARAMETERS, Config, ConfigError, frame_ids, parse
from .kinematics import Odometry, SpeedLimiter, wheel_speeds
from .link_counters import LinkSource

try:  # not on PyPI: /tf is published where a ROS installation provides it
    from geometry_msgs.msg import TransformStamped
    from tf2_msgs.msg import TFMessage
except ImportError:
    TFMessage = None

DIAGNOSTICS_PERIOD = 0.5  # s


def declare_parameters(node: Any) -> None:
    """Declare every parameter, each typed dynamically so that the driver's
    own checks give the errors (50 for a rate of 50.0 is no mistake)."""
    for name, default, meaning in PARAMETERS:
        descriptor = ParameterDescriptor(description=meaning, dynamic_typing=True)
        value = default if not isinstance(default, list) else None
        node.declare_parameter(name, value, descriptor)


def read_parameters(node: Any) -> Config:
    values: Dict[str, Any] = {}
    for name, _, _ in PARAMETERS:
        value = node.get_parameter(name).value
        if isinstance(value, array.array):
            value = value.tolist()
        values[name] = value
    return parse(values)


def unknown_overrides(node: Any) -> List[str]:
    """Parameters given on the command line or in a file that the driver
    does not know (likely misspelt); empty where rclpy does not say."""
    overrides = getattr(node, "_parameter_overrides", None) or {}
    known = {name for name, _, _ in PARAMETERS} | {"use_sim_time"}
    return sorted(name for name in overrides if name not in known and not name.startswith("qos_overrides."))


class DriverCore:
    """The driver's work on a node: created once the parameters are read."""

    def __init__(self, node: Any, config: Config, links: Optional[LinkSource] = None) -> None:
        self.node = node
        self.config = config
        self.log = node.get_logger()
        self.base = Base(config, links=links)
        self.rate, lowered = wire_budget.fitting_rate(config.rate, len(config.wheels), config.baud)
        self.wire_ms = wire_budget.cycle_seconds(len(config.wheels), config.baud) * 1000
        if lowered:
            self.log.warning(lowered)
        self.budget_note = lowered or "fits: %.1f ms on the wire per %.1f ms cycle" % (self.wire_ms, 1000 / self.rate)
        self.odom_frame, self.base_frame = frame_ids(config, node.get_namespace())
        self.odometry = Odometry(config.separation, config.velocity_rolling_window_size)
        self.linear_limiter = SpeedLimiter(config.linear)
        self.angular_limiter = SpeedLimiter(config.angular)
        self.command = (0.0, 0.0)
        self.command_time = -math.inf
        self.limited = (0.0, 0.0)
        self.latched = False
        self.stale = True
        self.ever_fresh = False
        self.stale_reason = "no encoder read yet"
        self.last_cycle: Optional[float] = None
        self.cycle_times: Deque[float] = deque(maxlen=200)
        self.next_diagnostics = 0.0
        self.timer: Any = None
        self.entities: List[Any] = []

        qos = 10
        if config.use_stamped_vel:
            self.entities.append(node.create_subscription(TwistStamped, "cmd_vel", self.on_stamped, qos))
        else:
            self.entities.append(node.create_subscription(Twist, "cmd_vel", self.on_twist, qos))
        self.odom_pub = node.create_publisher(OdometryMessage, "odom", qos)
        self.joints_pub = node.create_publisher(JointState, "joint_states", qos)
        self.diagnostics_pub = node.create_publisher(DiagnosticArray, "diagnostics", qos)
        self.tf_pub = (node.create_publisher(TFMessage, "/tf", qos)
                       if TFMessage is not None and config.enable_odom_tf else None)
        self.entities += [self.odom_pub, self.joints_pub, self.diagnostics_pub]
        if self.tf_pub is not None:
            self.entities.append(self.tf_pub)
        self.entities += [
            node.create_service(Trigger, "~/stop", self.on_stop),
            node.create_service(Trigger, "~/resume", self.on_resume),
            node.create_service(Trigger, "~/reset_odometry", self.on_reset_odometry),
        ]
        self.log.info("%d wheels on %s at %d baud, %g Hz (%s), watchdog %s, %s" % (
            len(config.wheels), config.port, config.baud, self.rate, self.budget_note,
            "%.1f s" % (config.watchdog_tenths / 10) if config.watchdog_tenths else "left alone",
            "closed loop (PI, kp %g, ki %g/s)" % (config.velocity_kp, config.velocity_ki)
            if config.closed_loop else "open loop"))
        self.log.info("link counters in the diagnostics: " + self.base.links.note)

    # -- what the callbacks store ---------------------------------------------

    def on_twist(self, message: Twist) -> None:
        linear, angular = message.linear.x, message.angular.z
        if not (math.isfinite(linear) and math.isfinite(angular)):
            # NaN passes no limit (it compares false) and infinity has no
            # speed command: the previous command stands and times out.
            self.log.warning("cmd_vel ignored: not finite (linear.x %r, angular.z %r)" % (linear, angular),
                             throttle_duration_sec=1.0)
            return
        if not self.latched:
            self.command = (linear, angular)
            self.command_time = time.monotonic()

    def on_stamped(self, message: TwistStamped) -> None:
        self.on_twist(message.twist)

    def on_stop(self, request: Any, response: Any) -> Any:
        self.latched = True
        self.command, self.command_time = (0.0, 0.0), -math.inf
        response.success = True
        response.message = "stopped: every wheel commanded 0 from the next cycle; cmd_vel ignored until ~/resume"
        self.log.warning("latched stop")
        return response

    def on_resume(self, request: Any, response: Any) -> Any:
        was = self.latched
        self.latched = False
        response.success = True
        response.message = "resumed: the next cmd_vel drives" if was else "was not stopped"
        if was:
            self.log.info("resumed after a latched stop")
        return response

    def on_reset_odometry(self, request: Any, response: Any) -> Any:
        self.odometry.reset()
        response.success = True
        response.message = "odometry reset to the origin"
        return response

    # -- the cycle -------------------------------------------------------------

    def start(self) -> None:
        if self.timer is None:
            self.timer = self.node.create_timer(1.0 / self.rate, self.cycle)

    def halt_timer(self) -> None:
        if self.timer is not None:
            self.timer.cancel()
            self.node.destroy_timer(self.timer)
            self.timer = None

    def cycle(self) -> None:
        now = time.monotonic()
        dt = 1.0 / self.rate if self.last_cycle is None else now - self.last_cycle
        self.last_cycle = now
        self.cycle_times.append(now)
        cfg = self.config
        if self.latched:
            linear = angular = 0.0
            self.limited = (0.0, 0.0)
        else:
            wanted = self.command if now - self.command_time <= cfg.cmd_vel_timeout else (0.0, 0.0)
            linear = self.linear_limiter.limit(wanted[0], self.limited[0], dt)
            angular = self.angular_limiter.limit(wanted[1], self.limited[1], dt)
            self.limited = (linear, angular)
        left, right = wheel_speeds(linear, angular, cfg.separation, cfg.left_radius, cfg.right_radius)
        counts = cfg.counts_per_revolution / (2 * math.pi)
        self.base.cycle({"left": left * counts, "right": right * counts})
        self.update_odometry(linear, angular, dt)
        stamp = self.node.get_clock().now().to_msg()
        self.publish_joints(stamp)
        if not self.stale:
            self.publish_odometry(stamp)
        if now >= self.next_diagnostics:
            self.next_diagnostics = now + DIAGNOSTICS_PERIOD
            self.publish_diagnostics(stamp)

    def update_odometry(self, linear: float, angular: float, dt: float) -> None:
        cfg = self.config
        travel = self.base.travel()
        if cfg.open_loop:  # from the commands: never stale
            self.odometry.update_from_velocity(linear, angular, dt)
            self.stale = False
            return
        if travel is None:
            missing = [side for side in ("left", "right")
                       if not any(w.fresh for w in self.base.wheels if w.setup.side == side)]
            self.stale_reason = "no encoder read from the %s wheels" % " and ".join(missing)
            if not self.stale:
                self.log.warning("odometry stale: " + self.stale_reason)
            self.stale = True
            return
        if self.stale:
            if self.ever_fresh:
                self.log.info("odometry fresh again (pose kept; a new encoder baseline after a reopened port)")
            self.stale = False
            self.ever_fresh = True
        if travel[2] <= 0:
            return  # a new baseline
        if cfg.position_feedback:
            self.odometry.update_from_travel(travel[0], travel[1], travel[2])
        else:
            speeds = self.base.side_speeds()
            if speeds is not None:
                self.odometry.update_from_velocity((speeds[0] + speeds[1]) / 2,
                                                   (speeds[1] - speeds[0]) / cfg.separation, travel[2])

    # -- what is published -----------------------------------------------------

    def publish_joints(self, stamp: Any) -> None:
        message = JointState()
        message.header.stamp = stamp
        per_count = 2 * math.pi / self.config.counts_per_revolution
        for wheel in self.base.wheels:
            if wheel.fresh:
                message.name.append(wheel.setup.joint)
                message.position.append(wheel.angle)
                message.velocity.append((wheel.speed or 0.0) * per_count)
        if message.name:
            self.joints_pub.publish(message)

    def publish_odometry(self, stamp: Any) -> None:
        odometry, cfg = self.odometry, self.config
        message = OdometryMessage()
        message.header.stamp = stamp
        message.header.frame_id = self.odom_frame
        message.child_frame_id = self.base_frame
        message.pose.pose.position.x = odometry.x
        message.pose.pose.position.y = odometry.y
        qx, qy, qz, qw = odometry.quaternion()
        orientation = message.pose.pose.orientation
        orientation.x, orientation.y, orientation.z, orientation.w = qx, qy, qz, qw
        message.twist.twist.linear.x = odometry.linear
        message.twist.twist.angular.z = odometry.angular
        pose_covariance = [0.0] * 36
        twist_covariance = [0.0] * 36
        for i in range(6):
            pose_covariance[i * 7] = cfg.pose_covariance_diagonal[i]
            twist_covariance[i * 7] = cfg.twist_covariance_diagonal[i]
        message.pose.covariance = pose_covariance
        message.twist.covariance = twist_covariance
        self.odom_pub.publish(message)
        if self.tf_pub is not None:
            transform = TransformStamped()
            transform.header = message.header
            transform.child_frame_id = self.base_frame
            transform.transform.translation.x = odometry.x
            transform.transform.translation.y = odometry.y
            transform.transform.rotation = message.pose.pose.orientation
            self.tf_pub.publish(TFMessage(transforms=[transform]))

    def loop_rate(self) -> float:
        times = self.cycle_times
        if len(times) < 2:
            return 0.0
        return (len(times) - 1) / (times[-1] - times[0])

    def publish_diagnostics(self, stamp: Any) -> None:
        name = self.node.get_name()
        message = DiagnosticArray()
        message.header.stamp = stamp
        now = time.monotonic()
        for controller in self.base.controllers:
            status = DiagnosticStatus()
            status.name = "%s: controller %d" % (name, controller.address)
            status.hardware_id = "%s address %d" % (self.config.port, controller.address)
            if controller.connected:
                status.level = DiagnosticStatus.OK
            elif self.base.link is None:
                status.level = DiagnosticStatus.ERROR
            else:
                status.level = DiagnosticStatus.WARN if controller.failures < 3 else DiagnosticStatus.ERROR
            status.message = controller.state
            values = {
                "connected": str(controller.connected).lower(),
                "wheels": ", ".join("%s M%d" % (w.setup.joint, w.setup.motor) for w in controller.wheels),
                "watchdog": ("armed at %.1f s (found %s)" % (
                    self.config.watchdog_tenths / 10,
                    "unknown" if controller.watchdog_found is None else "%.1f s" % (controller.watchdog_found / 10))
                    if controller.armed else ("not armed" if self.config.watchdog_tenths else "left alone")),
                "back-off s": "%.1f" % max(0.0, controller.retry_at - now) if controller.failures else "0",
                "failed writes": str(controller.write_failures),
                "last failed write": controller.last_failed_write,
            }
            values["link counters"] = self.base.links.note
            values.update(controller.counters.snapshot())
            status.values = [KeyValue(key=k, value=v) for k, v in values.items()]
            message.status.append(status)
        odometry = DiagnosticStatus()
        odometry.name = "%s: odometry" % name
        odometry.hardware_id = self.config.port
        odometry.level = DiagnosticStatus.STALE if self.stale else DiagnosticStatus.OK
        odometry.message = ("stale: " + self.stale_reason) if self.stale else "fresh"
        odometry.values = [KeyValue(key="x m", value="%.4f" % self.odometry.x),
                           KeyValue(key="y m", value="%.4f" % self.odometry.y),
                           KeyValue(key="heading rad", value="%.4f" % self.odometry.heading)]
        message.status.append(odometry)
        loop = DiagnosticStatus()
        loop.name = "%s: loop" % name
        loop.hardware_id = self.config.port
        loop.level = DiagnosticStatus.WARN if self.latched else DiagnosticStatus.OK
        loop.message = "latched stop: ~/resume to drive" if self.latched else "running"
        loop.values = [KeyValue(key="rate Hz", value="%.1f" % self.loop_rate()),
                       KeyValue(key="configured rate Hz", value="%g" % self.rate),
                       KeyValue(key="wire budget", value=self.budget_note),
                       KeyValue(key="port", value="open" if self.base.link is not None else
                                "closed: " + (self.base.open_error or "reopening")),
                       KeyValue(key="reconnects", value=str(self.base.reconnects))]
        message.status.append(loop)
        self.diagnostics_pub.publish(message)

    # -- the way out -----------------------------------------------------------

    def stop_wheels(self, restore: bool = True) -> StopReport:
        """Every wheel commanded 0 and every watchdog put back (logged)."""
        report = self.base.stop(restore)
        for problem in report.problems:
            self.log.error(problem)
        for address, found in report.restored.items():
            self.log.info("controller %d: wheels stopped, serial timeout put back to %.1f s"
                          % (address, found / 10))
        return report

    def destroy(self) -> None:
        self.halt_timer()
        for entity in self.entities:
            for destroy in ("destroy_subscription", "destroy_publisher", "destroy_service"):
                try:
                    if getattr(self.node, destroy)(entity):
                        break
                except (TypeError, AttributeError):
                    continue


# Every signal that ends a process unless caught: a closed terminal
# (SIGHUP) or Ctrl-\ (SIGQUIT) must stop the wheels and put the watchdogs
# back as SIGINT does.
SHUTDOWN_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


class ShutdownRequest:
    """SIGINT, SIGTERM, SIGHUP and SIGQUIT ask the spin loop to end; the
    wheels are then stopped outside any callback. Nothing is raised from the
    handler, so an exchange under way finishes instead of being cut short."""

    def __init__(self) -> None:
        self.requested = False
        self.signal_name = ""

    def install(self) -> None:
        for number in SHUTDOWN_SIGNALS:
            signal.signal(number, self._handle)

    def _handle(self, number: int, frame: Any) -> None:
        self.requested = True
        self.signal_name = signal.Signals(number).name


def init_rclpy(args: Optional[List[str]]) -> None:
    """rclpy.init without its own signal handlers, where the release has the
    option (Humble and later do), so that ours decide the way out."""
    import rclpy
    try:
        from rclpy.signals import SignalHandlerOptions
        rclpy.init(args=args, signal_handler_options=SignalHandlerOptions.NO)
    except (ImportError, TypeError):
        rclpy.init(args=args)


def spin_until_shutdown(node: Any, request: ShutdownRequest) -> None:
    import rclpy
    from rclpy.executors import ExternalShutdownException, SingleThreadedExecutor
    executor = SingleThreadedExecutor()
    executor.add_node(node)
    try:
        while not request.requested and rclpy.ok():
            executor.spin_once(timeout_sec=0.05)
    except ExternalShutdownException:
        pass
    finally:
        executor.remove_node(node)


def refuse(program: str, error: ConfigError) -> int:
    print("%s: %s" % (program, error), file=sys.stderr)
    return 2


def run(program: str, make_node: Callable[[], Any], finish: Callable[[Any], bool],
        args: Optional[List[str]] = None) -> int:
    """Start rclpy, spin the node until a signal or an rclpy shutdown, then
    `finish(node)` stops the wheels; the exit status is 1 when that failed."""
    import rclpy
    request = ShutdownRequest()
    request.install()
    try:
        init_rclpy(args if args is not None else sys.argv)
    except RuntimeError as error:  # rclpy's RCLError: a bad --ros-args or parameter file
        # Its text ends with where in rcl's C sources it was found: not the user's concern.
        text = re.sub(r",? at /\S+:\d+", "", " ".join(str(error).split())).strip()
        print("%s: cannot start: %s" % (program, text), file=sys.stderr)
        return 2
    node = None
    try:
        try:
            node = make_node()
        except ConfigError as error:
            return refuse(program, error)
        ok = False
        try:
            spin_until_shutdown(node, request)
        finally:
            ok = finish(node)  # on every way out, an unexpected error's too
        if request.signal_name:
            node.get_logger().info("%s: stopped" % request.signal_name)
        return 0 if ok else 1
    finally:
        if node is not None:
            node.destroy_node()
        if rclpy.ok():
            rclpy.shutdown()
