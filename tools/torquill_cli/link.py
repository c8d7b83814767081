"""Opening a controller and putting its failures into one line."""

from __future__ import annotations

import argparse
import errno
import os
from typing import Callable, Optional

from torquill_python import Motor, Torquill

DEFAULT_BAUD = 38400
DEFAULT_ADDRESS = 128
DEFAULT_TIMEOUT_MS = 100
DEFAULT_RETRIES = 3
# This many failed reads in a row end any loop of reads: the link is down.
FAILED_IN_A_ROW = 10


class CliError(Exception):
    """A failure to report as one line, ending the command with status 1."""


def whole_number(text: str, what: str, base: int = 10) -> int:
    """``text`` as an integer in ``base`` (0: decimal, or 0x.. hex), or a
    usage error that says what was expected."""
    try:
        return int(text.strip(), base)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number: %s" % (text, what)) from None


def number(text: str, what: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number: %s" % (text, what)) from None
    if value != value or value in (float("inf"), float("-inf")):
        raise argparse.ArgumentTypeError("%r is not a number: %s" % (text, what))
    return value


def byte(text: str) -> int:
    what = "give a number from 0 to 255"
    value = whole_number(text, what, 0)
    if not 0 <= value <= 255:
        raise argparse.ArgumentTypeError("%d is out of range: %s" % (value, what))
    return value


def positive(text: str) -> int:
    what = "give a whole number of 1 or more"
    value = whole_number(text, what)
    if value <= 0:
        raise argparse.ArgumentTypeError("%d is too small: %s" % (value, what))
    return value


def attempts(text: str) -> int:
    what = "give a number from 1 to 255"
    value = whole_number(text, what)
    if not 1 <= value <= 255:
        raise argparse.ArgumentTypeError("%d is out of range: %s" % (value, what))
    return value


def positive_number(text: str) -> float:
    what = "give a number greater than 0"
    value = number(text, what)
    if value <= 0:
        raise argparse.ArgumentTypeError("%g is too small: %s" % (value, what))
    return value


def motor(text: str) -> Motor:
    name = text.upper()
    if name not in ("M1", "M2"):
        raise argparse.ArgumentTypeError("M1 or M2")
    return Motor.M1 if name == "M1" else Motor.M2


def add_link_options(parser: argparse.ArgumentParser, timeout_ms: int = DEFAULT_TIMEOUT_MS) -> None:
    parser.add_argument("port", metavar="PORT", help="serial port, e.g. /dev/ttyACM0 "
                        "(torquill ports lists them)")
    parser.add_argument("--baud", type=positive, default=DEFAULT_BAUD, metavar="RATE",
                        help="baud rate the controller is set to (default: %(default)s)")
    parser.add_argument("--address", type=byte, default=DEFAULT_ADDRESS, metavar="N",
                        help="controller address, 128 to 135 on most controllers "
                             "(default: %(default)s)")
    parser.add_argument("--timeout", type=positive, default=timeout_ms, metavar="MS",
                        help="how long to wait for each byte of a reply, in "
                             "milliseconds (default: %(default)s)")
    parser.add_argument("--retries", type=attempts, default=DEFAULT_RETRIES, metavar="N",
                        help="how many times a write command is sent before it counts "
                             "as failed, 1 to 255 (default: %(default)s)")
    from .trace import add_trace_option  # here: the trace module uses this one's CliError
    add_trace_option(parser)


def open_controller(port: str, baud: int, timeout_ms: int, retries: int, address: int) -> Torquill:
    try:
        return Torquill(port, baud, timeout_ms, retries, address)
    except RuntimeError as error:
        raise CliError(opening_failure(port, error)) from None


def opening_failure(port: str, error: RuntimeError) -> str:
    """The reason an opening failed: the last cause of the chain, with a hint."""
    reason = str(error).strip().splitlines()[-1].strip()
    if reason[:1].isdigit() and ": " in reason:  # a numbered cause
        reason = reason.split(": ", 1)[1]
    hints = {
        "Permission denied": " (add yourself to the dialout group: "
                             "sudo usermod -aG dialout $USER, then log in again)",
        "Resource temporarily unavailable": " (another program or object has the port open)",
        "Inappropriate ioctl for device": " (not a serial port)",
        "No such file or directory": " (torquill ports lists the serial ports)",
    }
    return "cannot open %s: %s%s" % (port, reason, hints.get(reason, ""))


def kind_of(error: RuntimeError) -> str:
    """What a failed exchange means: "silent", "damaged", "gone" or "other"."""
    text = str(error)
    if text.startswith("timeout after ") or text == "Operation timed out":
        return "silent"
    if text == "crc mismatch during reading":
        return "damaged"
    if text.startswith(os.strerror(errno.EIO)):  # in this process's locale
        return "gone"
    return "other"


def describe(error: RuntimeError, baud: int, address: int, timeout_ms: int,
             what: Optional[str] = None) -> str:
    """One line for a failed exchange, with what to check."""
    text = str(error).splitlines()[0]
    kind = kind_of(error)
    prefix = what + ": " if what else ""
    if kind == "silent":
        return ("%sno answer from address %d at %d baud within %d ms (%s); check wiring, "
                "baud rate and address (torquill scan PORT)" % (prefix, address, baud, timeout_ms, text))
    if kind == "damaged":
        return "%sa damaged reply (%s): noise, a wrong baud rate or two devices answering" % (prefix, text)
    if kind == "gone":
        return "%sthe device went away (%s)" % (prefix, text)
    return prefix + text


class Link:
    """The controller a command drives, and the calls of its way out: a
    device that has gone is opened once more for them, in case it is back."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.controller: Optional[Torquill] = open_controller(
            args.port, args.baud, args.timeout, args.retries, args.address)

    def describe(self, error: RuntimeError, what: Optional[str] = None) -> str:
        a = self.args
        return describe(error, a.baud, a.address, a.timeout, what)

    def last_call(self, action: Callable[[Torquill], bool], what: str) -> bool:
        """``action`` once, with the port's own attempts; once more on a
        fresh opening when the device had gone.  Raises CliError, in words."""
        a = self.args
        reason: Optional[str] = None  # why the call failed, once it was tried
        for _ in range(2):
            if self.controller is None:
                try:
                    self.controller = open_controller(a.port, a.baud, a.timeout, a.retries, a.address)
                except CliError as error:
                    raise CliError(str(error) if reason is None else "%s; then %s" % (reason, error)) from None
            try:
                return action(self.controller)
            except RuntimeError as error:
                reason = self.describe(error, what)
                if kind_of(error) != "gone":
                    break
                self.controller = None  # frees the port for the new opening
        raise CliError(reason or what)
