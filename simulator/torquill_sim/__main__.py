"""Run a simulated controller line standalone until Ctrl-C.

    python -m torquill_sim --address 128 --fault drop --fault-rate 0.1 --log
"""

import argparse
import sys

from .faults import KINDS
from .server import DEFAULT_GAP, SimulatorServer


def _print_traffic(direction, when, data):
    print("%12.6f %s %s" % (when, direction, data.hex(" ")), flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m torquill_sim", description=__doc__.splitlines()[0])
    parser.add_argument("--address", type=int, action="append",
                        help="controller address served (repeatable; default 128)")
    parser.add_argument("--fault", action="append", choices=KINDS,
                        help="fault kind applied at random (repeatable)")
    parser.add_argument("--fault-rate", type=float, default=None,
                        help="chance of a fault per exchange (default 0.1 with --fault)")
    parser.add_argument("--seed", type=int, default=0, help="seed for random faults")
    parser.add_argument("--time-scale", type=float, default=1.0,
                        help="encoder travel per second of wall time")
    parser.add_argument("--gap", type=float, default=DEFAULT_GAP,
                        help="seconds before unparsed bytes are shed")
    parser.add_argument("--log", action="store_true", help="print traffic in hex")
    args = parser.parse_args(argv)

    server = SimulatorServer(log=_print_traffic if args.log else None)
    server.use_model(args.address or [128], frozen=False, time_scale=args.time_scale, gap=args.gap)
    rate = args.fault_rate if args.fault_rate is not None else (0.1 if args.fault else 0.0)
    if rate:
        server.faults.randomly(rate, args.seed, args.fault)
    print(server.line.path, flush=True)
    try:
        server.run()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
