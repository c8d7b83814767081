"""Line faults that the model can put on its replies.

A fault is a dict with a ``kind`` and optional parameters:

=========  ==============================================  ====================
kind       effect on the reply                             parameters (default)
=========  ==============================================  ====================
drop       nothing is sent (the command still takes        -
           effect, as when an acknowledgement is lost)
wrong_ack  the reply is replaced by one byte               byte (0x00)
corrupt    one byte of the reply is XORed with ``mask``:   mask (0xFF),
           byte ``position`` (modulo the reply's length,   position (-1)
           so -1 is the ack or a read's low CRC byte, -2
           a read's high CRC byte)
short      only the first ``count`` bytes are sent         count (length - 1)
late       the reply is sent ``delay`` seconds later       delay (0.2)
duplicate  the reply is sent twice, the copy ``delay``     delay (0.0)
           seconds after the first (0: both at once)
stray      ``data`` follows the reply, so it sits in the   data ("AA", hex)
           host's input before its next request
noise      ``count`` random bytes go out before the reply  count (3)
hangup     nothing is sent and the line is hung up         -
=========  ==============================================  ====================

Faults come from an explicit queue (one per answered exchange, ``None`` for
an exchange left alone) or, when the queue is empty, at random with a given
rate from a seeded generator, so a failing run can be repeated.  Random
faults are drawn from ``RANDOM_FAULTS`` unless the caller names kinds (any
of ``LINE_FAULTS``, the kinds after which the line still works); ``hangup``
ends the line for good, so it is drawn only when it is named on its own.
"""

from __future__ import annotations

import collections
import random
from typing import Any, Deque, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

# A fault as given by a caller: a kind name, {"kind": ..., params} or None.
FaultRequest = Union[str, Mapping[str, Any], None]
Fault = Dict[str, Any]

KINDS = ("drop", "wrong_ack", "corrupt", "short", "late", "duplicate", "stray", "noise", "hangup")
# The kinds that leave the line usable for the next exchange.
LINE_FAULTS = tuple(kind for kind in KINDS if kind != "hangup")
# Drawn when no kinds are named; seeded runs written before ``duplicate``
# existed keep drawing what they drew.
RANDOM_FAULTS = tuple(kind for kind in LINE_FAULTS if kind != "duplicate")


def normalise(fault: FaultRequest) -> Optional[Fault]:
    """Accept "kind" or {"kind": ..., params}; check the kind."""
    if fault is None:
        return None
    if isinstance(fault, str):
        fault = {"kind": fault}
    fault = dict(fault)
    if fault.get("kind") not in KINDS:
        raise ValueError("unknown fault kind %r (known: %s)" % (fault.get("kind"), ", ".join(KINDS)))
    return fault


def check_random_kinds(names: Sequence[str]) -> None:
    """Refuse ``hangup`` in a mix: the first one drawn would end the line,
    and the other kinds with it."""
    if "hangup" in names and len(set(names)) > 1:
        raise ValueError("hangup ends the line for good: name it on its own, "
                         "not together with other fault kinds")


class Delivery:
    """What actually goes on the line for one reply."""

    def __init__(self, pieces: List[Tuple[float, bytes]], hangup: bool = False) -> None:
        self.pieces = pieces  # list of (delay in seconds, bytes)
        self.hangup = hangup

    @property
    def data(self) -> bytes:
        return b"".join(piece for _, piece in self.pieces)


def apply(fault: Optional[Mapping[str, Any]], reply: bytes, rng: random.Random) -> Delivery:
    """The delivery of ``reply`` under ``fault`` (None: sent as it is)."""
    if fault is None:
        return Delivery([(0.0, reply)])
    kind = fault["kind"]
    if kind == "drop":
        return Delivery([])
    if kind == "hangup":
        return Delivery([], hangup=True)
    if kind == "wrong_ack":
        return Delivery([(0.0, bytes([int(fault.get("byte", 0x00)) & 0xFF]))])
    if kind == "corrupt":
        mask = int(fault.get("mask", 0xFF)) & 0xFF
        damaged = bytearray(reply)
        damaged[int(fault.get("position", -1)) % len(reply)] ^= mask
        return Delivery([(0.0, bytes(damaged))])
    if kind == "short":
        count = int(fault.get("count", len(reply) - 1))
        return Delivery([(0.0, reply[:max(count, 0)])])
    if kind == "late":
        return Delivery([(float(fault.get("delay", 0.2)), reply)])
    if kind == "duplicate":
        delay = float(fault.get("delay", 0.0))
        if delay <= 0:  # one write: the copy is in the host's input as the reply is read
            return Delivery([(0.0, reply + reply)])
        return Delivery([(0.0, reply), (delay, reply)])
    if kind == "stray":
        return Delivery([(0.0, reply + bytes.fromhex(fault.get("data", "AA")))])
    if kind == "noise":
        noise = bytes(rng.randrange(256) for _ in range(int(fault.get("count", 3))))
        return Delivery([(0.0, noise + reply)])
    raise ValueError("unknown fault kind %r" % kind)


class FaultPlan:
    """Decides the fault for each answered exchange."""

    def __init__(self) -> None:
        self._queue: Deque[Optional[Fault]] = collections.deque()
        self._rate = 0.0
        self._kinds: Sequence[str] = RANDOM_FAULTS
        self.rng = random.Random(0)

    def queue(self, faults: Iterable[FaultRequest]) -> None:
        self._queue.extend(normalise(f) for f in faults)

    def randomly(self, rate: float, seed: int = 0,
                 kinds: Optional[Iterable[str]] = None) -> None:
        """Fault each exchange with probability ``rate``, the kind chosen
        from ``kinds`` (names; by default ``RANDOM_FAULTS``).  ``hangup`` is accepted only on its own."""
        names = tuple(kinds or RANDOM_FAULTS)
        for name in names:
            normalise(name)  # rejects an unknown kind now, not at random later
        check_random_kinds(names)
        self._rate, self._kinds = float(rate), names
        self.rng = random.Random(seed)

    def clear(self) -> None:
        self._queue.clear()
        self._rate = 0.0

    def next(self) -> Optional[Fault]:
        if self._queue:
            return self._queue.popleft()
        if self._rate > 0 and self.rng.random() < self._rate:
            return {"kind": self.rng.choice(self._kinds)}
        return None
