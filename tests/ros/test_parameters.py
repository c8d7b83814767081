"""Bad parameters are refused at start with a message naming the parameter;
the checks themselves, and the wire budget, without starting a node."""

from __future__ import annotations

import math
import subprocess
import sys
from typing import Any, Dict

import pytest
import yaml

from torquill_ros import wire_budget
from torquill_ros.config import ConfigError, parse

GOOD: Dict[str, Any] = {"port": "/dev/null", "left_wheels": ["128:M1"], "right_wheels": ["128:M2"],
                        "wheel_radius": 0.05, "wheel_separation": 0.3, "counts_per_revolution": 4096,
                        "max_wheel_speed": 12700.0}

BAD = [
    ({"port": None}, "parameter port: must be given"),
    ({"wheel_radius": -0.05}, "parameter wheel_radius: must be greater than 0 m, got -0.05"),
    ({"wheel_separation": "wide"}, "parameter wheel_separation: must be a number, got 'wide'"),
    ({"baud": 0}, "parameter baud: must be 1 to 4294967295, got 0"),
    ({"left_wheels": ["128:M3"]}, "parameter left_wheels: '128:M3' is not ADDRESS:M1 or ADDRESS:M2"),
    ({"right_wheels": ["128:M1"]}, "parameter right_wheels: '128:M1' is already a wheel (left left_wheel_joint)"),
    ({"left_wheels": ["300:M1"]}, "parameter left_wheels: '300:M1': the address must be 0 to 255"),
    ({"left_joint_names": ["wheel"], "right_joint_names": ["wheel"]},
     "parameter right_joint_names: 'wheel' is already the joint of left wheel 128:M1"),
    ({"left_joint_names": [""]}, "parameter left_joint_names: has an empty name"),
    ({"odom_frame_id": ""}, "parameter odom_frame_id: must not be empty"),
    ({"base_frame_id": "odom"}, "parameter base_frame_id: must differ from odom_frame_id ('odom')"),
    ({"left_wheels_inverted": [True, False]}, "parameter left_wheels_inverted: has 2 values for 1 left wheels"),
    ({"watchdog": 0.04}, "parameter watchdog: 0.04 s rounds to 0 tenths"),
    ({"watchdog": 30.0}, "parameter watchdog: must be at most 25.5 s, got 30.0"),
    ({"velocity_mode": "fast"}, "parameter velocity_mode: must be closed_loop or open_loop, got 'fast'"),
    ({"pose_covariance_diagonal": [0.1, 0.1]}, "parameter pose_covariance_diagonal: must be 6 numbers"),
    ({"linear.x.max_velocity": -1.0}, "parameter linear.x.max_velocity: must be greater than 0 (or NaN for none)"),
    ({"rate": 0}, "parameter rate: must be greater than 0 Hz, got 0"),
    ({"rate": 1.5}, "parameter watchdog: 0.5 s would expire between cycles at 1.5 Hz: it must be longer "
                    "than 2 cycles (1.33 s)"),
    ({"baud": 1200}, "parameter watchdog: 0.5 s would expire between cycles at 3.2 Hz (the rate the line fits)"),
]


@pytest.mark.parametrize("change, message", BAD, ids=[m.split(":")[0][10:] for _, m in BAD])
def test_a_bad_value_is_refused_with_its_message(change: Dict[str, Any], message: str) -> None:
    with pytest.raises(ConfigError) as refused:
        parse(dict(GOOD, **change))
    assert str(refused.value).startswith(message), str(refused.value)


def test_defaults_and_rounding() -> None:
    config = parse(dict(GOOD, watchdog=0.46, rate=50, wheel_separation_multiplier=1.1))
    assert (config.baud, config.timeout_ms, config.retries, config.cmd_vel_timeout) == (38400, 100, 3, 0.5)
    assert config.watchdog_tenths == 5 and config.rate == 50.0
    assert config.closed_loop and not config.open_loop and config.position_feedback
    assert math.isclose(config.separation, 0.33)
    assert math.isnan(config.linear.max_velocity)
    assert [w.joint for w in config.wheels] == ["left_wheel_joint", "right_wheel_joint"]


def test_the_wire_budget_lowers_a_rate_that_does_not_fit() -> None:
    # 4 wheels: 4 x (9 + 6) bytes of 10 bits = 15.6 ms at 38400 baud.
    assert math.isclose(wire_budget.cycle_seconds(4, 38400), 0.015625)
    assert wire_budget.fitting_rate(50, 4, 38400) == (50, "")
    rate, why = wire_budget.fitting_rate(50, 4, 9600)
    assert rate == 12.8 and "does not fit" in why and "62.5 ms" in why


def test_the_nodes_refuse_bad_parameters_at_start(tmp_path: Any) -> None:
    """Both executables, through rclpy's parameter handling: the message on
    standard error, exit status 2, started side by side to save time."""
    cases = [("torquill_ros.driver", {"wheel_radius": 0}, "parameter wheel_radius: must be greater than 0 m"),
             ("torquill_ros.driver", {"left_wheels": "128:M1"}, "parameter left_wheels: must be an array"),
             ("torquill_ros.driver", {"counts_per_revolution": None}, "parameter counts_per_revolution: must be given")]
    processes = []
    for i, (module, change, message) in enumerate(cases):
        parameters = {k: v for k, v in dict(GOOD, **change).items() if v is not None}
        path = tmp_path / ("bad%d.yaml" % i)
        path.write_text(yaml.safe_dump({"/**": {"ros__parameters": parameters}}))
        processes.append((subprocess.Popen([sys.executable, "-m", module, "--ros-args", "-r",
                                            "__ns:=/bad%d" % i, "--params-file", str(path)],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True),
                          message))
    # A parameter file rcl cannot read: one clear line, not a traceback.
    for module in ("torquill_ros.driver", "torquill_ros.lifecycle_driver"):
        processes.append((subprocess.Popen([sys.executable, "-m", module, "--ros-args", "--params-file",
                                            str(tmp_path / "missing.yaml")],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True),
                          "cannot start: failed to initialize rcl: Couldn't parse params file"))
    for process, message in processes:
        out, err = process.communicate(timeout=30)
        assert process.returncode == 2, (out, err)
        assert "_driver: " + message in err and "Traceback" not in err, err
