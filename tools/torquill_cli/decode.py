"""``torquill decode``: a trace read as the calls a program made, each
attempt with its result or its fault in words, and a summary per address.
``--json`` gives one object per attempt (docs/trace.md has the schema)."""

from __future__ import annotations

import argparse
import json
import sys
from typing import IO, Dict, Iterator, List, Optional, TextIO, Tuple, cast

from .calls import COMMANDS, Values, arguments, call_text, result, result_text
from .line_splitter import LineSplitter
from .link import CliError
from .terminal_text import printable
from .trace_lines import FAULTS, Attempt, parse_attempt, parse_counters, parse_opening

READ_PIECE = 1 << 20
SCHEMA = 1  # the version of the --json objects' schema


def fault_text(attempt: Attempt) -> str:
    """An attempt's fault in words, its outcome's name after them."""
    outcome = attempt.outcome
    if outcome == "timeout":
        return "no reply (timeout)"
    if outcome == "cut_short":
        return "reply cut short after %d bytes (cut_short)" % len(attempt.received)
    if outcome == "crc_mismatch":
        return "CRC mismatch (crc_mismatch)"
    if outcome == "wrong_ack":
        return "wrong acknowledgement %s (wrong_ack)" % (attempt.received.hex().upper() or "-")
    if outcome in ("port_error", "interrupted"):
        words = "port error" if outcome == "port_error" else "interrupted"
        return "%s: %s (%s)" % (words, attempt.error or "no reason given", outcome)
    return "outcome %s" % outcome


class Decoded:
    """One attempt as the call it belongs to."""

    def __init__(self, attempt: Attempt) -> None:
        self.attempt = attempt
        number = attempt.command
        command = COMMANDS.get(number)
        self.command = command
        payload = attempt.sent[2:-2] if attempt.write else attempt.sent[2:]
        self.call = call_text(number, payload)
        self.arguments: Optional[Values] = None
        self.values: Optional[Values] = None
        if command is not None and command.write == attempt.write:
            if command.write:
                self.arguments = arguments(number, payload)
            else:
                # A read of both channels names none: its motor is null.
                self.arguments = {"motor": command.channel} if command.channel or command.reply == (4, 4) else {}
        if attempt.outcome == "ack":
            self.result = "ack" if attempt.attempt == 1 else "ack after %d attempts" % attempt.attempt
        elif attempt.outcome == "value":
            reply = attempt.received[:-2]
            if command is not None and not command.write and len(reply) == sum(command.reply):
                self.values = result(number, reply)
                self.result = result_text(number, self.values)
            else:
                self.result = "reply %s" % (reply.hex().upper() or "-")
        else:
            self.result = fault_text(attempt)
            if attempt.write:
                self.result += ", attempt %d" % attempt.attempt

    def said(self) -> str:
        """The call and what came of it."""
        return "%s -> %s" % (self.call, self.result)

    def text(self, time_text: str) -> str:
        return "%s %d %s" % (time_text, self.attempt.address, self.said())

    def record(self, line: int) -> Dict[str, object]:
        a = self.attempt
        return {"record": "attempt", "schema": SCHEMA, "line": line, "time": a.time, "port": a.port,
                "address": a.address, "command": a.command,
                "call": self.command.call if self.command is not None else None,
                "arguments": self.arguments, "exchange": "write" if a.write else "read",
                "attempt": a.attempt, "outcome": a.outcome, "fault": a.outcome in FAULTS,
                "result": self.values, "text": self.said(),
                "sent": a.sent.hex().upper(), "received": a.received.hex().upper(),
                "error": a.error if a.outcome in ("port_error", "interrupted") else None}


class Tally:
    """What one address on one port met: calls, the calls that failed (no
    attempt of theirs succeeded), attempts, and faults by kind."""

    def __init__(self) -> None:
        self.calls = self.failed = self.attempts = 0
        self.faults: Dict[str, int] = {}
        self.unfinished = False  # the latest call has not succeeded yet

    def take(self, attempt: Attempt) -> None:
        if attempt.attempt == 1 or not self.calls:
            self.close_call()
            self.calls += 1
        self.attempts += 1
        if attempt.outcome in FAULTS or attempt.outcome == "interrupted":
            self.faults[attempt.outcome] = self.faults.get(attempt.outcome, 0) + 1
            self.unfinished = True
        else:
            self.unfinished = False

    def close_call(self) -> None:
        if self.unfinished:
            self.failed += 1
        self.unfinished = False


class Decoder:
    def __init__(self) -> None:
        self.tallies: Dict[Tuple[str, int], Tally] = {}
        self.unreadable = 0
        self.splitter = LineSplitter()

    def lines(self, stream: IO[bytes]) -> Iterator[str]:
        while True:
            piece = stream.read(READ_PIECE)
            if not piece:
                break
            yield from self.splitter.feed(piece)
        yield from self.splitter.feed(b"\n")  # a last line without its newline
        self.splitter.reset()

    def take(self, line: str) -> Optional[Decoded]:
        attempt = parse_attempt(line)
        if attempt is None:
            if not (line.strip() == "" or parse_opening(line) or parse_counters(line) or line.startswith("#")):
                self.unreadable += 1
            return None
        key = (attempt.port, attempt.address)
        tally = self.tallies.get(key)
        if tally is None:
            tally = self.tallies[key] = Tally()
        tally.take(attempt)
        return Decoded(attempt)

    def summary(self) -> List[str]:
        said = []
        for (port, address), tally in self.tallies.items():
            tally.close_call()
            faults = ", ".join("%s %d" % kind for kind in sorted(tally.faults.items())) or "none"
            said.append("address %d on %s: %d calls, %d failed; %d attempts; faults: %s"
                        % (address, port, tally.calls, tally.failed, tally.attempts, faults))
        if self.unreadable or self.splitter.too_long:
            said.append("lines not read: %d not trace lines, %d longer than %d bytes"
                        % (self.unreadable, self.splitter.too_long, self.splitter.cap))
        return said

    def summary_records(self) -> List[Dict[str, object]]:
        records: List[Dict[str, object]] = []
        for (port, address), tally in self.tallies.items():
            tally.close_call()
            records.append({"record": "summary", "schema": SCHEMA, "port": port, "address": address,
                            "calls": tally.calls, "failed_calls": tally.failed, "attempts": tally.attempts,
                            "faults": dict(sorted(tally.faults.items()))})
        return records


def note(line: str) -> Optional[str]:
    """A ``# trace`` or ``counters`` line, in words."""
    opening = parse_opening(line)
    if opening is not None:
        return "# opened: " + line[len("# trace "):]
    counters = parse_counters(line)
    if counters is not None:
        counts = ", ".join("%s %d" % item for item in counters.counts.items())
        return "# %s address %d let go: %s, dropped %d" % (counters.port, counters.address, counts,
                                                            counters.dropped)
    return None


def decode(stream: IO[bytes], out: TextIO, as_json: bool) -> None:
    decoder = Decoder()
    write = out.write
    number = 0
    for line in decoder.lines(stream):
        number += 1
        decoded = decoder.take(line)
        if as_json:
            if decoded is not None:
                write(json.dumps(decoded.record(number)) + "\n")
        elif decoded is not None:
            write(printable(decoded.text(line.partition(" ")[0])) + "\n")
        else:
            said = note(line)
            if said is not None:
                write(printable(said) + "\n")
    if as_json:
        for record in decoder.summary_records():
            write(json.dumps(record) + "\n")
    else:
        for said in decoder.summary():
            write(printable(said) + "\n")
    out.flush()


class _Output:
    """Standard output whose failures (a full disk) say so, apart from
    the input's; a closed pipe is left to the caller."""

    def __init__(self, out: TextIO) -> None:
        self.out = out

    def _failed(self, error: OSError) -> CliError:
        return CliError("cannot write standard output: %s" % (error.strerror or error))

    def write(self, text: str) -> None:
        try:
            self.out.write(text)
        except BrokenPipeError:
            raise
        except OSError as error:
            raise self._failed(error) from None

    def flush(self) -> None:
        try:
            self.out.flush()
        except BrokenPipeError:
            raise
        except OSError as error:
            raise self._failed(error) from None


def _read(stream: IO[bytes], name: str, out: TextIO, as_json: bool) -> None:
    try:
        decode(stream, cast(TextIO, _Output(out)), as_json)
    except BrokenPipeError:
        raise
    except OSError as error:  # only reading is left: the output's failures are CliErrors
        raise CliError("cannot read %s: %s" % (name, error.strerror or error)) from None


def run(args: argparse.Namespace, out: Optional[TextIO] = None) -> int:
    out = out or sys.stdout
    if args.file == "-":
        if sys.stdin is None or getattr(sys.stdin, "closed_at_start", False):  # started with it closed
            raise CliError("cannot read standard input: it is closed")
        _read(sys.stdin.buffer, "standard input", out, args.json)
        return 0
    try:
        stream = open(args.file, "rb")
    except OSError as error:
        raise CliError("cannot read %s: %s" % (args.file, error.strerror)) from None
    with stream:
        _read(stream, args.file, out, args.json)
    return 0


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "decode", help="read a trace as the calls a program made",
        description="Read a trace (TORQUILL_TRACE or --trace) as the calls a "
                    "program made: each attempt as its method, arguments and "
                    "result, e.g. 'read_encoder(M1) -> 1234 (status 0)', faults "
                    "named in words, then a summary per address (calls, failed "
                    "calls, attempts, faults by kind). A line reads: the attempt's "
                    "time, the address, the call, its result. Reads only the file.")
    parser.add_argument("file", metavar="FILE", help="the trace file, or - for standard input")
    parser.add_argument("--json", action="store_true",
                        help="one JSON object per line: each attempt, then a summary per address "
                             "(the schema is in docs/trace.md)")
    parser.set_defaults(run=run)
