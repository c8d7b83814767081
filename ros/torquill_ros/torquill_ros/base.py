"""The wheels on the serial line: one control cycle's exchanges, the
controllers' watchdogs, back-off of a failing controller, reopening a
vanished port, and stopping every wheel on the way out. No ROS here.

Every call runs on the caller's thread and holds the interpreter lock
through its exchange (the module's design), so the driver makes them all
from its one timer callback.
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Tuple

from .config import Config, WheelSetup
from .link_counters import LinkCounters, LinkSource, kind_of
from .wheel_velocity import ClosedLoop, OpenLoop

BACKOFF_FIRST = 0.1  # s a failed controller is first skipped for
BACKOFF_MAX = 2.0  # s, the longest it is skipped
REOPEN_FIRST = 0.25  # s before the first attempt to reopen a vanished port
REOPEN_MAX = 4.0


def _backoff(failures: int, first: float, longest: float) -> float:
    return min(longest, first * 2 ** max(0, failures - 1))


@dataclass
class Wheel:
    setup: WheelSetup
    loop: OpenLoop
    position: Optional[int] = None  # counts at the last read, direction applied
    read_time: float = 0.0
    speed: Optional[float] = None  # counts per second, from the last two reads
    angle: float = 0.0  # rad turned since start, kept across reconnects
    fresh: bool = False  # read in this cycle
    odometry_position: Optional[int] = None  # position at the last odometry step
    last_command: Optional[int] = None  # the last acknowledged speed command

    @property
    def sign(self) -> int:
        return -1 if self.setup.inverted else 1


@dataclass
class Controller:
    address: int
    wheels: List[Wheel]
    counters: LinkCounters
    connected: bool = False
    state: str = "not yet reached"
    failures: int = 0
    retry_at: float = 0.0
    watchdog_found: Optional[int] = None  # the setting found, put back on the way out
    armed: bool = False
    # A watchdog was sent and not yet put back: it may be in force even if
    # unacknowledged (a lost reply) or after the port was reopened.
    watchdog_sent: bool = False
    write_failures: int = 0
    last_failed_write: str = ""


@dataclass
class StopReport:
    """What the way out did: every wheel stopped and every watchdog put back,
    or the texts of what could not be done."""

    problems: List[str] = field(default_factory=list)
    restored: Dict[int, int] = field(default_factory=dict)

    @property
    def ok(self) -> bool:
        return not self.problems


class Base:
    def __init__(self, config: Config, opener: Optional[Callable[..., object]] = None,
                 clock: Callable[[], float] = time.monotonic, links: Optional[LinkSource] = None) -> None:
        self.config = config
        self.links = links if links is not None else LinkSource(live=False)
        self.clock = clock
        if opener is None:
            from torquill_python import Torquill
            opener = Torquill
        self._opener = opener
        from torquill_python import Motor
        self._motors = {1: Motor.M1, 2: Motor.M2}
        self.link: Optional[object] = None  # the Torquill object while the port is open
        self.open_failures = 0
        self.reopen_at = 0.0
        self.open_error = ""
        self.reconnects = 0
        self.gone_reason = ""  # why the open port was lost, until it is open again
        self.wheels: List[Wheel] = []
        for setup in config.wheels:
            if config.closed_loop:
                loop: OpenLoop = ClosedLoop(config.max_wheel_speed, config.velocity_kp, config.velocity_ki)
            else:
                loop = OpenLoop(config.max_wheel_speed)
            self.wheels.append(Wheel(setup, loop))
        self.controllers = [Controller(address, [w for w in self.wheels if w.setup.address == address],
                                       self.links.counters_for(config.port, address)) for address in config.addresses]
        self._odometry_time: Optional[float] = None
        self._ever_opened = False

    # -- the port --------------------------------------------------------------

    def open(self) -> bool:
        """Open the port if it is closed and its back-off has passed."""
        if self.link is not None:
            return True
        now = self.clock()
        if now < self.reopen_at:
            return False
        cfg = self.config
        try:
            with self.links.tracing():
                self.link = self._opener(cfg.port, cfg.baud, cfg.timeout_ms, cfg.retries, cfg.addresses[0])
        except RuntimeError as error:
            # An opening failure's reason is the last line of its text.
            self.open_error = str(error).splitlines()[-1].strip().split(": ", 1)[-1]
            self.open_failures += 1
            self.reopen_at = now + _backoff(self.open_failures, REOPEN_FIRST, REOPEN_MAX)
            prefix = "device gone (%s); " % self.gone_reason if self.gone_reason else ""
            for controller in self.controllers:
                controller.connected = False
                controller.state = "%sthe port cannot be opened: %s" % (prefix, self.open_error)
            return False
        if self._ever_opened:
            self.reconnects += 1
        self._ever_opened = True
        self.open_failures = 0
        self.open_error = ""
        self.gone_reason = ""
        for controller in self.controllers:
            controller.retry_at = 0.0
            controller.armed = False
        return True

    def close(self) -> None:
        """Drop the port (it closes with its last reference) and forget the
        encoder baselines: a device that comes back may count afresh."""
        self.link = None
        for wheel in self.wheels:
            wheel.position = wheel.speed = wheel.odometry_position = None
            wheel.loop.reset()
        for controller in self.controllers:
            controller.connected = False
            controller.armed = False

    def _gone(self, error: BaseException) -> None:
        self.close()
        self.open_failures = 1
        self.reopen_at = self.clock() + REOPEN_FIRST
        self.gone_reason = str(error).splitlines()[0]
        for controller in self.controllers:
            controller.state = "device gone (%s); reopening" % self.gone_reason

    # -- one cycle -------------------------------------------------------------

    def cycle(self, targets: Dict[str, float]) -> None:
        """Read every reachable wheel's encoder and command its speed.
        `targets` holds each side's wheel speed in counts per second."""
        for wheel in self.wheels:
            wheel.fresh = False
        if not self.open():
            return
        for controller in self.controllers:
            if self.link is None:
                break  # the port went away during this cycle
            if self.clock() < controller.retry_at:
                continue
            self._serve(controller, targets)

    def _serve(self, controller: Controller, targets: Dict[str, float]) -> None:
        link = self.link
        address = controller.address
        step = "arming the watchdog"
        try:
            if not controller.armed:
                tenths = self.config.watchdog_tenths
                if tenths:
                    if controller.watchdog_found is None:
                        step = "reading the watchdog setting"
                        controller.watchdog_found = link.read_serial_timeout(address)  # type: ignore[attr-defined]
                        controller.counters.record(True)
                    step = "arming the watchdog"
                    controller.watchdog_sent = True
                    self._write(controller, "set_serial_timeout(%d)" % tenths,
                                lambda: link.set_serial_timeout(tenths, address))  # type: ignore[attr-defined]
                controller.armed = True
            for wheel in controller.wheels:
                step = "reading the encoder of %s" % wheel.setup.joint
                count = link.read_encoder(self._motors[wheel.setup.motor], address)  # type: ignore[attr-defined]
                controller.counters.record(True)
                self._measured(wheel, wheel.sign * count, self.clock())
            for wheel in controller.wheels:
                command = wheel.loop.command(targets[wheel.setup.side], wheel.speed,
                                             1.0 / self.config.rate)
                wire = wheel.sign * command
                step = "commanding %s" % wheel.setup.joint
                self._write(controller, "set_speed(M%d, %d)" % (wheel.setup.motor, wire),
                            lambda: link.set_speed(self._motors[wheel.setup.motor], wire, address))  # type: ignore[attr-defined]
                wheel.last_command = command
        except RuntimeError as error:
            controller.counters.record(False, error)
            if kind_of(error) == "gone":
                self._gone(error)
                return
            controller.connected = False
            controller.failures += 1
            delay = _backoff(controller.failures, BACKOFF_FIRST, BACKOFF_MAX)
            controller.retry_at = self.clock() + delay
            controller.state = "%s failed: %s (retrying in %.1f s)" % (step, str(error).splitlines()[0], delay)
            for wheel in controller.wheels:
                wheel.fresh = False
            return
        controller.connected = True
        controller.failures = 0
        controller.state = "connected"

    def _write(self, controller: Controller, what: str, call: Callable[[], object]) -> None:
        """A write that is done only when acknowledged: a failure is kept for
        the diagnostics and raised on."""
        try:
            result = call()
        except RuntimeError as error:
            controller.write_failures += 1
            controller.last_failed_write = "%s: %s" % (what, str(error).splitlines()[0])
            raise
        if result is not True:  # only the -128 refusal returns False; never sent here
            controller.write_failures += 1
            controller.last_failed_write = "%s: not sent" % what
            raise RuntimeError("%s was not sent" % what)
        controller.counters.record(True)

    def _measured(self, wheel: Wheel, position: int, now: float) -> None:
        cpr = self.config.counts_per_revolution
        if wheel.position is not None:
            dt = now - wheel.read_time
            delta = position - wheel.position
            wheel.angle += delta / cpr * 2 * math.pi
            if dt > 0:
                wheel.speed = delta / dt
        wheel.position = position
        wheel.read_time = now
        wheel.fresh = True

    # -- odometry --------------------------------------------------------------

    def travel(self) -> Optional[Tuple[float, float, float]]:
        """Each side's travel (m) since the last step and that step's
        seconds, or None when a side has no fresh wheel (odometry stale).

        A wheel's travel counts only when it was read at the previous step
        too; a wheel that missed one (its sibling covered it) or comes back
        after the port was reopened only takes a new baseline."""
        now = self.clock()
        sides: Dict[str, List[int]] = {"left": [], "right": []}
        fresh = {"left": False, "right": False}
        for wheel in self.wheels:
            if wheel.fresh:
                fresh[wheel.setup.side] = True
                if wheel.odometry_position is not None:
                    sides[wheel.setup.side].append(wheel.position - wheel.odometry_position)  # type: ignore[operator]
        if not (fresh["left"] and fresh["right"]):
            return None  # keep every baseline: the travel is counted once both sides are back
        for wheel in self.wheels:
            wheel.odometry_position = wheel.position if wheel.fresh else None
        last, self._odometry_time = self._odometry_time, now
        if not sides["left"] or not sides["right"] or last is None:
            return 0.0, 0.0, 0.0  # a new baseline
        scale = 2 * math.pi / self.config.counts_per_revolution
        left = sum(sides["left"]) / len(sides["left"]) * scale * self.config.left_radius
        right = sum(sides["right"]) / len(sides["right"]) * scale * self.config.right_radius
        return left, right, now - last

    def side_speeds(self) -> Optional[Tuple[float, float]]:
        """Each side's mean measured speed in m/s, or None."""
        speeds: Dict[str, List[float]] = {"left": [], "right": []}
        for wheel in self.wheels:
            if wheel.fresh and wheel.speed is not None:
                speeds[wheel.setup.side].append(wheel.speed)
        if not speeds["left"] or not speeds["right"]:
            return None
        scale = 2 * math.pi / self.config.counts_per_revolution
        return (sum(speeds["left"]) / len(speeds["left"]) * scale * self.config.left_radius,
                sum(speeds["right"]) / len(speeds["right"]) * scale * self.config.right_radius)

    # -- the way out -----------------------------------------------------------

    def stop(self, restore: bool = True) -> StopReport:
        """Command every wheel 0 and, with `restore`, put each watchdog back
        as found. Each step is an attempt of its own, so that a failed stop
        still restores; a Ctrl-C meanwhile starts that step over."""
        report = StopReport()
        if self.link is None:
            # Gone or never open: an armed watchdog stops the wheels.
            if any(c.armed or c.watchdog_found is not None for c in self.controllers):
                report.problems.append("the port is not open: nothing could be sent; "
                                       "the controllers' watchdogs stop the wheels")
            return report
        link = self.link
        for controller in self.controllers:
            address = controller.address
            steps: List[Tuple[str, Callable[[], object]]] = []
            for wheel in controller.wheels:
                motor = self._motors[wheel.setup.motor]
                steps.append(("stop %s (controller %d M%d)" % (wheel.setup.joint, address, wheel.setup.motor),
                              lambda motor=motor: link.set_speed(motor, 0, address)))  # type: ignore[attr-defined]
            found = controller.watchdog_found
            if restore and found is not None and controller.watchdog_sent:
                steps.append(("put controller %d's serial timeout back to %d" % (address, found),
                              lambda found=found: link.set_serial_timeout(found, address)))  # type: ignore[attr-defined]
            for what, call in steps:
                while True:
                    try:
                        self._write(controller, what, call)
                        break
                    except KeyboardInterrupt:
                        continue
                    except RuntimeError as error:
                        controller.counters.record(False, error)
                        report.problems.append("could not %s: %s" % (what, str(error).splitlines()[0]))
                        break
            for wheel in controller.wheels:
                wheel.last_command = 0
            if restore and found is not None and controller.watchdog_sent and not any(
                    "serial timeout back" in p and "controller %d'" % address in p for p in report.problems):
                report.restored[address] = found
                controller.armed = controller.watchdog_sent = False
        return report
