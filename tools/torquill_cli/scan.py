"""``torquill scan``: which baud rate and address a controller answers at.

Each probe is the read-only serial-timeout read: it changes nothing on any
controller, and its reply carries a CRC over the address, so only a
controller at that address and rate can answer it correctly.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from typing import Callable, List, NamedTuple, Optional, TextIO

from torquill_python import Torquill

from .link import CliError, byte, kind_of, opening_failure, positive
from .trace import add_trace_option

RATES = (2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800)
ADDRESSES = tuple(range(128, 136))
DEFAULT_TIMEOUT_MS = 50


class Found(NamedTuple):
    baud: int
    address: int
    serial_timeout: int


def _list_of(convert: Callable[[str], int]) -> Callable[[str], List[int]]:
    def parse(text: str) -> List[int]:
        values = [convert(part) for part in text.split(",") if part.strip()]
        if not values:
            raise argparse.ArgumentTypeError("an empty list: give values separated by commas")
        return values
    return parse


class Progress:
    """One line rewritten in place on a terminal; nothing otherwise."""

    def __init__(self, stream: TextIO = sys.stderr) -> None:
        self.stream = stream
        self.live = stream.isatty()

    def show(self, text: str) -> None:
        if self.live:
            self.stream.write("\r\x1b[2K" + text)
            self.stream.flush()

    def clear(self) -> None:
        self.show("")


def probe(port: str, rates: List[int], addresses: List[int], timeout_ms: int,
          progress: Optional[Progress] = None,
          on_found: Optional[Callable[[Found], None]] = None) -> List[Found]:
    found: List[Found] = []
    total = len(rates) * len(addresses)
    done = 0
    for baud in rates:
        try:
            controller = Torquill(port, baud, timeout_ms, 1, addresses[0])
        except RuntimeError as error:
            reason = opening_failure(port, error)
            if "Invalid argument" not in reason:
                raise CliError(reason) from None
            # This adapter cannot run at this rate: nothing can answer there.
            done += len(addresses)
            continue
        try:
            for address in addresses:
                done += 1
                if progress is not None:
                    progress.show("scanning %s: %d baud, address %d (%d of %d)"
                                  % (port, baud, address, done, total))
                try:
                    setting = controller.read_serial_timeout(address)
                except RuntimeError as error:
                    if kind_of(error) == "gone":
                        raise CliError("the device went away while scanning (%s)"
                                       % str(error).splitlines()[0]) from None
                    continue  # silent or a damaged reply: nobody at this address and rate
                hit = Found(baud, address, setting)
                found.append(hit)
                if on_found is not None:
                    if progress is not None:
                        progress.clear()
                    on_found(hit)
        finally:
            del controller  # the port must be free before it opens at the next rate
    if progress is not None:
        progress.clear()
    return found


def run(args: argparse.Namespace) -> int:
    rates: List[int] = [r for group in args.baud for r in group] if args.baud else list(RATES)
    addresses: List[int] = ([a for group in args.address for a in group]
                            if args.address else list(ADDRESSES))
    started = time.monotonic()

    def report(hit: Found) -> None:
        print("found: %d baud, address %d, serial timeout setting %d"
              % (hit.baud, hit.address, hit.serial_timeout), flush=True)

    found = probe(args.port, rates, addresses, args.timeout, Progress(),
                  None if args.json else report)
    elapsed = time.monotonic() - started
    tried = "%d baud rate%s x %d address%s in %.1f s" % (
        len(rates), "" if len(rates) == 1 else "s", len(addresses),
        "" if len(addresses) == 1 else "es", elapsed)
    if args.json:
        print(json.dumps({
            "port": args.port, "baud_rates": rates, "addresses": addresses,
            "timeout_ms": args.timeout, "seconds": round(elapsed, 3),
            "controllers": [hit._asdict() for hit in found]}, indent=2))
    if not found:
        print("torquill scan: no controller answered on %s (%s, %d ms per try)"
              % (args.port, tried, args.timeout), file=sys.stderr)
        return 1
    if not args.json:
        print("%d controller%s answered (%s)" % (len(found), "" if len(found) == 1 else "s", tried))
    return 0


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "scan", help="find the baud rate and address of controllers on a port",
        description="Try baud rates and addresses with a read-only command and "
                    "print each controller that answers with a valid reply. "
                    "Never sends a write. Exit status 1 when none answers.")
    parser.add_argument("port", metavar="PORT", help="serial port, e.g. /dev/ttyUSB0")
    parser.add_argument("--baud", type=_list_of(positive), action="append", metavar="RATES",
                        help="baud rates to try, comma-separated or repeated "
                             "(default: %s)" % ",".join(map(str, RATES)))
    parser.add_argument("--address", type=_list_of(byte), action="append", metavar="ADDRESSES",
                        help="addresses to try, comma-separated or repeated "
                             "(default: 128 to 135)")
    parser.add_argument("--timeout", type=positive, default=DEFAULT_TIMEOUT_MS, metavar="MS",
                        help="how long each try waits for a reply, in milliseconds "
                             "(default: %(default)s)")
    parser.add_argument("--json", action="store_true",
                        help="print one JSON document instead: port, baud_rates, "
                             "addresses, timeout_ms, seconds and controllers, a list "
                             "of {baud, address, serial_timeout}")
    # Silence is how a scan tells an empty address: no counters at the end.
    add_trace_option(parser, counters=False)
    parser.set_defaults(run=run)
