"""The sixteen methods as they appear on the line: which call a request
belongs to, its arguments from the payload, and its result from the reply.
Names are the Python methods' and their parameters'."""

from __future__ import annotations

import itertools
from typing import Dict, List, NamedTuple, Optional, Tuple

Values = Dict[str, object]


class Command(NamedTuple):
    call: str  # the method's name
    channel: Optional[str]  # "M1", "M2", or None when the request names no channel
    write: bool
    reply: Tuple[int, ...]  # a read's reply sizes (before the CRC); () for a write


def _write(call: str, channel: Optional[str] = None) -> Command:
    return Command(call, channel, True, ())


def _read(call: str, channel: Optional[str], *sizes: int) -> Command:
    return Command(call, channel, False, sizes)


COMMANDS: Dict[int, Command] = {
    0: _write("set_speed", "M1"), 1: _write("set_speed", "M1"),
    4: _write("set_speed", "M2"), 5: _write("set_speed", "M2"),
    8: _write("drive"), 9: _write("drive"), 10: _write("turn"), 11: _write("turn"),
    14: _write("set_serial_timeout"),
    15: _read("read_serial_timeout", None, 1),
    16: _read("read_encoder", "M1", 4, 1), 17: _read("read_encoder", "M2", 4, 1),
    18: _read("read_encoder_speed", "M1", 4, 1), 19: _read("read_encoder_speed", "M2", 4, 1),
    20: _write("reset_encoders"),
    22: _write("set_encoder", "M1"), 23: _write("set_encoder", "M2"),
    28: _write("set_velocity_pid", "M1"), 29: _write("set_velocity_pid", "M2"),
    30: _read("read_raw_speed", "M1", 4, 1), 31: _read("read_raw_speed", "M2", 4, 1),
    32: _write("set_speed_duty", "M1"), 33: _write("set_speed_duty", "M2"),
    34: _write("drive_duty"),
    108: _read("read_avg_speed", None, 4, 4),
    111: _read("read_speed_error", None, 4, 4),
    114: _read("read_position_error", None, 4, 4),
}
# Speed commands: the odd number of each pair runs backwards.
BACKWARD = {1, 5, 9, 11}
SPEEDS = {0, 1, 4, 5, 8, 9, 10, 11}
DUTIES = {32, 33, 34}
# set_velocity_pid's values travel in this order, not the parameters'.
PID_ON_THE_LINE = ("derivative", "proportional", "integral", "qpps")
PID_PARAMETERS = ("qpps", "proportional", "integral", "derivative")


def signed32(word: int) -> int:
    return word - (1 << 32) if word & 0x80000000 else word


def _canonical(field: bytes) -> bool:
    """Whether a value sent in this many bytes would have been: each value
    travels in the fewest of 1, 2 or 4 bytes that hold its 32-bit word."""
    if len(field) == 1:
        return True
    if len(field) == 2:
        return field[0] != 0
    return len(field) == 4 and field[:2] != b"\0\0"


def split_values(payload: bytes, count: int) -> List[List[int]]:
    """Every way ``payload`` can be ``count`` values of widths by magnitude."""
    found = []
    for widths in itertools.product((1, 2, 4), repeat=count):
        if sum(widths) != len(payload):
            continue
        fields, at = [], 0
        for width in widths:
            fields.append(payload[at:at + width])
            at += width
        if all(_canonical(field) for field in fields):
            found.append([int.from_bytes(field, "big") for field in fields])
    return found


def _motor_first(command: Command, values: Values) -> Values:
    return dict({"motor": command.channel}, **values) if command.channel else values


def arguments(number: int, payload: bytes) -> Optional[Values]:
    """The call's arguments, by parameter name, from a write's payload;
    None when the payload is not one the method sends."""
    command = COMMANDS[number]
    one = split_values(payload, 1)
    word = one[0][0] if len(one) == 1 else None
    if number in SPEEDS:
        # A backward command carries 1 to 127: speed 0 goes out as forward.
        if len(payload) != 1 or payload[0] > 127 or (number in BACKWARD and payload[0] == 0):
            return None
        values: Values = {"speed": -payload[0] if number in BACKWARD else payload[0]}
    elif number in DUTIES:
        if word is None or not -32768 <= signed32(word) <= 32767:
            return None
        values = {"duty": signed32(word)}
    elif number in (22, 23):
        if word is None:
            return None
        values = {"encoder_value": signed32(word)}
    elif number == 14:
        if len(payload) != 1:
            return None
        values = {"timeout": payload[0]}
    elif number == 20:
        if payload:
            return None
        values = {}
    else:  # set_velocity_pid
        splits = split_values(payload, 4)
        if len(splits) != 1:
            return None  # none, or more than one way to read it
        on_line = dict(zip(PID_ON_THE_LINE, (signed32(v) for v in splits[0])))
        values = {name: on_line[name] for name in PID_PARAMETERS}
    return _motor_first(command, values)


def pid_readings(payload: bytes) -> str:
    """The ways a set_velocity_pid payload reads, in parameter order: four
    values of widths by magnitude can often be split more than one way."""
    readings = []
    for split in split_values(payload, 4):
        on_line = dict(zip(PID_ON_THE_LINE, (signed32(v) for v in split)))
        readings.append(", ".join(str(on_line[name]) for name in PID_PARAMETERS))
    return ": " + " or ".join(readings) if readings else ""


def _reply_values(reply: bytes, sizes: Tuple[int, ...]) -> List[int]:
    values, at = [], 0
    for size in sizes:
        values.append(int.from_bytes(reply[at:at + size], "big"))
        at += size
    return values


def result(number: int, reply: bytes) -> Values:
    """What the method makes of a whole, checked reply (its values, the
    CRC taken off)."""
    command = COMMANDS[number]
    first, *rest = _reply_values(reply, command.reply)
    call = command.call
    if call == "read_encoder":
        return {"count": signed32(first), "status": rest[0]}
    if call == "read_encoder_speed":
        return {"speed": -first if rest[0] == 1 else first, "status": rest[0]}
    if call == "read_raw_speed":
        return {"speed": first - 1 if rest[0] == 1 else first, "status": rest[0]}
    if call == "read_serial_timeout":
        return {"timeout": first}
    return {"M1": signed32(first), "M2": signed32(rest[0])}


def call_text(number: int, payload: bytes) -> str:
    """The call as it was written in Python, e.g. ``set_speed(M1, -64)``;
    a command the table does not hold, or a payload no method sends, shows
    its number and bytes."""
    command = COMMANDS.get(number)
    if command is None:
        return "command_%d(%s)" % (number, payload.hex().upper() or "-")
    if command.write:
        values = arguments(number, payload)
        if values is None and command.call == "set_velocity_pid":
            return "%s(%s, payload %s%s)" % (command.call, command.channel, payload.hex().upper() or "-",
                                             pid_readings(payload))
        if values is None:
            return "%s(payload %s)" % (command.call, payload.hex().upper() or "-")
        return "%s(%s)" % (command.call, ", ".join(str(v) for v in values.values()))
    if payload:
        return "%s(payload %s)" % (command.call, payload.hex().upper())
    if command.reply == (4, 4):  # one request for either channel; the reply carries both
        return "%s(M1|M2)" % command.call
    return "%s(%s)" % (command.call, command.channel or "")


def result_text(number: int, values: Values) -> str:
    call = COMMANDS[number].call
    if call == "read_encoder":
        status = int(str(values["status"]))
        wraps = [word for bit, word in ((4, "wrapped up"), (1, "wrapped down")) if status & bit]
        return "%s (status %d%s)" % (values["count"], status, "".join(", " + w for w in wraps))
    if call in ("read_encoder_speed", "read_raw_speed"):
        return "%s (status %s)" % (values["speed"], values["status"])
    if call == "read_serial_timeout":
        return str(values["timeout"])
    return "M1 %s, M2 %s" % (values["M1"], values["M2"])
