"""Reading the trace the module writes (docs/trace.md): a line per attempt,
``counters`` lines when an object lets go of its port, ``#`` notes."""

from __future__ import annotations

import shlex
from typing import Dict, NamedTuple, Optional
from urllib.parse import unquote

# The outcomes that are a fault of the line.
FAULTS = ("timeout", "cut_short", "crc_mismatch", "wrong_ack", "port_error", "interrupted")
COUNTERS = ("attempts", "retries", "timeouts", "crc_mismatches", "cut_short", "wrong_acks", "port_errors")


class Attempt(NamedTuple):
    time: float  # seconds since the first attempt of the object that wrote it
    port: str
    address: int
    command: int
    write: bool
    attempt: int
    outcome: str
    sent: bytes
    received: bytes
    error: str


class Counters(NamedTuple):
    port: str
    address: int
    counts: Dict[str, int]


def _fields(text: str) -> Dict[str, str]:
    fields = {}
    for field in shlex.split(text):
        key, _, value = field.partition("=")
        fields[key] = value
    return fields


def _hex(text: str) -> bytes:
    return b"" if text == "-" else bytes.fromhex(text)


def parse_attempt(line: str) -> Optional[Attempt]:
    """The attempt a line records; None for any other line, or one that is
    not whole (a line still being written, a damaged file)."""
    time_text, _, rest = line.strip().partition(" ")
    try:
        time = float(time_text)
        fields = _fields(rest)
        return Attempt(time, unquote(fields["port"]), int(fields["address"]), int(fields["command"]),
                       fields["exchange"] == "write", int(fields["attempt"]), fields["outcome"],
                       _hex(fields["sent"]), _hex(fields["received"]), fields.get("error", ""))
    except (ValueError, KeyError):
        return None


def parse_counters(line: str) -> Optional[Counters]:
    if not line.startswith("counters "):
        return None
    try:
        fields = _fields(line[len("counters "):])
        return Counters(unquote(fields["port"]), int(fields["address"]),
                        {name: int(fields[name]) for name in COUNTERS})
    except (ValueError, KeyError):
        return None


def parse_opening(line: str) -> Optional[str]:
    """The port of a ``# trace`` line, written when an object opens its port."""
    if not line.startswith("# trace "):
        return None
    try:
        return unquote(_fields(line[len("# trace "):])["port"])
    except (ValueError, KeyError):
        return None
