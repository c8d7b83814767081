"""Reading the trace the module writes (docs/trace.md): a line per attempt,
``counters`` lines when an object lets go of its port, ``#`` notes.

Fields are split on single spaces, never like a shell: a port name or an
error text has every byte that could matter (a space, ``%``, a quote, a
backslash, a byte outside printable ASCII) written ``%XX``, and ``-`` for
no text.  Traces from before the format carried a version (version 1)
quoted the error text, as the last field of its line; they read the same.
"""

from __future__ import annotations

import math
import re
from typing import Dict, NamedTuple, Optional

# The newest format this reads; a ``# trace`` line without a version is 1.
FORMAT_VERSION = 2
# The outcomes that are a fault of the line.
FAULTS = ("timeout", "cut_short", "crc_mismatch", "wrong_ack", "port_error")
COUNTERS = ("attempts", "retries", "timeouts", "crc_mismatches", "cut_short", "wrong_acks", "port_errors",
            "interrupted")
# Counters that older traces do not write, read as 0 there.
NEWER_COUNTERS = ("interrupted",)

_ESCAPE = re.compile(rb"%([0-9A-Fa-f]{2})")
_QUOTED_ESCAPE = re.compile(r'\\(?:x([0-9A-Fa-f]{2})|(.))', re.DOTALL)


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
    dropped: int  # lines of that object's trace that could not be written


class Opening(NamedTuple):
    port: str
    version: int


def unescape(field: str) -> str:
    """A port name or an error text from its field.  Bytes that are not
    UTF-8 come back as surrogates (as os.fsdecode gives them), so that
    every byte round-trips; printable() shows them harmlessly."""
    if field == "-":
        return ""
    raw = field.encode("utf-8", "surrogateescape")
    return _ESCAPE.sub(lambda match: bytes([int(match[1], 16)]), raw).decode("utf-8", "surrogateescape")


def _unquote(text: str) -> str:
    """A version 1 error text: in double quotes, ``\\"``, ``\\\\`` and ``\\xXX`` escaped."""
    if len(text) < 2 or not text.startswith('"') or not text.endswith('"'):
        raise ValueError("not a quoted text")

    def byte(match: "re.Match[str]") -> str:
        return chr(int(match[1], 16)) if match[1] is not None else match[2]
    return _QUOTED_ESCAPE.sub(byte, text[1:-1])


def _fields(text: str) -> Dict[str, str]:
    fields = {}
    rest = text
    while rest:
        if rest.startswith('error="'):  # version 1: the quoted text runs to the end of the line
            fields["error"] = _unquote(rest[len("error="):])
            break
        field, _, rest = rest.partition(" ")
        key, _, value = field.partition("=")
        fields[key] = unescape(value) if key in ("port", "error") else value
    return fields


def _hex(text: str) -> bytes:
    return b"" if text == "-" else bytes.fromhex(text)


def _count(text: str) -> int:
    if not text.isdigit() or not text.isascii():
        raise ValueError("not a count: %r" % text)
    return int(text)


def parse_attempt(line: str) -> Optional[Attempt]:
    """The attempt a line records; None for any other line, or one that is
    not whole (a line still being written, a damaged file)."""
    time_text, _, rest = line.rstrip("\r\n").partition(" ")
    try:
        time = float(time_text)
        if not math.isfinite(time):  # the module writes seconds in digits; "nan" is no time (nor JSON)
            return None
        fields = _fields(rest)
        exchange = fields["exchange"]
        if exchange not in ("read", "write"):
            return None
        return Attempt(time, fields["port"], _count(fields["address"]), _count(fields["command"]),
                       exchange == "write", _count(fields["attempt"]), fields["outcome"],
                       _hex(fields["sent"]), _hex(fields["received"]), fields.get("error", ""))
    except (ValueError, KeyError):
        return None


def parse_counters(line: str) -> Optional[Counters]:
    if not line.startswith("counters "):
        return None
    try:
        fields = _fields(line.rstrip("\r\n")[len("counters "):])
        counts = {name: _count(fields[name]) if name in fields or name not in NEWER_COUNTERS else 0
                  for name in COUNTERS}
        return Counters(fields["port"], _count(fields["address"]), counts, _count(fields.get("dropped", "0")))
    except (ValueError, KeyError):
        return None


def parse_opening(line: str) -> Optional[Opening]:
    """The port and format version of a ``# trace`` line, written when an
    object opens its port."""
    if not line.startswith("# trace "):
        return None
    try:
        fields = _fields(line.rstrip("\r\n")[len("# trace "):])
        return Opening(fields["port"], _count(fields.get("version", "1")))
    except (ValueError, KeyError):
        return None
