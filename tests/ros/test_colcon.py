"""colcon builds the package in a scratch workspace, as a ROS user would,
and the installed executables are where `ros2 run` looks for them."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any

PACKAGE = Path(__file__).resolve().parents[2] / "ros" / "torquill_ros"


def test_colcon_build_in_a_scratch_workspace(tmp_path: Any) -> None:
    source = tmp_path / "src" / "torquill_ros"
    shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    colcon = Path(sys.executable).parent / "colcon"
    env = dict(os.environ, COLCON_HOME=str(tmp_path / "colcon-home"))
    result = subprocess.run([str(colcon), "build", "--base-paths", "src", "--event-handlers", "console_direct-"],
                            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stdout + result.stderr
    install = tmp_path / "install" / "torquill_ros"
    for executable in ("torquill_driver", "torquill_lifecycle_driver"):
        assert os.access(install / "lib" / "torquill_ros" / executable, os.X_OK)
    assert (install / "share" / "ament_index" / "resource_index" / "packages" / "torquill_ros").exists()
    assert (install / "share" / "torquill_ros" / "package.xml").exists()
    assert (install / "share" / "torquill_ros" / "config" / "two_controllers.yaml").exists()
