"""The sixteen methods as the tests see them: parameters with their integer
kinds, the packet each call puts on the line and how a reply becomes the
result. Written from the controller's protocol, not from the module, so the
tests can tell what a call ought to do."""
from torquill_python import Motor
from torquill_sim.protocol import crc16, encode_value

# Integer kinds: (low, high) of the values a parameter takes.
KINDS = {
    "u8": (0, 255),
    "i8": (-128, 127),
    "i16": (-32768, 32767),
    "i32": (-2**31, 2**31 - 1),
    "u32": (0, 2**32 - 1),
}
MOTOR = "motor"
ADDRESS = "address"  # u8 or None


def signed32(word):
    return word - 2**32 if word & 0x80000000 else word


class Method:
    def __init__(self, name, parameters, command, reply_sizes=None, payload=None, result=None):
        self.name = name
        self.parameters = parameters  # [(name, kind)], address last and optional
        self._command = command  # function of the arguments
        self.reply_sizes = reply_sizes  # None for a write
        self._payload = payload  # function of the arguments -> [ints]
        self._result = result  # function of (arguments, reply words) -> value

    @property
    def is_read(self):
        return self.reply_sizes is not None

    def command(self, args):
        return self._command(args)

    def request(self, address, args):
        """The bytes of the request: a write's whole packet, a read's header."""
        header = bytes([address, self.command(args)])
        if self.is_read:
            return header
        body = header + b"".join(encode_value(v) for v in self._payload(args))
        return body + crc16(body).to_bytes(2, "big")

    def result(self, args, words):
        return self._result(args, words)


def _channel(m1_command):
    return lambda a: m1_command if a["motor"] == Motor.M1 else m1_command + 1


def _speed(base):
    def command(a):
        base_command = base(a) if callable(base) else base
        return base_command + (1 if a["speed"] < 0 else 0)
    return command


def _pair(words, a):
    return signed32(words[0 if a["motor"] == Motor.M1 else 1])


def _signed_speed(a, words):
    return -words[0] if words[1] == 1 else words[0]


_SPEED_BASE = lambda a: 0 if a["motor"] == Motor.M1 else 4  # noqa: E731

METHODS = [
    Method("set_speed", [("motor", MOTOR), ("speed", "i8")], _speed(_SPEED_BASE),
           payload=lambda a: [abs(a["speed"])]),
    Method("drive", [("speed", "i8")], _speed(8), payload=lambda a: [abs(a["speed"])]),
    Method("turn", [("speed", "i8")], _speed(10), payload=lambda a: [abs(a["speed"])]),
    Method("read_encoder", [("motor", MOTOR)], _channel(16), [4, 1],
           result=None),  # depends on the stored value: see EncoderTracker
    Method("reset_encoders", [], lambda a: 20, payload=lambda a: []),
    Method("set_encoder", [("motor", MOTOR), ("encoder_value", "i32")], _channel(22),
           payload=lambda a: [a["encoder_value"] & 0xFFFFFFFF]),
    Method("read_encoder_speed", [("motor", MOTOR)], _channel(18), [4, 1], result=_signed_speed),
    Method("read_raw_speed", [("motor", MOTOR)], _channel(30), [4, 1], result=_signed_speed),
    Method("read_avg_speed", [("motor", MOTOR)], lambda a: 108, [4, 4], result=lambda a, w: _pair(w, a)),
    Method("read_speed_error", [("motor", MOTOR)], lambda a: 111, [4, 4], result=lambda a, w: _pair(w, a)),
    Method("read_position_error", [("motor", MOTOR)], lambda a: 114, [4, 4], result=lambda a, w: _pair(w, a)),
    Method("set_velocity_pid",
           [("motor", MOTOR), ("qpps", "i32"), ("proportional", "i32"), ("integral", "i32"), ("derivative", "i32")],
           _channel(28),
           payload=lambda a: [a[k] & 0xFFFFFFFF for k in ("derivative", "proportional", "integral", "qpps")]),
    Method("set_speed_duty", [("motor", MOTOR), ("duty", "i16")], _channel(32),
           payload=lambda a: [a["duty"] & 0xFFFFFFFF]),
    Method("drive_duty", [("duty", "i16")], lambda a: 34, payload=lambda a: [a["duty"] & 0xFFFFFFFF]),
    Method("set_serial_timeout", [("timeout", "u8")], lambda a: 14, payload=lambda a: [a["timeout"]]),
    Method("read_serial_timeout", [], lambda a: 15, [1], result=lambda a, w: w[0]),
]
BY_NAME = {m.name: m for m in METHODS}
SPEED_METHODS = ("set_speed", "drive", "turn")  # speed -128 sends nothing and gives False


class EncoderTracker:
    """The positions `read_encoder` should give: per controller address and
    channel, the sum of the wraps seen by successful reads, plus the count."""

    def __init__(self):
        self.wraps = {}  # by (address, channel value): Motor members are unhashable

    def read(self, address, motor, words):
        count, status = signed32(words[0]), words[1]
        correction = (2**32 if status & 4 else 0) - (2**32 if status & 1 else 0)
        key = (address, int(motor))
        self.wraps[key] = self.wraps.get(key, 0) + correction
        return self.wraps[key] + count
