"""A behavioural model of two-channel motor controllers on one serial line.

Scales (chosen so that numbers in tests stay readable):

* speed commands (set_speed, drive, turn): each step of the 0..127 magnitude
  is ``SPEED_STEP`` encoder counts per second;
* duty commands: the signed duty value is taken as counts per second;
* drive and turn mix into the channels: M1 = drive + turn, M2 = drive - turn.
  A per-channel command (speed or duty) overrides that channel alone.

Each channel's 32-bit encoder count moves with its speed as time passes
(scaled by ``time_scale``) unless the model is ``frozen``, in which case it
moves only through commands, ``advance`` or ``set_state``.  Passing either
end of the signed 32-bit range wraps the count and raises a wrap flag that
the next encoder read reports and clears.

Speed and position errors are whatever was last set through ``set_state``
(0 by default): the model's motors follow their commands exactly.
"""

from __future__ import annotations

import time
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple

from .parser import Request
from .protocol import ACK, READ_REPLY_SIZES, Command, frame_reply, to_signed, to_word

SPEED_STEP = 100

INT32_MIN = -(1 << 31)
INT32_MAX = (1 << 31) - 1

# Encoder status bits.
WRAPPED_DOWN = 0x01
WRAPPED_UP = 0x04

# Speed status: direction of travel.
FORWARD = 0
REVERSE = 1


class Channel:
    """One motor channel: its speed, encoder and stored tuning."""

    def __init__(self) -> None:
        self.speed = 0  # counts per second, signed
        self.count = 0  # signed 32-bit encoder count
        self.wrapped_up = False
        self.wrapped_down = False
        self.speed_error = 0
        self.position_error = 0
        self.pid: Dict[str, int] = {"derivative": 0, "proportional": 0, "integral": 0, "qpps": 0}
        self._fraction = 0.0  # sub-count travel not yet in ``count``

    def move(self, counts: float) -> None:
        """Add whole counts, wrapping like a 32-bit two's-complement register."""
        position = self.count + int(counts)
        while position > INT32_MAX:
            position -= 1 << 32
            self.wrapped_up = True
        while position < INT32_MIN:
            position += 1 << 32
            self.wrapped_down = True
        self.count = position

    def run_for(self, seconds: float) -> None:
        travel = self.speed * seconds + self._fraction
        whole = int(travel)  # toward zero, so the remainder keeps the sign
        self._fraction = travel - whole
        self.move(whole)

    def load_count(self, count: int) -> None:
        """Set the count outright, as the encoder commands do: no wrap is
        reported for a loaded value."""
        self.count = to_signed(count)
        self.wrapped_up = self.wrapped_down = False
        self._fraction = 0.0

    def take_encoder_status(self) -> int:
        status = (WRAPPED_UP if self.wrapped_up else 0) | (
            WRAPPED_DOWN if self.wrapped_down else 0)
        self.wrapped_up = self.wrapped_down = False
        return status

    def speed_reply(self) -> List[int]:
        return [abs(self.speed), REVERSE if self.speed < 0 else FORWARD]

    def state(self) -> Dict[str, Any]:
        return {
            "speed": self.speed,
            "count": self.count,
            "wrapped_up": self.wrapped_up,
            "wrapped_down": self.wrapped_down,
            "speed_error": self.speed_error,
            "position_error": self.position_error,
            "pid": dict(self.pid),
        }


class Controller:
    """The state behind one controller address."""

    def __init__(self, address: int) -> None:
        self.address = address
        self.channels = {1: Channel(), 2: Channel()}
        self.serial_timeout = 0
        self.drive = 0  # counts per second
        self.turn = 0

    def mix(self) -> None:
        self.channels[1].speed = self.drive + self.turn
        self.channels[2].speed = self.drive - self.turn

    def state(self) -> Dict[str, Any]:
        return {
            "address": self.address,
            "serial_timeout": self.serial_timeout,
            "drive": self.drive,
            "turn": self.turn,
            "m1": self.channels[1].state(),
            "m2": self.channels[2].state(),
        }


# The fields of a channel that tests may set directly.
CHANNEL_FIELDS = ("speed", "count", "speed_error", "position_error",
                  "wrapped_up", "wrapped_down")


class ControllerModel:
    """Controllers at one or more addresses, answering parsed requests."""

    def __init__(self, addresses: Iterable[int] = (128,), frozen: bool = True,
                 time_scale: float = 1.0,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.controllers = {a: Controller(a) for a in addresses}
        if not self.controllers:
            raise ValueError("a model needs at least one address")
        self.frozen = frozen
        self.time_scale = time_scale
        self._clock = clock
        self._last_tick = clock()

    def serves(self, address: int) -> bool:
        return address in self.controllers

    def controller(self, address: int) -> Controller:
        try:
            return self.controllers[address]
        except KeyError:
            raise ValueError("no controller at address %d" % address) from None

    # -- time --------------------------------------------------------------

    def tick(self) -> None:
        """Let the encoders follow their speeds up to now (unless frozen)."""
        now = self._clock()
        elapsed, self._last_tick = now - self._last_tick, now
        if not self.frozen:
            self.advance(elapsed * self.time_scale)

    def advance(self, seconds: float) -> None:
        """Move every encoder by ``seconds`` of travel at its current speed."""
        for controller in self.controllers.values():
            for channel in controller.channels.values():
                channel.run_for(seconds)

    # -- state for tests ---------------------------------------------------

    def set_state(self, address: int = 128, motor: Optional[int] = None,
                  **fields: Any) -> None:
        """Change a controller's state.

        With ``motor`` (1 or 2) the fields are channel fields (CHANNEL_FIELDS,
        ``pid``); without it, controller fields (``serial_timeout``).
        """
        self.tick()
        controller = self.controller(address)
        if motor is None:
            for name, value in fields.items():
                if name != "serial_timeout":
                    raise ValueError("unknown controller field %r" % name)
                controller.serial_timeout = int(value) & 0xFF
            return
        channel = controller.channels[int(motor)]
        for name, value in fields.items():
            if name == "count":
                channel.count = to_signed(value)
                channel._fraction = 0.0
            elif name == "pid":
                channel.pid.update(value)
            elif name in CHANNEL_FIELDS:
                setattr(channel, name, value)
            else:
                raise ValueError("unknown channel field %r" % name)

    def state(self, address: int = 128) -> Dict[str, Any]:
        self.tick()
        return self.controller(address).state()

    # -- requests ------------------------------------------------------------

    def handle(self, request: Request) -> Optional[Tuple[bytes, List[int]]]:
        """Apply a request and return (reply bytes, reply values), or None
        when this model does not answer it."""
        if not self.serves(request.address):
            return None
        self.tick()
        controller = self.controllers[request.address]
        if request.is_read:
            values = self._read(controller, request.command)
            reply = frame_reply(request.address, request.command, values,
                                READ_REPLY_SIZES[request.command])
            return reply, [to_word(v) for v in values]
        self._write(controller, request.command, request.values)
        return bytes([ACK]), []

    def _write(self, controller: Controller, command: int, values: Sequence[int]) -> None:
        channels = controller.channels
        if command in _SPEED_COMMANDS:
            motor, sign = _SPEED_COMMANDS[command]
            channels[motor].speed = sign * values[0] * SPEED_STEP
        elif command in (Command.DRIVE_FORWARD, Command.DRIVE_BACKWARD):
            sign = 1 if command == Command.DRIVE_FORWARD else -1
            controller.drive = sign * values[0] * SPEED_STEP
            controller.mix()
        elif command in (Command.TURN_POSITIVE, Command.TURN_NEGATIVE):
            sign = 1 if command == Command.TURN_POSITIVE else -1
            controller.turn = sign * values[0] * SPEED_STEP
            controller.mix()
        elif command in (Command.SET_DUTY_M1, Command.SET_DUTY_M2):
            motor = 1 if command == Command.SET_DUTY_M1 else 2
            channels[motor].speed = to_signed(values[0])
        elif command == Command.DRIVE_DUTY:
            channels[1].speed = channels[2].speed = to_signed(values[0])
        elif command == Command.SET_SERIAL_TIMEOUT:
            controller.serial_timeout = values[0] & 0xFF
        elif command == Command.RESET_ENCODERS:
            for channel in channels.values():
                channel.load_count(0)
        elif command in (Command.SET_ENCODER_M1, Command.SET_ENCODER_M2):
            motor = 1 if command == Command.SET_ENCODER_M1 else 2
            channels[motor].load_count(values[0])
        elif command in (Command.SET_VELOCITY_PID_M1, Command.SET_VELOCITY_PID_M2):
            motor = 1 if command == Command.SET_VELOCITY_PID_M1 else 2
            derivative, proportional, integral, qpps = (to_signed(v) for v in values)
            channels[motor].pid = {"derivative": derivative,
                                   "proportional": proportional,
                                   "integral": integral, "qpps": qpps}
        else:  # the parser only passes known commands
            raise ValueError("not a write command: %d" % command)

    def _read(self, controller: Controller, command: int) -> List[int]:
        m1, m2 = controller.channels[1], controller.channels[2]
        if command == Command.READ_SERIAL_TIMEOUT:
            return [controller.serial_timeout]
        if command in (Command.READ_ENCODER_M1, Command.READ_ENCODER_M2):
            channel = m1 if command == Command.READ_ENCODER_M1 else m2
            return [channel.count, channel.take_encoder_status()]
        if command in (Command.READ_ENCODER_SPEED_M1, Command.READ_RAW_SPEED_M1):
            return m1.speed_reply()
        if command in (Command.READ_ENCODER_SPEED_M2, Command.READ_RAW_SPEED_M2):
            return m2.speed_reply()
        if command == Command.READ_AVG_SPEEDS:
            return [m1.speed, m2.speed]
        if command == Command.READ_SPEED_ERRORS:
            return [m1.speed_error, m2.speed_error]
        if command == Command.READ_POSITION_ERRORS:
            return [m1.position_error, m2.position_error]
        raise ValueError("not a read command: %d" % command)


_SPEED_COMMANDS: Dict[int, Tuple[int, int]] = {
    Command.SET_SPEED_M1_FORWARD: (1, 1),
    Command.SET_SPEED_M1_BACKWARD: (1, -1),
    Command.SET_SPEED_M2_FORWARD: (2, 1),
    Command.SET_SPEED_M2_BACKWARD: (2, -1),
}
