"""Finding request packets in the byte stream that arrives from the host.

A write packet's length is not known from its command: each value takes 1, 2
or 4 bytes by magnitude.  The parser therefore tries every width combination
for the command's value count, shortest packet first, and takes the first
length at which some combination has its values in the width the host would
have chosen and a matching CRC.  Read requests are the address and command
alone.

Within one length several combinations can pass (the same bytes split
differently: FF FF FF FF 00 01 00 00 00 2E E0 is both -1, 65536, 0, 12000
and 255, -256, 16777216, 12000; 03 01 02 AB E0 is both 3, 1, 2, 44000 and
3, 258, 171, 224).  The parser then takes the reading whose signed values
need the fewest significant bits in all, the one that says least: settings
are mostly small numbers and -1, with the odd large one.  The first reading
in width order wins a tie.

Garbage (line noise, half a packet from an interrupted host write) is shed
one byte at a time: when no combination can match within the longest
possible packet, or when bytes sit unparsed for longer than ``gap`` seconds.
"""

from __future__ import annotations

import itertools
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

from .protocol import READ_REPLY_SIZES, WRITE_VALUE_COUNTS, crc16, is_canonical, to_signed


class Request(NamedTuple):
    address: int
    command: int
    values: Tuple[int, ...]  # unsigned 32-bit words; empty for a read
    raw: bytes

    @property
    def is_read(self) -> bool:
        return self.command in READ_REPLY_SIZES


def _width_choices(count: int) -> List[Tuple[int, List[Tuple[int, ...]]]]:
    """Every way to give ``count`` values a width, grouped by packet length,
    shortest first: a list of (length, [widths, ...])."""
    by_length: Dict[int, List[Tuple[int, ...]]] = {}
    for widths in itertools.product((1, 2, 4), repeat=count):
        by_length.setdefault(2 + sum(widths) + 2, []).append(widths)
    return sorted(by_length.items())


_WIDTHS_BY_COUNT = {n: _width_choices(n) for n in set(WRITE_VALUE_COUNTS.values())}


def _split(buffer: bytearray, widths: Sequence[int]) -> Optional[Tuple[int, ...]]:
    """The value fields of a packet cut by ``widths``, or None when one of
    them is wider than the host would have sent it."""
    fields, offset = [], 2
    for width in widths:
        field = bytes(buffer[offset:offset + width])
        if not is_canonical(field):
            return None
        fields.append(int.from_bytes(field, "big"))
        offset += width
    return tuple(fields)


def _significant_bits(values: Sequence[int]) -> int:
    return sum(abs(to_signed(v)).bit_length() for v in values)


_NEED_MORE = "need more"
_INVALID = "invalid"


def _parse_front(buffer: bytearray) -> Union[Tuple[Request, int], str]:
    """Parse a packet at the start of ``buffer``.

    Returns a (Request, length) pair, _NEED_MORE or _INVALID.
    """
    if len(buffer) < 2:
        return _NEED_MORE
    address, command = buffer[0], buffer[1]
    if command in READ_REPLY_SIZES:
        return Request(address, command, (), bytes(buffer[:2])), 2
    count = WRITE_VALUE_COUNTS.get(command)
    if count is None:
        return _INVALID
    for length, choices in _WIDTHS_BY_COUNT[count]:
        if length > len(buffer):
            return _NEED_MORE  # every later length is longer still
        # A packet folded together with its own CRC gives 0.
        if crc16(buffer[:length]) != 0:
            continue
        readings = [v for v in (_split(buffer, w) for w in choices) if v is not None]
        if readings:
            values = min(readings, key=_significant_bits)
            return Request(address, command, values, bytes(buffer[:length])), length
    return _INVALID


class RequestParser:
    """Turns received chunks into requests, resynchronising after garbage."""

    def __init__(self, gap: float = 0.05) -> None:
        self.gap = gap
        self.dropped = 0  # bytes shed as garbage, for diagnostics
        self._buffer = bytearray()
        self._last_arrival = 0.0

    @property
    def pending(self) -> bytes:
        return bytes(self._buffer)

    def deadline(self) -> Optional[float]:
        """When the unparsed bytes go stale, or None when there are none."""
        if not self._buffer:
            return None
        return self._last_arrival + self.gap

    def feed(self, data: bytes, now: float) -> List[Request]:
        """Add received bytes; return the requests completed by them."""
        self._buffer += data
        self._last_arrival = now
        return self._scan(stale=False)

    def expire(self, now: float) -> List[Request]:
        """Shed bytes that have waited too long; return any complete requests
        found among them on the way."""
        deadline = self.deadline()
        if deadline is None or now < deadline:
            return []
        return self._scan(stale=True)

    def reset(self) -> None:
        self._buffer.clear()

    def _scan(self, stale: bool) -> List[Request]:
        requests: List[Request] = []
        while self._buffer:
            result = _parse_front(self._buffer)
            if result == _NEED_MORE and not stale:
                break
            if isinstance(result, str):  # _NEED_MORE or _INVALID
                del self._buffer[0]
                self.dropped += 1
                continue
            request, length = result
            del self._buffer[:length]
            requests.append(request)
        return requests
