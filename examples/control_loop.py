"""A position control loop that survives a real serial line.

Copy the top half: one cycle reads the encoder and commands a speed; every
failure is sorted into what it means and handled as such:

* a damaged reply (noise on the line): skip this cycle, the next exchange
  starts clean;
* a silent controller (no answer within the timeout): keep trying (its
  watchdog has stopped the motors meanwhile); after a while, give up;
* a vanished device (adapter unplugged): drop the object, open the port
  again until it is back, and carry on.

The controller's own serial-timeout watchdog is armed first, so the motors
stop by themselves if this program dies or the cable comes loose. On every
way out it can catch (the end, an error, Ctrl-C, SIGTERM, SIGHUP, SIGQUIT, a
closed terminal or pipe; on Windows Ctrl-C, Ctrl-Break, a closed console
window) the motor is stopped and the watchdog setting, read before, put
back, each in a call of its own, with signals held meanwhile (a third
Ctrl-C abandons it, loudly); a controller that has gone is opened once more
for that, and what still fails is said. So the controller is left as it was
found; only a program killed outright (SIGKILL) leaves the watchdog armed,
which is its purpose: the motor stops half a second later.

Without --port it runs against a simulated controller and puts each kind of
failure on the line once, unplugging and replugging the device half-way.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import os
import sys
import tempfile
import time
from typing import Callable, Dict, Iterator, List, Optional, Tuple

from torquill_cli.stopping import Abandoned, Ended, Stops, ending_signals, read_back, signal_name
from torquill_python import Motor, Torquill

M1 = Motor.M1


def kind_of(error: RuntimeError) -> str:
    """"damaged", "silent", "gone" or "other", from the exception's text."""
    text = str(error)
    if text == "crc mismatch during reading":
        return "damaged"
    if text.startswith("timeout after ") or text == "Operation timed out":
        return "silent"
    # The system's text for EIO, as the C library words it in this process's
    # locale ("Input/output error" in English).
    if text.startswith(os.strerror(errno.EIO)):
        return "gone"
    return "other"


def speed_command(target: int, position: int, gain: float) -> int:
    """A proportional position controller. The command is clamped to -127..127:
    -128 is not a speed (set_speed would return False and send nothing)."""
    return max(-127, min(127, round(gain * (target - position))))


class Loop:
    def __init__(self, port: str, baud: int, timeout_ms: int, address: int,
                 watchdog: int, give_up_after: float) -> None:
        self.port, self.baud, self.timeout_ms, self.address = port, baud, timeout_ms, address
        self.watchdog = watchdog  # in the controller's unit (tenths of a second on ours)
        self.give_up_after = give_up_after
        self.controller: Optional[Torquill] = None
        self.watchdog_before: Optional[int] = None  # the setting found, to put back
        self.silent_since: Optional[float] = None
        self.counts = {"damaged": 0, "silent": 0, "gone": 0, "cannot connect": 0}
        self.reached = False  # whether any exchange with the controller worked
        self.cannot_connect: Optional[str] = None  # why the last connection failed
        self.stops = Stops("control_loop.py")

    def connect(self) -> bool:
        """Open the port and arm the watchdog; False while the device is away."""
        try:
            controller = Torquill(self.port, self.baud, self.timeout_ms, 3, self.address)
            if self.watchdog_before is None:
                self.watchdog_before = controller.read_serial_timeout()
                self.reached = True
            # Registered before the watchdog is armed: a way out from here on
            # still puts the setting back.
            self.controller = controller
            before = self.watchdog_before
            self.stops.changed("put the serial timeout back to %d" % before, lambda: self.last_call(
                lambda c: read_back(lambda: c.set_serial_timeout(before), c.read_serial_timeout, before)()))
            controller.set_serial_timeout(self.watchdog)
        except RuntimeError as error:
            self.controller = None
            # An opening failure's reason is the last line of its text
            # ("    1: No such file or directory"); an exchange's is its only one.
            reason = str(error).splitlines()[-1].strip().split(": ", 1)[-1]
            self.counts["cannot connect"] += 1
            if reason != self.cannot_connect:  # one line per reason, not one per cycle
                print("  cannot connect yet: %s" % reason)
            self.cannot_connect = reason
            return False
        self.cannot_connect = None
        return True

    def cycle(self, target: int) -> Optional[int]:
        """One control cycle: the position read, or None when it failed."""
        if self.controller is None and not self.connect():
            return None
        assert self.controller is not None
        try:
            position = self.controller.read_encoder(M1)
            self.stops.commanding("M1", lambda: self.last_call(lambda c: c.set_speed(M1, 0)))
            self.controller.set_speed(M1, speed_command(target, position, gain=0.05))
        except RuntimeError as error:
            self.failed(error)
            return None
        if self.silent_since is not None:
            print("  the controller answers again")
            self.silent_since = None
        return position

    def failed(self, error: RuntimeError) -> None:
        kind = kind_of(error)
        if kind == "other":
            raise error
        self.counts[kind] += 1
        if kind == "damaged":
            print("  damaged reply, cycle skipped: %s" % error)
        elif kind == "silent":
            now = time.monotonic()
            if self.silent_since is None:
                self.silent_since = now
                print("  no answer (%s); the watchdog stops the motors if this lasts" % error)
            elif now - self.silent_since > self.give_up_after:
                raise SystemExit("control_loop.py: the controller has been silent for %.0f s: giving up"
                                 % self.give_up_after)
        else:
            print("  the device went away (%s): reconnecting" % error)
            # The port stays open (and locked) while the object lives.
            self.controller = None

    def last_call(self, action: Callable[[Torquill], bool]) -> bool:
        """A call of the way out; a device that has gone is opened once more."""
        if self.controller is None:
            self.controller = Torquill(self.port, self.baud, self.timeout_ms, 3, self.address)
        return action(self.controller)


def run(loop: Loop, target: int, seconds: float, period: float,
        on_cycle: Callable[[int], None] = lambda cycle: None) -> int:
    """The loop for ``seconds``; the exit status: 0 when it reached the
    controller and left it as found, else 1."""
    ends = time.monotonic() + seconds
    cycle = 0

    def cycles() -> None:
        nonlocal cycle
        while time.monotonic() < ends:
            on_cycle(cycle)
            position = loop.cycle(target)
            if position is not None and cycle % 10 == 0:
                print("cycle %3d: position %d" % (cycle, position))
            cycle += 1
            time.sleep(period)

    try:
        loop.stops.around(cycles)
    finally:
        outcome = loop.stops.outcome
        for line in outcome.warnings():
            print(line, file=sys.stderr)
        for setting in outcome.put_back():
            print(setting.replace("put the serial timeout back", "serial timeout put back"))
    if not loop.reached:
        print("control_loop.py: never reached the controller in %g s: %s"
              % (seconds, loop.cannot_connect), file=sys.stderr)
        return 1
    print("done after %d cycles; failures: %s" % (cycle, ", ".join(
        "%s %d" % item for item in loop.counts.items())))
    return 0 if outcome.ok else 1


# -- Trying it without hardware ----------------------------------------------


@contextlib.contextmanager
def simulated_line(address: int) -> Iterator[Tuple[str, Callable[[int], None]]]:
    """A simulated controller behind a stable path (as /dev/serial/by-id gives
    a real one), and a schedule of line trouble for the loop's cycles: yields
    the path and the hook to call before each cycle."""
    from torquill_sim import Simulator

    with tempfile.TemporaryDirectory() as folder, contextlib.ExitStack() as stack:
        link = os.path.join(folder, "controller")
        sims = [stack.enter_context(Simulator(addresses=(address,), frozen=False))]
        os.symlink(sims[0].port, link)

        def unplug() -> None:
            # The stable path goes first, as a real adapter's does: the
            # reconnect never reaches the old pseudo-terminal, nor another
            # program's that happens to get its name next.
            os.remove(link)
            sims[-1].hangup()

        def replug() -> None:
            sims.append(stack.enter_context(Simulator(addresses=(address,), frozen=False)))
            os.symlink(sims[-1].port, link)

        schedule: Dict[int, Callable[[], None]] = {
            8: lambda: sims[-1].inject("corrupt"),  # noise damages a reply
            14: lambda: sims[-1].inject("drop"),  # one reply is lost
            20: unplug,  # the adapter is unplugged...
            24: replug,  # ...and plugged in again
        }

        def on_cycle(cycle: int) -> None:
            action = schedule.get(cycle)
            if action is not None:
                action()

        yield link, on_cycle


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--port", help="serial port of a real controller; prefer its "
                        "/dev/serial/by-id path (default: a simulated one)")
    parser.add_argument("--baud", type=int, default=38400, help="baud rate (default: %(default)s)")
    parser.add_argument("--address", type=int, default=128, help="controller address (default: %(default)s)")
    parser.add_argument("--timeout", type=int, default=50,
                        help="reply timeout in milliseconds (default: %(default)s)")
    parser.add_argument("--target", type=int, default=5000,
                        help="position to hold, in counts (default: %(default)s)")
    parser.add_argument("--seconds", type=float, default=3.0, help="how long to run (default: %(default)s)")
    args = parser.parse_args(argv)

    loop: Optional[Loop] = None

    def left_as_found(status: int) -> int:
        return status if loop is None or loop.stops.outcome.ok else 1

    with ending_signals("control_loop.py", to_the_end=True):
        try:
            with contextlib.ExitStack() as stack:
                on_cycle: Callable[[int], None] = lambda cycle: None
                port = args.port
                if port is None:
                    port, on_cycle = stack.enter_context(simulated_line(args.address))
                    print("simulated controller at %s\n" % port)
                loop = Loop(port, args.baud, args.timeout, args.address, watchdog=5, give_up_after=5.0)
                return run(loop, args.target, args.seconds, period=0.05, on_cycle=on_cycle)
        except RuntimeError as error:
            print("control_loop.py: %s" % str(error).splitlines()[0], file=sys.stderr)
            return 1
        except (KeyboardInterrupt, Abandoned):
            print("control_loop.py: interrupted", file=sys.stderr)
            return left_as_found(130)
        except Ended as end:
            print("control_loop.py: ended by %s" % signal_name(end.signum), file=sys.stderr)
            return left_as_found(end.status)
        except BrokenPipeError:  # the reader of standard output went away
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return left_as_found(141)


if __name__ == "__main__":
    sys.exit(main())
