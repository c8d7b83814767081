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
from typing import Callable, List, NamedTuple, Optional, Set, TextIO

from torquill_python import Torquill

from .link import CliError, byte, kind_of, opening_failure, positive
from .terminal_text import printable
from .trace import add_trace_option

RATES = (2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800)
ADDRESSES = tuple(range(128, 136))
DEFAULT_TIMEOUT_MS = 50
# Tries of each (rate, address) before it counts as silent: on a noisy line
# one lost or damaged reply must not hide a controller.  A damaged reply
# means something answered, so it earns the longer count.
SILENT_TRIES = 2
DAMAGED_TRIES = 5


class Found(NamedTuple):
    baud: int
    address: int
    serial_timeout: int


class Refused(NamedTuple):
    """A rate the port's driver would not run at: nothing can answer there."""
    baud: int
    reason: str


class Result(NamedTuple):
    found: List[Found]
    refused: List[Refused]
    damaged: List[int]  # one element: the damaged replies seen, found or not

    def every_rate(self, rates: List[int]) -> List[int]:
        """The addresses that answered at every rate the port ran at, when it
        ran at more than one: a link with no line speed (a pseudo-terminal)
        answers whatever rate the host asks for, so no rate can be told."""
        opened = set(rates) - {r.baud for r in self.refused}
        if len(opened) < 2:
            return []
        addresses = sorted({hit.address for hit in self.found})
        return [a for a in addresses if {hit.baud for hit in self.found if hit.address == a} == opened]

    def controllers(self) -> int:
        return len({hit.address for hit in self.found})


def _list_of(convert: Callable[[str], int]) -> Callable[[str], List[int]]:
    def parse(text: str) -> List[int]:
        parts = text.split(",")
        if not text.strip() or any(not part.strip() for part in parts):
            raise argparse.ArgumentTypeError("%r has an empty value: give values separated by "
                                             "single commas" % text)
        return [convert(part) for part in parts]
    return parse


def refused_rate(reason: str) -> bool:
    """Whether an opening failed for the rate alone (the port itself is fine)."""
    return "Invalid argument" in reason or "cannot run at" in reason


class Progress:
    """One line rewritten in place on a terminal; nothing otherwise."""

    def __init__(self, stream: Optional[TextIO] = None) -> None:
        self.stream = stream or sys.stderr  # at the call: main may have replaced a closed one
        self.live = self.stream.isatty()

    def show(self, text: str) -> None:
        if self.live:
            self.stream.write("\r\x1b[2K" + text)
            self.stream.flush()

    def clear(self) -> None:
        self.show("")


def ask(controller: Torquill, address: int, damaged: List[int]) -> Optional[int]:
    """The serial-timeout setting at ``address``, or None when it stayed
    silent SILENT_TRIES times or gave no good reply in DAMAGED_TRIES; the
    damaged replies counted into ``damaged[0]``."""
    tries = 0
    limit = SILENT_TRIES
    while tries < limit:
        tries += 1
        try:
            return controller.read_serial_timeout(address)
        except RuntimeError as error:
            kind = kind_of(error)
            if kind == "gone":
                raise CliError("the device went away while scanning (%s)"
                               % str(error).splitlines()[0]) from None
            if kind == "damaged":
                damaged[0] += 1
                limit = DAMAGED_TRIES
    return None


def probe(port: str, rates: List[int], addresses: List[int], timeout_ms: int,
          progress: Optional[Progress] = None,
          on_found: Optional[Callable[[Found], None]] = None,
          on_refused: Optional[Callable[[Refused], None]] = None) -> Result:
    result = Result([], [], [0])
    total = len(rates) * len(addresses)
    done = 0
    try:
        for baud in rates:
            try:
                controller = Torquill(port, baud, timeout_ms, 1, addresses[0])
            except RuntimeError as error:
                reason = opening_failure(port, error)
                if not refused_rate(reason):
                    raise CliError(reason) from None
                refusal = Refused(baud, reason.split(": ", 1)[1])  # without "cannot open PORT"
                result.refused.append(refusal)
                if on_refused is not None:
                    if progress is not None:
                        progress.clear()
                    on_refused(refusal)
                done += len(addresses)
                continue
            try:
                for address in addresses:
                    done += 1
                    if progress is not None:
                        progress.show("scanning %s: %d baud, address %d (%d of %d)"
                                      % (port, baud, address, done, total))
                    setting = ask(controller, address, result.damaged)
                    if setting is None:
                        continue  # nobody at this address and rate
                    hit = Found(baud, address, setting)
                    result.found.append(hit)
                    if on_found is not None:
                        if progress is not None:
                            progress.clear()
                        on_found(hit)
            finally:
                del controller  # the port must be free before it opens at the next rate
    finally:
        if progress is not None:
            progress.clear()  # also on Ctrl-C: the prompt comes back on an empty line
    return result


def found_line(hit: Found) -> str:
    return "found: %d baud, address %d, serial timeout setting %d" % (
        hit.baud, hit.address, hit.serial_timeout)


def run(args: argparse.Namespace) -> int:
    rates: List[int] = [r for group in args.baud for r in group] if args.baud else list(RATES)
    addresses: List[int] = ([a for group in args.address for a in group]
                            if args.address else list(ADDRESSES))
    started = time.monotonic()
    shown: Set[int] = set()  # addresses reported so far
    held: List[Found] = []  # the same address again at another rate, told at the end

    def report(hit: Found) -> None:
        if hit.address in shown:
            held.append(hit)
            return
        shown.add(hit.address)
        print(found_line(hit), flush=True)

    def report_refused(refusal: Refused) -> None:
        print("%d baud: not tried, %s" % (refusal.baud, printable(refusal.reason)), flush=True)

    result = probe(args.port, rates, addresses, args.timeout, Progress(),
                   None if args.json else report, None if args.json else report_refused)
    elapsed = time.monotonic() - started
    every_rate = result.every_rate(rates)
    tried = "%d baud rate%s x %d address%s in %.1f s" % (
        len(rates), "" if len(rates) == 1 else "s", len(addresses),
        "" if len(addresses) == 1 else "es", elapsed)
    if result.refused:
        tried += "; %d rate%s refused by the driver" % (
            len(result.refused), "" if len(result.refused) == 1 else "s")
    if result.damaged[0]:
        tried += "; %d damaged repl%s" % (result.damaged[0], "y" if result.damaged[0] == 1 else "ies")
    if args.json:
        print(json.dumps({
            "port": args.port, "baud_rates": rates, "addresses": addresses,
            "timeout_ms": args.timeout, "seconds": round(elapsed, 3),
            "controllers": [hit._asdict() for hit in result.found],
            "refused": [refusal._asdict() for refusal in result.refused],
            "damaged_replies": result.damaged[0],
            "every_rate": every_rate}, indent=2))
    if not result.found:
        print("torquill scan: no controller answered on %s (%s, %d ms per try)"
              % (args.port, tried, args.timeout), file=sys.stderr)
        return 1
    if not args.json:
        for address in every_rate:
            print("address %d answered at every rate tried: this link has no line speed "
                  "(a pseudo-terminal, such as torquill-sim's), so any rate works" % address)
        for hit in held:
            if hit.address not in every_rate:
                print(found_line(hit))
        count = result.controllers()
        print("%d controller%s answered (%s)" % (count, "" if count == 1 else "s", tried))
    return 0


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "scan", help="find the baud rate and address of controllers on a port",
        description="Try baud rates and addresses with a read-only command and "
                    "print each controller that answers with a valid reply, and "
                    "each rate the port's driver refuses. An address that answers "
                    "at every rate (a pseudo-terminal has no line speed) is told "
                    "once. Each rate and address is tried %d times before it "
                    "counts as silent, %d when a reply came back damaged; the "
                    "damaged replies are counted in the summary. Never sends a "
                    "write. Exit status 0 when a controller "
                    "answered, 1 when none did." % (SILENT_TRIES, DAMAGED_TRIES))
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
                             "addresses, timeout_ms, seconds, controllers (a list "
                             "of {baud, address, serial_timeout}), refused (a list of "
                             "{baud, reason}), damaged_replies (replies with a wrong CRC) and every_rate (the addresses that "
                             "answered at every rate tried)")
    # Silence is how a scan tells an empty address: no counters at the end.
    add_trace_option(parser, counters=False)
    parser.set_defaults(run=run)
