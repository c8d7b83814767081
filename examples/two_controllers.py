"""Two controllers on one serial line: one object, an address per call.

Controllers of this protocol share a line by address (128 to 135, set on
each controller). One `Torquill` opens the port; every method's `address`
argument picks the controller for that one call, and the address given to
the constructor is used when a call names none. Here a four-wheeled base has
its left wheels on the controller at 128 and its right wheels on 129.

Without --port it runs against two simulated controllers on one line.

All four wheels are stopped on every way out: the end, an error, Ctrl-C,
SIGTERM, SIGHUP, SIGQUIT, a closed terminal or pipe (on Windows: Ctrl-C,
Ctrl-Break, a closed console window), each wheel in a call of its own so that
one failure leaves no other running; signals that come meanwhile are held,
and a third Ctrl-C abandons the stop, loudly. Nothing else is written.
SIGKILL cannot be caught: it leaves the wheels as last commanded, unless the
controllers' own serial-timeout watchdog is armed.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import time
from typing import Callable, List, Optional, Tuple

from torquill_cli.stopping import Abandoned, Ended, Stops, ending_signals, signal_name
from torquill_python import Motor, Torquill

LEFT, RIGHT = 128, 129


def set_wheels(base: Torquill, stops: Stops, left: int, right: int) -> None:
    """Both channels of each side's controller; speeds -127..127 (-128 would
    return False and send nothing). Each wheel's stop is registered before
    its first command: an unacknowledged command may still have arrived."""
    for address, speed in ((LEFT, left), (RIGHT, right)):
        for motor, name in ((Motor.M1, "M1"), (Motor.M2, "M2")):
            stops.commanding("%d %s" % (address, name), stop_wheel(base, motor, address))
            base.set_speed(motor, speed, address=address)


def stop_wheel(base: Torquill, motor: Motor, address: int) -> Callable[[], bool]:
    return lambda: base.set_speed(motor, 0, address=address)


def wheel_positions(base: Torquill) -> List[int]:
    # read_encoder keeps the wraps per address and channel: each controller's
    # positions run on past +-2**31 independently of the other's.
    return [base.read_encoder(motor, address=address)
            for address in (LEFT, RIGHT) for motor in (Motor.M1, Motor.M2)]


def drive(base: Torquill, stops: Stops, moves: List[Tuple[str, int, int]], seconds: float) -> None:
    for label, left, right in moves:
        set_wheels(base, stops, left, right)
        time.sleep(seconds)
        left_m1, left_m2, right_m1, right_m2 = wheel_positions(base)
        print("%-10s left: M1 %6d  M2 %6d   right: M1 %6d  M2 %6d"
              % (label, left_m1, left_m2, right_m1, right_m2))


def one_line(error: RuntimeError, baud: int) -> str:
    """An opening failure's reason is its last line; an exchange's text is one line."""
    lines = str(error).strip().splitlines()
    if len(lines) > 1:
        return lines[-1].strip().split(": ", 1)[-1]
    return "%s (is a controller set to each of the addresses %d and %d, at %d baud?)" % (
        lines[0], LEFT, RIGHT, baud)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--port", help="serial port of the line (default: two simulated controllers)")
    parser.add_argument("--baud", type=int, default=38400,
                        help="baud rate of both controllers (default: %(default)s)")
    parser.add_argument("--seconds", type=float, default=0.5,
                        help="duration of each move (default: %(default)s)")
    args = parser.parse_args(argv)
    moves = [("ahead", 40, 40), ("turn left", -20, 20), ("arc right", 50, 25)]
    with ending_signals("two_controllers.py", to_the_end=True):
        return run(args, moves)


def run(args: argparse.Namespace, moves: List[Tuple[str, int, int]]) -> int:
    base: Optional[Torquill] = None

    def settle() -> None:  # the stops reached both controllers, not only acknowledged
        for address in (LEFT, RIGHT):
            if base is not None:
                base.read_serial_timeout(address=address)

    stops = Stops("two_controllers.py", settle=settle)
    try:
        with contextlib.ExitStack() as stack:
            port = args.port
            if port is None:
                from torquill_sim import Simulator

                port = stack.enter_context(Simulator(addresses=(LEFT, RIGHT), frozen=False)).port
                print("two simulated controllers (%d, %d) on %s\n" % (LEFT, RIGHT, port))
            base = Torquill(port, args.baud, 50, 3, LEFT)
            # Both controllers answer a read before anything moves.
            for address in (LEFT, RIGHT):
                base.read_serial_timeout(address=address)
            try:
                stops.around(lambda: drive(base, stops, moves, args.seconds))
            finally:
                for line in stops.outcome.warnings():
                    print(line, file=sys.stderr)
    except RuntimeError as error:
        print("two_controllers.py: %s" % one_line(error, args.baud), file=sys.stderr)
        status = 1
    except (KeyboardInterrupt, Abandoned):
        print("two_controllers.py: interrupted", file=sys.stderr)
        status = 130
    except Ended as end:
        print("two_controllers.py: ended by %s" % signal_name(end.signum), file=sys.stderr)
        status = end.status
    except BrokenPipeError:  # the reader of standard output went away
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 141
    else:
        status = 0
    return status if stops.outcome.ok else 1


if __name__ == "__main__":
    sys.exit(main())
