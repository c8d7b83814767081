"""Two controllers on one serial line: one object, an address per call.

Controllers of this protocol share a line by address (128 to 135, set on
each controller). One `Torquill` opens the port; every method's `address`
argument picks the controller for that one call, and the address given to
the constructor is used when a call names none. Here a four-wheeled base has
its left wheels on the controller at 128 and its right wheels on 129.

Without --port it runs against two simulated controllers on one line.
"""

from __future__ import annotations

import argparse
import contextlib
import sys
import time
from typing import List, Optional, Tuple

from torquill_python import Motor, Torquill

LEFT, RIGHT = 128, 129


def set_wheels(base: Torquill, left: int, right: int) -> None:
    """Both channels of each side's controller; speeds -127..127 (-128 would
    return False and send nothing)."""
    for address, speed in ((LEFT, left), (RIGHT, right)):
        base.set_speed(Motor.M1, speed, address=address)
        base.set_speed(Motor.M2, speed, address=address)


def wheel_positions(base: Torquill) -> List[int]:
    # read_encoder keeps the wraps per address and channel: each controller's
    # positions run on past +-2**31 independently of the other's.
    return [base.read_encoder(motor, address=address)
            for address in (LEFT, RIGHT) for motor in (Motor.M1, Motor.M2)]


def drive(base: Torquill, moves: List[Tuple[str, int, int]], seconds: float) -> None:
    for label, left, right in moves:
        set_wheels(base, left, right)
        time.sleep(seconds)
        left_m1, left_m2, right_m1, right_m2 = wheel_positions(base)
        print("%-10s left: M1 %6d  M2 %6d   right: M1 %6d  M2 %6d"
              % (label, left_m1, left_m2, right_m1, right_m2))


def stop_wheels(base: Torquill) -> List[Tuple[str, RuntimeError]]:
    """Stop all four wheels, each in an attempt of its own: one failure must
    not leave the other three running. Returns the wheels that did not
    acknowledge, with why. A Ctrl-C meanwhile starts that wheel's stop over
    rather than cutting it short."""
    failed: List[Tuple[str, RuntimeError]] = []
    for address in (LEFT, RIGHT):
        for motor, name in ((Motor.M1, "M1"), (Motor.M2, "M2")):
            while True:
                try:
                    base.set_speed(motor, 0, address=address)
                    break
                except KeyboardInterrupt:
                    continue
                except RuntimeError as error:
                    failed.append(("%d %s" % (address, name), error))
                    break
    return failed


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
    status = 0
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
                drive(base, moves, args.seconds)
            except RuntimeError as error:
                print("two_controllers.py: %s" % one_line(error, args.baud), file=sys.stderr)
                status = 1
            except KeyboardInterrupt:
                print("two_controllers.py: interrupted", file=sys.stderr)
                status = 130
            finally:
                not_stopped = stop_wheels(base)
            if not_stopped:
                print("two_controllers.py: COULD NOT STOP %s (%s): stop them by hand"
                      % (", ".join(wheel for wheel, _ in not_stopped),
                         str(not_stopped[0][1]).splitlines()[0]), file=sys.stderr)
                return 1
    except RuntimeError as error:
        print("two_controllers.py: %s" % one_line(error, args.baud), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("two_controllers.py: interrupted", file=sys.stderr)
        return 130
    return status

if __name__ == "__main__":
    sys.exit(main())
