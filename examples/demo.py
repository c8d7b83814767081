"""Drive both channels of a motor controller through a short motion profile.

With no --port, a simulated controller is started on a pseudo-terminal in a
process of its own, and one injected fault shows what a failed exchange looks
like. With --port, the same profile drives a real controller: make sure its
motors are free to turn. The controller is left as it was found: both
channels are stopped and the serial-timeout watchdog setting, read first, is
put back on every way out: the end, an error, Ctrl-C, SIGTERM, SIGHUP,
SIGQUIT, a closed terminal or pipe (on Windows: Ctrl-C, Ctrl-Break, a closed
console window). Signals that come during that stop are held; a third Ctrl-C
abandons it, loudly. SIGKILL cannot be caught: it leaves the motors running
and the demo's watchdog setting (1 s) in place, if the profile had got that
far. The velocity PID gains, which cannot be read back, are written only
with --tune.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import time
from typing import Callable, Iterator, List, Optional, TextIO, Tuple

from torquill_cli.stopping import Abandoned, Ended, Stops, ending_signals, read_back, signal_name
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


# Velocity PID gains written by --tune when none are given: full speed at
# 12700 counts per second (speed 127 on the simulated motor) and a moderate,
# proportional-led loop in the simulated controller's scale (proportional
# and integral per 1000, derivative in milliseconds).
DEFAULT_GAINS = (12700, 1000, 500, 0)


def gains(text: str) -> Tuple[int, int, int, int]:
    """QPPS,P,I,D as four whole numbers."""
    parts = text.split(",")
    try:
        values = [int(part) for part in parts]
    except ValueError:
        values = []
    if len(values) != 4:
        raise argparse.ArgumentTypeError(f"{text!r}: give four whole numbers QPPS,P,I,D, e.g. 12700,1000,500,0")
    return values[0], values[1], values[2], values[3]


def configure(controller: Torquill, tune: Optional[Tuple[int, int, int, int]], stops: Stops,
              watchdog: int) -> None:
    print("\nsettings")
    if tune is not None:
        qpps, p, i, d = tune
        print(f"  writing M1's velocity PID gains qpps={qpps}, p={p}, i={i}, d={d}: they stay on the "
              "controller, the old ones cannot be read back")
        print(f"  set_velocity_pid(M1, {qpps}, {p}, {i}, {d}) ->", controller.set_velocity_pid(M1, qpps, p, i, d))
    else:
        print("  set_velocity_pid: skipped (gains cannot be read back to be restored; --tune writes them)")
    stops.changed(f"put the serial timeout back to {watchdog}",
                  read_back(lambda: controller.set_serial_timeout(watchdog), controller.read_serial_timeout, watchdog))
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


def one_line(error: RuntimeError) -> str:
    """The exception's text in one line: its first line and, for an
    opening failure, the reason on its last."""
    lines = str(error).strip().splitlines()
    if len(lines) == 1:
        return lines[0]
    return "%s: %s" % (lines[0], lines[-1].strip().split(": ", 1)[-1])


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--port", help="serial port of a real controller (default: start a simulated one)")
    parser.add_argument("--baud", type=int, default=38400, help="baud rate (default: %(default)s)")
    parser.add_argument("--address", type=int, default=128, help="controller address (default: %(default)s)")
    parser.add_argument("--timeout", type=int, default=100,
                        help="reply timeout in milliseconds (default: %(default)s)")
    parser.add_argument("--retries", type=int, default=3, help="attempts per write (default: %(default)s)")
    parser.add_argument("--step-seconds", type=float, default=1.0,
                        help="duration of each profile step (default: %(default)s)")
    parser.add_argument("--tune", nargs="?", type=gains, const=DEFAULT_GAINS, metavar="QPPS,P,I,D",
                        help="also write M1's velocity PID gains, QPPS,P,I,D in the controller's own "
                             "scale (alone: %s). They persist on the controller after the demo: the "
                             "old ones cannot be read back to be restored. Without --port the "
                             "simulated controller always gets them." % ",".join(map(str, DEFAULT_GAINS)))
    args = parser.parse_args(argv)

    with ending_signals("demo.py", to_the_end=True):
        return run(args)


def run(args: argparse.Namespace) -> int:
    stops = Stops("demo.py", describe=lambda error: one_line(error) if isinstance(error, RuntimeError) else str(error))
    try:
        with contextlib.ExitStack() as stack:
            inject: Optional[Callable[[str], None]] = None
            port = args.port
            if port is None:
                port, inject = stack.enter_context(simulated_port(args.address))
                print(f"simulated controller on {port} (address {args.address})\n")
            controller = Torquill(port, args.baud, args.timeout, args.retries, args.address)
            watchdog = controller.read_serial_timeout()  # before anything changes
            stops.settle = controller.read_serial_timeout  # the stops reached it, not only acknowledged

            def demo() -> None:
                # Registered before the first command: an unacknowledged one may still have arrived.
                stops.commanding("M1", lambda: controller.set_speed(M1, 0))
                stops.commanding("M2", lambda: controller.set_speed(M2, 0))
                run_profile(controller, sys.stdout, args.step_seconds)
                configure(controller, args.tune if args.port is not None else args.tune or DEFAULT_GAINS,
                          stops, watchdog)
                if inject is not None:
                    show_fault(controller, inject)

            try:
                stops.around(demo)
            finally:
                del controller
                report(stops)
    except RuntimeError as error:
        print(f"demo.py: {one_line(error)}", file=sys.stderr)
        status = 1
    except (KeyboardInterrupt, Abandoned):
        print("demo.py: interrupted", file=sys.stderr)
        status = 130
    except Ended as end:
        print(f"demo.py: ended by {signal_name(end.signum)}", file=sys.stderr)
        status = end.status
    except BrokenPipeError:  # the reader of standard output went away
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 141
    else:
        status = 0
    return status if stops.outcome.ok else 1


def report(stops: Stops) -> None:
    """The stop's outcome: loud lines for what did not take."""
    outcome = stops.outcome
    for line in outcome.warnings():
        print(line, file=sys.stderr)
    if outcome.ok:
        done = "motors stopped" if outcome.stopped() else "no motor commanded"
        for setting in outcome.put_back():
            done += ", " + setting.replace("put the serial timeout back", "serial timeout put back")
        with contextlib.suppress(OSError):
            print("\n" + done)


if __name__ == "__main__":
    sys.exit(main())
