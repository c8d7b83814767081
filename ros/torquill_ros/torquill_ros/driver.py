"""The driver node: `python -m torquill_ros.driver --ros-args -p port:=/dev/ttyACM0 ...`,
or `ros2 run torquill_ros torquill_driver` once installed.

It opens the port at start (reopening with a back-off while the device is
away), arms each controller's watchdog before its first speed command,
drives until SIGINT, SIGTERM, SIGHUP, SIGQUIT or an rclpy shutdown, then
commands every wheel 0 and puts each watchdog back as it was found.
"""

from __future__ import annotations

import sys
from typing import List, Optional

from rclpy.node import Node

from .link_counters import LinkSource
from .ros_node import DriverCore, declare_parameters, read_parameters, run, unknown_overrides

PROGRAM = "torquill_driver"


class DriverNode(Node):
    def __init__(self) -> None:
        super().__init__(PROGRAM)
        declare_parameters(self)
        for name in unknown_overrides(self):
            self.get_logger().warning("unknown parameter %s ignored" % name)
        config = read_parameters(self)
        self.links = LinkSource()
        self.core = DriverCore(self, config, self.links)
        self.core.start()

    def destroy_node(self) -> None:
        # The port let go of first: its trace's last lines go to the pipe.
        self.core.base.close()
        self.links.close()
        super().destroy_node()


def finish(node: DriverNode) -> bool:
    node.core.halt_timer()
    return node.core.stop_wheels().ok


def main(args: Optional[List[str]] = None) -> int:
    return run(PROGRAM, DriverNode, finish, args)


if __name__ == "__main__":
    sys.exit(main())
