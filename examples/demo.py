"""Drive both channels of a motor controller through a short motion profile.

With no --port, a simulated controller is started on a pseudo-terminal in a
process of its own, and one injected fault shows what a failed exchange looks
like. With --port, the same profile drives a real controller: make sure its
motors are free to turn.
"""

from __future__ import annotations

import argparse
import contextlib
import sys
import time
from typing import Callable, Iterator, List, Optional, TextIO, Tuple

from torquill_python import Motor, Torquill

M1, M2 = Motor.M1, Motor.M2

Step = Tuple[str, Callable[[Torquill], bool]]

PROFILE: List[Step] = [
    ("M1 forward, M2 back", lambda t: t.set_speed(M1, 40) and t.set_speed(M2, -20)),
    ("drive ahead", lambda t: t.drive(30)),
    ("turn while driving", lambda t: t.turn(15)),
    ("drive back", lambda t: t.drive(-25) and t.turn(0)),
    ("duty per channel", lambda t: t.set_speed_duty(M1, 3000) and t.set_speed_duty(M2, -1500)),
    ("duty for both", lambda t: t.drive_duty(2000)),
    ("stop", lambda t: t.set_speed(M1, 0) and t.set_speed(M2, 0)),
]

HEADER = "{:<22} {:>12} {:>9} {:>9} {:>12} {:>9} {:>9}".format(
    "step", "M1 position", "M1 speed", "M1 error", "M2 position", "M2 speed", "M2 error"
)


def sample(controller: Torquill, label: str) -> str:
    """One row of readings: position, speed and speed error per channel."""
    cells = []
    for motor in (M1, M2):
        cells += [
            controller.read_encoder(motor),
            controller.read_encoder_speed(motor),
            controller.read_speed_error(motor),
        ]
    return "{:<22} {:>12} {:>9} {:>9} {:>12} {:>9} {:>9}".format(label, *cells)


def run_profile(controller: Torquill, out: TextIO, step_seconds: float) -> None:
    live = out.isatty()
    print(HEADER, file=out)
    for label, command in PROFILE:
        if not command(controller):
            raise SystemExit(f"the controller refused: {label}")
        ends = time.monotonic() + step_seconds
        row = sample(controller, label)
        while live and time.monotonic() < ends:
            # Rewrite the current row in place while the step runs.
            out.write("\r\x1b[2K" + row)
            out.flush()
            time.sleep(0.1)
            row = sample(controller, label)
        if not live:
            time.sleep(step_seconds)
            row = sample(controller, label)
        out.write(("\r\x1b[2K" if live else "") + row + "\n")


def configure(controller: Torquill) -> None:
    print("\nsettings")
    print("  set_velocity_pid(M1, qpps=44000, p=1, i=2, d=3) ->",
          controller.set_velocity_pid(M1, 44000, 1, 2, 3))
    print("  set_serial_timeout(10) ->", controller.set_serial_timeout(10))
    print("  read_serial_timeout() ->", controller.read_serial_timeout())
    print("  read_position_error(M1) ->", controller.read_position_error(M1))
    print("  set_speed(M1, -128) ->", controller.set_speed(M1, -128), "(no such speed: nothing sent)")


def show_fault(controller: Torquill, inject: Callable[[str], None]) -> None:
    print("\na damaged reply, as a caller sees it")
    inject("corrupt")
    try:
        controller.read_encoder(M1)
    except RuntimeError as error:
        print(f"  read_encoder(M1) raised RuntimeError: {error}")
    print("  the next call works again:", controller.read_encoder(M1))


@contextlib.contextmanager
def simulated_port(address: int) -> Iterator[Tuple[str, Callable[[str], None]]]:
    from torquill_sim import Simulator

    # Encoders move with time, as on a real controller.
    with Simulator(addresses=(address,), frozen=False) as sim:
        yield sim.port, lambda kind: sim.inject(kind)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0] if __doc__ else None,
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    parser.add_argument("--port", help="serial port of a real controller (default: start a simulated one)")
    parser.add_argument("--baud", type=int, default=38400, help="baud rate")
    parser.add_argument("--address", type=int, default=128, help="controller address")
    parser.add_argument("--timeout", type=int, default=100, help="reply timeout in milliseconds")
    parser.add_argument("--retries", type=int, default=3, help="attempts per write")
    parser.add_argument("--step-seconds", type=float, default=1.0, help="duration of each profile step")
    args = parser.parse_args(argv)

    with contextlib.ExitStack() as stack:
        inject: Optional[Callable[[str], None]] = None
        port = args.port
        if port is None:
            port, inject = stack.enter_context(simulated_port(args.address))
            print(f"simulated controller on {port} (address {args.address})\n")
        controller = Torquill(port, args.baud, args.timeout, args.retries, args.address)
        try:
            run_profile(controller, sys.stdout, args.step_seconds)
            configure(controller)
            if inject is not None:
                show_fault(controller, inject)
        finally:
            controller.set_speed(M1, 0)
            controller.set_speed(M2, 0)
            del controller
    return 0


if __name__ == "__main__":
    sys.exit(main())
