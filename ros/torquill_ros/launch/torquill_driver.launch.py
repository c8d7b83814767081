"""Starts the driver with one of the package's parameter files:

    ros2 launch torquill_ros torquill_driver.launch.py params:=/path/to/robot.yaml

(An example for a ROS installation: the project's tests do not run it, as
PyPI carries no `launch`.)
"""

import os

from ament_index_python.packages import get_package_share_directory
from launch import LaunchDescription
from launch.actions import DeclareLaunchArgument
from launch.substitutions import LaunchConfiguration
from launch_ros.actions import Node


def generate_launch_description():
    default = os.path.join(get_package_share_directory("torquill_ros"), "config", "one_controller.yaml")
    return LaunchDescription([
        DeclareLaunchArgument("params", default_value=default, description="the driver's parameter file"),
        Node(
            package="torquill_ros",
            executable="torquill_driver",
            name="torquill_driver",
            parameters=[LaunchConfiguration("params")],
            remappings=[("cmd_vel", "/cmd_vel"), ("odom", "/odom")],
            output="screen",
            # SIGINT on Ctrl-C: the driver stops every wheel and puts the watchdogs back.
            sigterm_timeout="5",
        ),
    ])
