"""Run a simulated controller line standalone until Ctrl-C.

    torquill-sim --address 128 --baud 115200 --fault drop --fault-rate 0.1 --log

The first line on stdout is the port to open; with ``--log`` every chunk of
traffic follows as ``seconds-since-start rx|tx hex bytes``, and each stop by
the serial-timeout watchdog as ``seconds-since-start note text``.
"""

from __future__ import annotations

import argparse
import sys
import time
from typing import List, Optional, Sequence

from .faults import KINDS, LINE_FAULTS, check_random_kinds
from .model import Dynamics
from .server import DEFAULT_GAP, SimulatorServer

DEFAULT_ADDRESS = 128
DEFAULT_FAULT_RATE = 0.1
# A motor that lags its command and falls a little short of it without a
# velocity loop: what a first step response on a bench looks like.
DEFAULT_TIME_CONSTANT = 0.2
DEFAULT_GAIN = 0.9


class _HungUp(Exception):
    """The line was hung up by an injected fault: nothing is left to serve."""


class _StandaloneServer(SimulatorServer):
    def hang_up(self) -> None:
        super().hang_up()
        raise _HungUp()


class _TrafficLog:
    def __init__(self) -> None:
        self.start = time.monotonic()

    def __call__(self, direction: str, when: float, data: bytes) -> None:
        text = data.decode("ascii") if direction == "note" else data.hex(" ")
        print("%10.6f %s %s" % (when - self.start, direction, text), flush=True)


def _whole(text: str, what: str, base: int = 10) -> int:
    try:
        return int(text, base)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number: %s" % (text, what)) from None


def _number(text: str, what: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number: %s" % (text, what)) from None


def _address(text: str) -> int:
    value = _whole(text, "an address is one byte: 0 to 255", 0)
    if not 0 <= value <= 255:
        raise argparse.ArgumentTypeError("an address is one byte: 0 to 255")
    return value


def _rate(text: str) -> float:
    value = _number(text, "a rate is a chance from 0 to 1")
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError("a rate is a chance from 0 to 1")
    return value


def _baud(text: str) -> Optional[int]:
    if text == "any":
        return None
    value = _whole(text, "a baud rate is a positive number, or 'any'")
    if value <= 0:
        raise argparse.ArgumentTypeError("a baud rate is a positive number, or 'any'")
    return value


def _not_negative(text: str) -> float:
    value = _number(text, "0 or more")
    if not value >= 0.0:
        raise argparse.ArgumentTypeError("0 or more")
    return value


def _parser(prog: str) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Serve a simulated two-channel motor controller on a "
                    "pseudo-terminal until Ctrl-C. The first line printed is "
                    "the port to open; encoders move with their speeds.",
        epilog="Log lines: seconds since start, rx (from the host) or tx "
               "(to the host), the bytes in hex.")
    parser.add_argument("--address", type=_address, action="append", metavar="N",
                        help="controller address served; repeat for several "
                             "controllers on one line (default: %d)" % DEFAULT_ADDRESS)
    parser.add_argument("--baud", type=_baud, default=None, metavar="RATE",
                        help="the controller's baud rate: requests sent at another "
                             "rate are not heard, as on a real line; 'any' hears "
                             "every rate (default: any)")
    parser.add_argument("--time-constant", type=_not_negative, default=DEFAULT_TIME_CONSTANT,
                        metavar="SECONDS",
                        help="how fast a motor's speed follows its command, "
                             "first order; 0 follows at once (default: %(default)s)")
    parser.add_argument("--gain", type=float, default=DEFAULT_GAIN,
                        help="measured over commanded speed once settled, without "
                             "a velocity loop (default: %(default)s)")
    parser.add_argument("--noise", type=_not_negative, default=0.0, metavar="COUNTS",
                        help="standard deviation of the noise on speed reads, in "
                             "counts per second (default: %(default)s)")
    parser.add_argument("--fault", action="append", choices=KINDS, metavar="KIND",
                        help="fault put on random replies, repeatable; one of %s "
                             "(default: all but hangup when only --fault-rate is "
                             "given; hangup ends the line, so only on its own)"
                             % ", ".join(KINDS))
    parser.add_argument("--fault-rate", type=_rate, default=None, metavar="P",
                        help="chance of a fault per answered exchange "
                             "(default: %s with --fault, else 0)" % DEFAULT_FAULT_RATE)
    parser.add_argument("--seed", type=int, default=0,
                        help="seed of the fault choices, to repeat a run "
                             "(default: %(default)s)")
    parser.add_argument("--time-scale", type=float, default=1.0, metavar="X",
                        help="seconds of encoder travel per second of wall "
                             "time (default: %(default)s)")
    parser.add_argument("--gap", type=float, default=DEFAULT_GAP, metavar="SECONDS",
                        help="how long unparsed bytes wait before they are "
                             "shed (default: %(default)s)")
    parser.add_argument("--log", action="store_true",
                        help="print the traffic in hex (default: off)")
    return parser


def main(argv: Optional[Sequence[str]] = None, prog: str = "torquill-sim") -> int:
    parser = _parser(prog)
    args = parser.parse_args(argv)
    try:
        check_random_kinds(args.fault or LINE_FAULTS)
    except ValueError as error:
        parser.error(str(error))
    addresses: List[int] = args.address or [DEFAULT_ADDRESS]
    rate: float = args.fault_rate
    if rate is None:
        rate = DEFAULT_FAULT_RATE if args.fault else 0.0

    server = _StandaloneServer(log=_TrafficLog() if args.log else None)
    server.use_model(addresses, frozen=False, time_scale=args.time_scale, gap=args.gap,
                     baud=args.baud,
                     dynamics=Dynamics(args.time_constant, args.gain, args.noise), seed=args.seed)
    if rate:
        server.faults.randomly(rate, args.seed, args.fault)
    print(server.line.path, flush=True)
    print("%s: address %s at %s on %s; Ctrl-C to stop"
          % (prog, ", ".join(map(str, addresses)),
             "any baud rate" if args.baud is None else "%d baud" % args.baud,
             server.line.path),
          file=sys.stderr, flush=True)
    try:
        server.run()
    except KeyboardInterrupt:
        pass
    except _HungUp:
        print("%s: the line was hung up (injected fault); start again for a new port"
              % prog, file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(prog="python -m torquill_sim"))
