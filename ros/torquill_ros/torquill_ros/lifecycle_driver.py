"""The managed driver: `ros2 run torquill_ros torquill_lifecycle_driver`.

configure reads the parameters and opens the port; activate starts the
cycle, which arms each controller's watchdog before its first speed
command; deactivate stops the cycle, commands every wheel 0 and puts the
watchdogs back; cleanup closes the port. SIGINT, SIGTERM, SIGHUP or
SIGQUIT in any state stops the wheels the same way before the process ends.
"""

from __future__ import annotations

import sys
from typing import Any, List, Optional

from rclpy.lifecycle import LifecycleNode, State, TransitionCallbackReturn

from .config import ConfigError
from .link_counters import LinkSource
from .ros_node import DriverCore, declare_parameters, read_parameters, run, unknown_overrides

PROGRAM = "torquill_lifecycle_driver"


class LifecycleDriverNode(LifecycleNode):
    def __init__(self) -> None:
        super().__init__(PROGRAM)
        declare_parameters(self)
        self.core: Optional[DriverCore] = None
        self.links = LinkSource()  # one pipe for every configuration

    def on_configure(self, state: State) -> TransitionCallbackReturn:
        for name in unknown_overrides(self):
            self.get_logger().warning("unknown parameter %s ignored" % name)
        try:
            config = read_parameters(self)
        except ConfigError as error:
            self.get_logger().error(str(error))
            return TransitionCallbackReturn.FAILURE
        core = DriverCore(self, config, self.links)
        if not core.base.open():
            self.get_logger().error("cannot open %s: %s" % (config.port, core.base.open_error))
            core.destroy()
            return TransitionCallbackReturn.FAILURE
        self.core = core
        return TransitionCallbackReturn.SUCCESS

    def on_activate(self, state: State) -> TransitionCallbackReturn:
        assert self.core is not None
        self.core.latched = False
        self.core.command_time = float("-inf")  # a command from before activation does not drive
        self.core.start()
        return super().on_activate(state)

    def on_deactivate(self, state: State) -> TransitionCallbackReturn:
        assert self.core is not None
        self.core.halt_timer()
        self.core.stop_wheels()
        return super().on_deactivate(state)

    def on_cleanup(self, state: State) -> TransitionCallbackReturn:
        self.release()
        return TransitionCallbackReturn.SUCCESS

    def on_shutdown(self, state: State) -> TransitionCallbackReturn:
        self.finish()
        self.release()
        return TransitionCallbackReturn.SUCCESS

    def finish(self) -> bool:
        """Stop every wheel and restore the watchdogs if the cycle ran."""
        if self.core is None:
            return True
        self.core.halt_timer()
        return self.core.stop_wheels().ok

    def release(self) -> None:
        if self.core is not None:
            self.core.destroy()
            self.core.base.close()
            self.core = None

    def destroy_node(self) -> None:
        self.release()
        self.links.close()
        super().destroy_node()


def finish(node: Any) -> bool:
    return bool(node.finish())


def main(args: Optional[List[str]] = None) -> int:
    return run(PROGRAM, LifecycleDriverNode, finish, args)


if __name__ == "__main__":
    sys.exit(main())
