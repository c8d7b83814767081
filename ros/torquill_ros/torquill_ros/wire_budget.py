"""What one control cycle costs on the serial line, and the rate that fits.

Each wheel costs one read_encoder (a 2-byte request, a 7-byte reply: count,
status, CRC) and one set_speed (a 5-byte request, the 1-byte
acknowledgement) per cycle; a byte is 10 bits on the line (start, 8 data,
stop). Speeds come from encoder deltas, so no speed reads are sent.
"""

from __future__ import annotations

import math
from typing import Tuple

READ_ENCODER_BYTES = 2 + 7
SET_SPEED_BYTES = 5 + 1
BITS_PER_BYTE = 10
# The share of a period the wire may take; the rest is for the controllers'
# turnaround, the host's scheduling and the ROS work of the cycle.
WIRE_SHARE = 0.8


def cycle_seconds(wheels: int, baud: int) -> float:
    """Seconds on the wire for one cycle of `wheels` wheels at `baud`."""
    return wheels * (READ_ENCODER_BYTES + SET_SPEED_BYTES) * BITS_PER_BYTE / baud


def fitting_rate(rate: float, wheels: int, baud: int) -> Tuple[float, str]:
    """The rate to run at and, when `rate` does not fit, why it was lowered
    (else an empty text). The lowered rate is rounded down to 0.1 Hz."""
    wire = cycle_seconds(wheels, baud)
    highest = WIRE_SHARE / wire
    if rate <= highest:
        return rate, ""
    lowered = max(0.1, math.floor(highest * 10) / 10)
    return lowered, ("rate %g Hz does not fit the line: a cycle of %d wheels takes %.1f ms on the wire "
                     "at %d baud, and the wire may take %d%% of a period; running at %g Hz"
                     % (rate, wheels, wire * 1000, baud, WIRE_SHARE * 100, lowered))
