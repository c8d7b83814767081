"""The driver's parameters: names, defaults, units, and their checks.

Pure Python (no rclpy), so that the checks are the same for both nodes and
testable on their own. `PARAMETERS` is the table the nodes declare;
`parse()` turns the values they got into a `Config`, or raises
`ConfigError` naming the parameter and what is wrong with it.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from . import wire_budget

NAN = float("nan")
REQUIRED = None  # default of a parameter that must be given

# name, default, unit and meaning (docs/ros2.md shows the same table)
PARAMETERS: List[Tuple[str, Any, str]] = [
    ("port", REQUIRED, "serial device, e.g. /dev/ttyACM0 (prefer a /dev/serial/by-id path)"),
    ("baud", 38400, "line speed, bits per second; also the wire budget's rate"),
    ("timeout_ms", 100, "ms a read waits for the next byte"),
    ("retries", 3, "attempts per write, the first included"),
    ("left_wheels", REQUIRED, "string array, one ADDRESS:M1 or ADDRESS:M2 per left wheel"),
    ("right_wheels", REQUIRED, "string array, one ADDRESS:M1 or ADDRESS:M2 per right wheel"),
    ("left_joint_names", [], "string array, the left wheels' joints (default left_wheel_joint, left_wheel_1_joint, ...)"),
    ("right_joint_names", [], "string array, the right wheels' joints (default right_wheel_joint, ...)"),
    ("left_wheels_inverted", [], "bool array, one per left wheel: true turns its command and its encoder round"),
    ("right_wheels_inverted", [], "bool array, one per right wheel"),
    ("wheel_radius", REQUIRED, "m"),
    ("wheel_separation", REQUIRED, "m, between the left and right wheels' contact points"),
    ("wheel_separation_multiplier", 1.0, "factor on wheel_separation"),
    ("left_wheel_radius_multiplier", 1.0, "factor on wheel_radius for the left wheels"),
    ("right_wheel_radius_multiplier", 1.0, "factor on wheel_radius for the right wheels"),
    ("counts_per_revolution", REQUIRED, "encoder counts per wheel revolution"),
    ("max_wheel_speed", REQUIRED, "counts per second at speed command 127"),
    ("cmd_vel_timeout", 0.5, "s without cmd_vel after which the wheels are commanded 0"),
    ("rate", 50.0, "Hz, the control cycle; lowered when the wire cannot carry it"),
    ("watchdog", 0.5, "s, the controllers' serial timeout while driving, rounded to tenths; 0 leaves it alone"),
    ("velocity_mode", "closed_loop", "closed_loop (PI on measured wheel speed) or open_loop (scaled by max_wheel_speed)"),
    ("velocity_kp", 1.0, "closed loop: proportional gain, command per unit of speed error"),
    ("velocity_ki", 5.0, "closed loop: integral gain, 1/s"),
    ("use_stamped_vel", False, "true: cmd_vel is geometry_msgs/TwistStamped; false: Twist"),
    ("open_loop", False, "true: odometry from the commanded velocity instead of the encoders"),
    ("position_feedback", True, "true: odometry from encoder positions; false: from the speeds derived from them"),
    ("velocity_rolling_window_size", 10, "cycles averaged for the odometry's twist"),
    ("odom_frame_id", "odom", "frame of the odometry's pose"),
    ("base_frame_id", "base_link", "the robot's frame, child of odom_frame_id"),
    ("tf_frame_prefix_enable", True, "prefix both frames with tf_frame_prefix (or the node's namespace)"),
    ("tf_frame_prefix", "", "prefix for the frames; empty: the node's namespace"),
    ("enable_odom_tf", True, "publish odom -> base on /tf (when tf2_msgs is installed)"),
    ("pose_covariance_diagonal", [0.001, 0.001, 0.001, 0.001, 0.001, 0.01], "6 values: x, y, z, roll, pitch, yaw"),
    ("twist_covariance_diagonal", [0.001, 0.001, 0.001, 0.001, 0.001, 0.01], "6 values"),
]
for _axis, _unit in (("linear.x", "m/s"), ("angular.z", "rad/s")):
    PARAMETERS += [
        (_axis + ".max_velocity", NAN, _unit + "; NaN: no limit"),
        (_axis + ".min_velocity", NAN, _unit + " (negative); NaN: -max_velocity"),
        (_axis + ".max_acceleration", NAN, _unit + "/s speeding up forward; NaN: no limit"),
        (_axis + ".max_deceleration", NAN, _unit + "/s slowing down forward; NaN: max_acceleration"),
        (_axis + ".max_acceleration_reverse", NAN, _unit + "/s speeding up in reverse; NaN: max_acceleration"),
        (_axis + ".max_deceleration_reverse", NAN, _unit + "/s slowing down in reverse; NaN: max_deceleration"),
    ]

WATCHDOG_CYCLES = 2  # the watchdog must outlast this many cycle periods

WHEEL = re.compile(r"^\s*(\d{1,3})\s*:\s*M([12])\s*$")


class ConfigError(ValueError):
    """A parameter that cannot be used; str() names it and says why."""

    def __init__(self, name: str, problem: str) -> None:
        super().__init__("parameter %s: %s" % (name, problem))
        self.name = name


@dataclass(frozen=True)
class WheelSetup:
    side: str  # "left" or "right"
    address: int
    motor: int  # 1 or 2
    inverted: bool
    joint: str


@dataclass(frozen=True)
class AxisLimits:
    max_velocity: float = NAN
    min_velocity: float = NAN
    max_acceleration: float = NAN
    max_deceleration: float = NAN
    max_acceleration_reverse: float = NAN
    max_deceleration_reverse: float = NAN


@dataclass(frozen=True)
class Config:
    port: str
    baud: int
    timeout_ms: int
    retries: int
    wheels: Tuple[WheelSetup, ...]
    wheel_radius: float
    wheel_separation: float
    left_radius: float  # radius with its multiplier
    right_radius: float
    separation: float  # separation with its multiplier
    counts_per_revolution: float
    max_wheel_speed: float
    cmd_vel_timeout: float
    rate: float
    watchdog_tenths: int  # 0: leave the controllers' setting alone
    closed_loop: bool
    velocity_kp: float
    velocity_ki: float
    use_stamped_vel: bool
    open_loop: bool
    position_feedback: bool
    velocity_rolling_window_size: int
    odom_frame_id: str
    base_frame_id: str
    enable_odom_tf: bool
    tf_frame_prefix_enable: bool
    tf_frame_prefix: str
    pose_covariance_diagonal: Tuple[float, ...]
    twist_covariance_diagonal: Tuple[float, ...]
    linear: AxisLimits = field(default_factory=AxisLimits)
    angular: AxisLimits = field(default_factory=AxisLimits)

    @property
    def addresses(self) -> List[int]:
        """The controllers, in the order their wheels were first named."""
        seen: List[int] = []
        for wheel in self.wheels:
            if wheel.address not in seen:
                seen.append(wheel.address)
        return seen


def _number(name: str, value: Any, positive: bool = False, minimum: Optional[float] = None,
            maximum: Optional[float] = None, unit: str = "", allow_nan: bool = False) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ConfigError(name, "must be a number, got %r" % (value,))
    number = float(value)
    if math.isnan(number):
        if allow_nan:
            return number
        raise ConfigError(name, "must be a number, got NaN")
    if math.isinf(number):
        raise ConfigError(name, "must be finite, got %r" % (value,))
    suffix = " " + unit if unit else ""
    if positive and number <= 0:
        raise ConfigError(name, "must be greater than 0%s, got %r" % (suffix, value))
    if minimum is not None and number < minimum:
        raise ConfigError(name, "must be at least %g%s, got %r" % (minimum, suffix, value))
    if maximum is not None and number > maximum:
        raise ConfigError(name, "must be at most %g%s, got %r" % (maximum, suffix, value))
    return number


def _integer(name: str, value: Any, minimum: int, maximum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise ConfigError(name, "must be an integer, got %r" % (value,))
    if not minimum <= value <= maximum:
        raise ConfigError(name, "must be %d to %d, got %d" % (minimum, maximum, value))
    return value


def _string(name: str, value: Any) -> str:
    if not isinstance(value, str):
        raise ConfigError(name, "must be a string, got %r" % (value,))
    return value


def _boolean(name: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise ConfigError(name, "must be true or false, got %r" % (value,))
    return value


def _list(name: str, value: Any, kind: type, kind_name: str) -> List[Any]:
    if not isinstance(value, (list, tuple)):
        raise ConfigError(name, "must be an array of %s, got %r" % (kind_name, value))
    for item in value:
        if not isinstance(item, kind) or (kind is not bool and isinstance(item, bool)):
            raise ConfigError(name, "must be an array of %s, got %r" % (kind_name, list(value)))
    return list(value)


def _side(values: Mapping[str, Any], side: str, used: Dict[Tuple[int, int], str]) -> List[WheelSetup]:
    name = side + "_wheels"
    entries = values.get(name)
    if entries is None:
        raise ConfigError(name, "must be given: one ADDRESS:M1 or ADDRESS:M2 per wheel, e.g. ['128:M1']")
    entries = _list(name, entries, str, "strings")
    if not entries:
        raise ConfigError(name, "must name at least one wheel, e.g. ['128:M1']")
    joints = _list(side + "_joint_names", values.get(side + "_joint_names", []), str, "strings")
    if joints and len(joints) != len(entries):
        raise ConfigError(side + "_joint_names", "has %d names for %d %s wheels" % (len(joints), len(entries), side))
    if not joints:
        joints = ["%s_wheel_joint" % side] + ["%s_wheel_%d_joint" % (side, i) for i in range(1, len(entries))]
    inverted = _list(side + "_wheels_inverted", values.get(side + "_wheels_inverted", []), bool, "booleans")
    if inverted and len(inverted) != len(entries):
        raise ConfigError(side + "_wheels_inverted",
                          "has %d values for %d %s wheels" % (len(inverted), len(entries), side))
    if not inverted:
        inverted = [False] * len(entries)
    wheels = []
    for entry, joint, flip in zip(entries, joints, inverted):
        match = WHEEL.match(entry)
        if not match:
            raise ConfigError(name, "%r is not ADDRESS:M1 or ADDRESS:M2 (e.g. '128:M1')" % entry)
        address, motor = int(match.group(1)), int(match.group(2))
        if address > 255:
            raise ConfigError(name, "%r: the address must be 0 to 255" % entry)
        if (address, motor) in used:
            raise ConfigError(name, "%r is already a wheel (%s)" % (entry, used[(address, motor)]))
        used[(address, motor)] = "%s %s" % (side, joint)
        wheels.append(WheelSetup(side, address, motor, flip, joint))
    return wheels


def _limits(values: Mapping[str, Any], axis: str) -> AxisLimits:
    numbers = {}
    for key in AxisLimits.__dataclass_fields__:
        name = "%s.%s" % (axis, key)
        number = _number(name, values.get(name, NAN), allow_nan=True)
        if not math.isnan(number):
            if key == "min_velocity":
                if number > 0:
                    raise ConfigError(name, "must be 0 or less (a reverse speed), got %r" % number)
            elif number <= 0:
                raise ConfigError(name, "must be greater than 0 (or NaN for none), got %r" % number)
        numbers[key] = number
    return AxisLimits(**numbers)


def parse(values: Mapping[str, Any]) -> Config:
    """A Config from parameter values (missing ones take their defaults)."""
    known = {name for name, _, _ in PARAMETERS}
    merged = {name: default for name, default, _ in PARAMETERS}
    merged.update({k: v for k, v in values.items() if k in known and v is not None})
    port = merged["port"]
    if port is None or port == "":
        raise ConfigError("port", "must be given, e.g. -p port:=/dev/ttyACM0")
    port = _string("port", port)
    used: Dict[Tuple[int, int], str] = {}
    wheels = _side(merged, "left", used) + _side(merged, "right", used)
    joints: Dict[str, str] = {}
    for wheel in wheels:  # joint_states names each wheel: one name, one wheel
        name = wheel.side + "_joint_names"
        if not wheel.joint.strip():
            raise ConfigError(name, "has an empty name")
        if wheel.joint in joints:
            raise ConfigError(name, "%r is already the joint of %s" % (wheel.joint, joints[wheel.joint]))
        joints[wheel.joint] = "%s wheel %d:M%d" % (wheel.side, wheel.address, wheel.motor)
    for name in ("odom_frame_id", "base_frame_id"):
        if not _string(name, merged[name]).strip():
            raise ConfigError(name, "must not be empty")
    if merged["odom_frame_id"] == merged["base_frame_id"]:
        raise ConfigError("base_frame_id", "must differ from odom_frame_id (%r)" % merged["odom_frame_id"])
    for name in ("wheel_radius", "wheel_separation", "counts_per_revolution", "max_wheel_speed"):
        if merged[name] is None:
            raise ConfigError(name, "must be given")
    radius = _number("wheel_radius", merged["wheel_radius"], positive=True, unit="m")
    separation = _number("wheel_separation", merged["wheel_separation"], positive=True, unit="m")
    multipliers = {name: _number(name, merged[name], positive=True) for name in (
        "wheel_separation_multiplier", "left_wheel_radius_multiplier", "right_wheel_radius_multiplier")}
    watchdog = _number("watchdog", merged["watchdog"], minimum=0, maximum=25.5, unit="s")
    tenths = int(math.floor(watchdog * 10 + 0.5))
    if watchdog > 0 and tenths == 0:
        raise ConfigError("watchdog", "%r s rounds to 0 tenths, which would turn the watchdog off; "
                          "use at least 0.1 s, or 0 to leave it alone" % watchdog)
    mode = _string("velocity_mode", merged["velocity_mode"])
    if mode not in ("closed_loop", "open_loop"):
        raise ConfigError("velocity_mode", "must be closed_loop or open_loop, got %r" % mode)
    covariances = {}
    for name in ("pose_covariance_diagonal", "twist_covariance_diagonal"):
        items = merged[name]
        if not isinstance(items, (list, tuple)) or len(items) != 6:
            raise ConfigError(name, "must be 6 numbers, got %r" % (items,))
        covariances[name] = tuple(_number(name, item, minimum=0) for item in items)
    config = Config(
        port=port,
        baud=_integer("baud", merged["baud"], 1, 4_294_967_295),
        timeout_ms=_integer("timeout_ms", merged["timeout_ms"], 1, 60_000),
        retries=_integer("retries", merged["retries"], 1, 255),
        wheels=tuple(wheels),
        wheel_radius=radius,
        wheel_separation=separation,
        left_radius=radius * multipliers["left_wheel_radius_multiplier"],
        right_radius=radius * multipliers["right_wheel_radius_multiplier"],
        separation=separation * multipliers["wheel_separation_multiplier"],
        counts_per_revolution=_number("counts_per_revolution", merged["counts_per_revolution"], positive=True),
        max_wheel_speed=_number("max_wheel_speed", merged["max_wheel_speed"], positive=True,
                                unit="counts per second"),
        cmd_vel_timeout=_number("cmd_vel_timeout", merged["cmd_vel_timeout"], positive=True, unit="s"),
        rate=_number("rate", merged["rate"], positive=True, maximum=1000, unit="Hz"),
        watchdog_tenths=tenths,
        closed_loop=mode == "closed_loop",
        velocity_kp=_number("velocity_kp", merged["velocity_kp"], minimum=0),
        velocity_ki=_number("velocity_ki", merged["velocity_ki"], minimum=0, unit="1/s"),
        use_stamped_vel=_boolean("use_stamped_vel", merged["use_stamped_vel"]),
        open_loop=_boolean("open_loop", merged["open_loop"]),
        position_feedback=_boolean("position_feedback", merged["position_feedback"]),
        velocity_rolling_window_size=_integer("velocity_rolling_window_size",
                                              merged["velocity_rolling_window_size"], 1, 1000),
        odom_frame_id=_string("odom_frame_id", merged["odom_frame_id"]),
        base_frame_id=_string("base_frame_id", merged["base_frame_id"]),
        enable_odom_tf=_boolean("enable_odom_tf", merged["enable_odom_tf"]),
        tf_frame_prefix_enable=_boolean("tf_frame_prefix_enable", merged["tf_frame_prefix_enable"]),
        tf_frame_prefix=_string("tf_frame_prefix", merged["tf_frame_prefix"]),
        pose_covariance_diagonal=covariances["pose_covariance_diagonal"],
        twist_covariance_diagonal=covariances["twist_covariance_diagonal"],
        linear=_limits(merged, "linear.x"),
        angular=_limits(merged, "angular.z"),
    )
    if tenths:
        # A watchdog that can expire between two cycles stops the wheels
        # while the node is driving them; one late cycle must not do it.
        rate, _ = wire_budget.fitting_rate(config.rate, len(config.wheels), config.baud)
        if tenths / 10 <= WATCHDOG_CYCLES / rate:
            raise ConfigError("watchdog", "%g s would expire between cycles at %g Hz%s: it must be longer "
                              "than %d cycles (%.2f s); raise watchdog or rate" % (
                                  tenths / 10, rate, "" if rate == config.rate else " (the rate the line fits)",
                                  WATCHDOG_CYCLES, WATCHDOG_CYCLES / rate))
    return config


def frame_ids(config: Config, namespace: str) -> Tuple[str, str]:
    """The odometry's frames with their prefix: tf_frame_prefix, or the
    node's namespace when that is empty."""
    chosen = (config.tf_frame_prefix or namespace).strip("/") if config.tf_frame_prefix_enable else ""
    if not chosen:
        return config.odom_frame_id, config.base_frame_id
    return chosen + "/" + config.odom_frame_id, chosen + "/" + config.base_frame_id


def unknown(values: Sequence[str]) -> List[str]:
    """Given parameter names the driver does not know (likely typos)."""
    known = {name for name, _, _ in PARAMETERS}
    return [name for name in values if name not in known]
