"""Packet-serial wire format: CRC-16, value widths and the command table.

A write request is ``address command value... crc_hi crc_lo`` and is accepted
with the single byte ``ACK``.  A read request is ``address command`` alone and
is answered with the reply values followed by a CRC that also covers the
request's two bytes.  Every multi-byte field is big-endian.
"""

from __future__ import annotations

import enum
from typing import Dict, Optional, Sequence, Tuple, Union

ACK = 0xFF

WORD_MASK = 0xFFFFFFFF


def crc16(data: Union[bytes, bytearray], crc: int = 0) -> int:
    """CRC-16 with polynomial 0x1021, initial value 0, no reflection, no xorout."""
    for byte in bytes(data):
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
        crc &= 0xFFFF
    return crc


def to_word(value: int) -> int:
    """A Python integer as the unsigned 32-bit word that goes on the wire."""
    return value & WORD_MASK


def to_signed(word: int) -> int:
    """An unsigned 32-bit word read back as two's complement."""
    word &= WORD_MASK
    return word - (1 << 32) if word & 0x80000000 else word


def value_width(value: int) -> int:
    """Bytes a request value takes: the fewest of 1, 2 or 4 that hold it."""
    word = to_word(value)
    if word <= 0xFF:
        return 1
    if word <= 0xFFFF:
        return 2
    return 4


def encode_value(value: int) -> bytes:
    """A request value in its own width (negatives travel as 4-byte words)."""
    word = to_word(value)
    return word.to_bytes(value_width(word), "big")


def is_canonical(raw: Union[bytes, bytearray]) -> bool:
    """True when ``raw`` is how the host would have encoded its own value.

    A host never pads, so a 2-byte value below 256 or a 4-byte value below
    65536 cannot come from it; rejecting those narrows the framing guesses.
    """
    value = int.from_bytes(raw, "big")
    return value_width(value) == len(raw)


class Command(enum.IntEnum):
    SET_SPEED_M1_FORWARD = 0
    SET_SPEED_M1_BACKWARD = 1
    SET_SPEED_M2_FORWARD = 4
    SET_SPEED_M2_BACKWARD = 5
    DRIVE_FORWARD = 8
    DRIVE_BACKWARD = 9
    TURN_POSITIVE = 10
    TURN_NEGATIVE = 11
    SET_SERIAL_TIMEOUT = 14
    READ_SERIAL_TIMEOUT = 15
    READ_ENCODER_M1 = 16
    READ_ENCODER_M2 = 17
    READ_ENCODER_SPEED_M1 = 18
    READ_ENCODER_SPEED_M2 = 19
    RESET_ENCODERS = 20
    SET_ENCODER_M1 = 22
    SET_ENCODER_M2 = 23
    SET_VELOCITY_PID_M1 = 28
    SET_VELOCITY_PID_M2 = 29
    READ_RAW_SPEED_M1 = 30
    READ_RAW_SPEED_M2 = 31
    SET_DUTY_M1 = 32
    SET_DUTY_M2 = 33
    DRIVE_DUTY = 34
    READ_AVG_SPEEDS = 108
    READ_SPEED_ERRORS = 111
    READ_POSITION_ERRORS = 114


# Write commands: how many values follow the command byte.
WRITE_VALUE_COUNTS: Dict[int, int] = {
    Command.SET_SPEED_M1_FORWARD: 1,
    Command.SET_SPEED_M1_BACKWARD: 1,
    Command.SET_SPEED_M2_FORWARD: 1,
    Command.SET_SPEED_M2_BACKWARD: 1,
    Command.DRIVE_FORWARD: 1,
    Command.DRIVE_BACKWARD: 1,
    Command.TURN_POSITIVE: 1,
    Command.TURN_NEGATIVE: 1,
    Command.SET_SERIAL_TIMEOUT: 1,
    Command.RESET_ENCODERS: 0,
    Command.SET_ENCODER_M1: 1,
    Command.SET_ENCODER_M2: 1,
    # derivative, proportional, integral, qpps
    Command.SET_VELOCITY_PID_M1: 4,
    Command.SET_VELOCITY_PID_M2: 4,
    Command.SET_DUTY_M1: 1,
    Command.SET_DUTY_M2: 1,
    Command.DRIVE_DUTY: 1,
}

# Read commands: the byte size of each reply value, in reply order.
READ_REPLY_SIZES: Dict[int, Tuple[int, ...]] = {
    Command.READ_SERIAL_TIMEOUT: (1,),
    Command.READ_ENCODER_M1: (4, 1),
    Command.READ_ENCODER_M2: (4, 1),
    Command.READ_ENCODER_SPEED_M1: (4, 1),
    Command.READ_ENCODER_SPEED_M2: (4, 1),
    Command.READ_RAW_SPEED_M1: (4, 1),
    Command.READ_RAW_SPEED_M2: (4, 1),
    Command.READ_AVG_SPEEDS: (4, 4),
    Command.READ_SPEED_ERRORS: (4, 4),
    Command.READ_POSITION_ERRORS: (4, 4),
}

def frame_write(address: int, command: int, values: Sequence[int] = ()) -> bytes:
    """The bytes a host puts on the line for a write request."""
    body = bytes([address, command]) + b"".join(encode_value(v) for v in values)
    return body + crc16(body).to_bytes(2, "big")


def frame_read(address: int, command: int) -> bytes:
    """The bytes a host puts on the line for a read request."""
    return bytes([address, command])


def frame_reply(address: int, command: int, values: Sequence[int],
                sizes: Optional[Sequence[int]] = None) -> bytes:
    """A read reply: each value in its fixed size, then the CRC that continues
    over the request's address and command."""
    if sizes is None:
        sizes = READ_REPLY_SIZES[command]
    if len(values) != len(sizes):
        raise ValueError("%d values for %d sizes" % (len(values), len(sizes)))
    payload = b"".join(
        (to_word(v) & ((1 << (8 * size)) - 1)).to_bytes(size, "big")
        for v, size in zip(values, sizes)
    )
    crc = crc16(payload, crc16(bytes([address, command])))
    return payload + crc.to_bytes(2, "big")
