"""A behavioural model of two-channel motor controllers on one serial line.

Scales (chosen so that numbers stay readable; simulator/README.md has the
full table):

* speeds are encoder counts per second;
* speed commands (set_speed, drive, turn): each step of the 0..127 magnitude
  commands ``SPEED_STEP`` counts per second;
* duty commands: the signed duty value is taken as counts per second;
* drive and turn mix into the channels: M1 = drive + turn, M2 = drive - turn.
  A per-channel command (speed or duty) overrides that channel alone.

Motor response.  Each channel's measured speed follows its commanded speed
as a first-order system with time constant ``Dynamics.time_constant`` and
steady-state gain ``Dynamics.gain``; with time constant 0 (the default) it
takes its steady value at once.  Speed reads add Gaussian noise of
``Dynamics.noise`` counts per second when that is non-zero.

Velocity loop.  When ``set_velocity_pid`` loads a non-zero proportional or
integral gain, the channel runs a loop every ``LOOP_PERIOD`` seconds: with
e = commanded - measured, the drive is commanded + P*e + I*sum(e*dt) - D*d(measured)/dt,
where P = proportional / 1000, I = integral / 1000 (per second) and
D = derivative / 1000 (seconds).  P shortens the time constant by 1 + gain*P
and shrinks the steady-state error, I removes it (and brings overshoot).
``qpps`` is stored and reported, not used.

Errors.  A speed error is commanded minus measured speed; a position error is
how many counts the measured travel lags the commanded travel since the
channel's encoder was last loaded.  ``set_state`` can set either to a value;
the model's own error keeps changing it from there.

Watchdog.  With a non-zero serial timeout T, both motors of a controller are
commanded to stop when no valid packet addressed to it has arrived for T
tenths of a second; 0 turns the watchdog off.

Each channel's 32-bit encoder count moves with its measured speed as time
passes (scaled by ``time_scale``) unless the model is ``frozen``, in which
case the motors move only through ``advance`` (commands still take effect,
and with time constant 0 the speed changes at once).  Passing either end of
the signed 32-bit range wraps the count and raises a wrap flag that the next
encoder read reports and clears.
"""

from __future__ import annotations

import math
import random
import time
from typing import Any, Callable, Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple

from .parser import Request
from .protocol import ACK, READ_REPLY_SIZES, Command, frame_reply, to_signed, to_word

SPEED_STEP = 100

# The velocity loop's period, and the divisor of its integer gains.
LOOP_PERIOD = 0.001
PID_SCALE = 1000.0

INT32_MIN = -(1 << 31)
INT32_MAX = (1 << 31) - 1

# Encoder status bits.
WRAPPED_DOWN = 0x01
WRAPPED_UP = 0x04

# Speed status: direction of travel.
FORWARD = 0
REVERSE = 1

# A loop whose speed moves less than this per period (counts per second)
# with an error below _SETTLED_ERROR has settled: the rest of a long stretch
# of time is then run at constant speed.  A loop that has not settled after
# _MAX_LOOP_STEPS periods (gains that make it oscillate) is treated the same,
# which keeps one call bounded after a long idle time.
_SETTLED_CHANGE = 1e-6
_SETTLED_ERROR = 1e-3
_MAX_LOOP_STEPS = 100_000
# The drive saturates here, so that an unstable loop oscillates between the
# limits instead of overflowing.
_DRIVE_LIMIT = float(INT32_MAX)


class Dynamics(NamedTuple):
    """How the motors respond: time constant in seconds (0: at once),
    steady-state gain, and noise (standard deviation, counts per second) on
    speed reads."""

    time_constant: float = 0.0
    gain: float = 1.0
    noise: float = 0.0

    def check(self) -> Dynamics:
        if not (self.time_constant >= 0.0 and math.isfinite(self.time_constant)):
            raise ValueError("the time constant is 0 or more seconds")
        if not math.isfinite(self.gain):
            raise ValueError("the gain is a finite number")
        if not (self.noise >= 0.0 and math.isfinite(self.noise)):
            raise ValueError("the noise is 0 or more counts per second")
        return self


class Channel:
    """One motor channel: commanded and measured speed, encoder, tuning."""

    def __init__(self, dynamics: Dynamics) -> None:
        self.dynamics = dynamics
        self.commanded = 0  # counts per second, signed
        self.last_command = 0  # the host's last speed command: the watchdog's stops leave it
        self.speed = 0.0  # measured, counts per second
        self.count = 0  # signed 32-bit encoder count
        self.wrapped_up = False
        self.wrapped_down = False
        self.lag = 0.0  # commanded minus measured travel since the last load
        self.speed_error_offset = 0
        self.position_error_offset = 0
        self.pid: Dict[str, int] = {"derivative": 0, "proportional": 0, "integral": 0, "qpps": 0}
        self._integral = 0.0  # the loop's sum of e*dt
        self._rate = 0.0  # d(measured)/dt in the last loop period
        self._fraction = 0.0  # sub-count travel not yet in ``count``

    # -- the motor -----------------------------------------------------------

    @property
    def _gains(self) -> Tuple[float, float, float]:
        return (self.pid["proportional"] / PID_SCALE, self.pid["integral"] / PID_SCALE,
                self.pid["derivative"] / PID_SCALE)

    @property
    def looped(self) -> bool:
        """True when the velocity loop runs (a proportional or integral gain)."""
        return bool(self.pid["proportional"] or self.pid["integral"])

    def steady_speed(self) -> float:
        """Where the measured speed settles under the present command."""
        gain = self.dynamics.gain
        if not self.looped:
            return gain * self.commanded
        p, i, _ = self._gains
        if i or 1.0 + gain * p == 0.0:
            return float(self.commanded)
        return gain * self.commanded * (1.0 + p) / (1.0 + gain * p)

    def command(self, speed: int) -> None:
        self.commanded = speed
        if self.dynamics.time_constant == 0.0:
            self.speed = self.steady_speed()

    def load_pid(self, pid: Dict[str, int]) -> None:
        self.pid = dict(pid)
        self._integral = self._rate = 0.0
        if self.dynamics.time_constant == 0.0:
            self.speed = self.steady_speed()

    def run_for(self, seconds: float) -> None:
        """Let ``seconds`` pass: the speed follows the command, the encoder
        and the lag follow the speeds."""
        if seconds <= 0.0:
            return
        tau = self.dynamics.time_constant
        if tau == 0.0 or not self.looped:
            target = self.steady_speed()
            if tau == 0.0:
                travel, self.speed = target * seconds, target
            else:
                decay = math.exp(-seconds / tau)
                travel = target * seconds + (self.speed - target) * tau * (1.0 - decay)
                self.speed = target + (self.speed - target) * decay
            self._travel(travel, seconds)
            return
        steps, rest = divmod(seconds, LOOP_PERIOD)
        whole = int(steps)
        decay = math.exp(-LOOP_PERIOD / tau)
        for done in range(whole):
            before = self.speed
            self._loop_period(LOOP_PERIOD, decay)
            if done >= _MAX_LOOP_STEPS or self._settled(before):
                self._coast((whole - done - 1) * LOOP_PERIOD)
                break
        if rest > 0.0:
            self._loop_period(rest, math.exp(-rest / tau))

    def _loop_period(self, h: float, decay: float) -> None:
        """One period of the loop, the drive held through it."""
        p, i, d = self._gains
        error = self.commanded - self.speed
        self._integral += error * h
        drive = self.dynamics.gain * (self.commanded + p * error + i * self._integral - d * self._rate)
        drive = max(-_DRIVE_LIMIT, min(_DRIVE_LIMIT, drive))
        start = self.speed
        travel = drive * h + (start - drive) * self.dynamics.time_constant * (1.0 - decay)
        self.speed = drive + (start - drive) * decay
        self._rate = (self.speed - start) / h
        self._travel(travel, h)

    def _settled(self, before: float) -> bool:
        still = abs(self.speed - before) < _SETTLED_CHANGE
        return still and (not self.pid["integral"] or abs(self.commanded - self.speed) < _SETTLED_ERROR)

    def _coast(self, seconds: float) -> None:
        """A settled loop over ``seconds``: constant speed.  The integral is
        left as it is (its error is below _SETTLED_ERROR, or it has no gain)."""
        self._rate = 0.0
        self._travel(self.speed * seconds, seconds)

    def _travel(self, counts: float, seconds: float) -> None:
        self.lag += self.commanded * seconds - counts
        travel = counts + self._fraction
        whole = int(travel)  # toward zero, so the remainder keeps the sign
        self._fraction = travel - whole
        self.move(whole)

    # -- the encoder ---------------------------------------------------------

    def move(self, counts: int) -> None:
        """Add whole counts, wrapping like a 32-bit two's-complement register."""
        position = self.count + counts
        while position > INT32_MAX:
            position -= 1 << 32
            self.wrapped_up = True
        while position < INT32_MIN:
            position += 1 << 32
            self.wrapped_down = True
        self.count = position

    def load_count(self, count: int) -> None:
        """Set the count outright, as the encoder commands do: no wrap is
        reported for a loaded value, and the position error starts afresh."""
        self.count = to_signed(count)
        self.wrapped_up = self.wrapped_down = False
        self._fraction = 0.0
        self.lag = 0.0
        self.position_error_offset = 0

    def take_encoder_status(self) -> int:
        status = (WRAPPED_UP if self.wrapped_up else 0) | (
            WRAPPED_DOWN if self.wrapped_down else 0)
        self.wrapped_up = self.wrapped_down = False
        return status

    # -- what reads report ---------------------------------------------------

    def measured(self, rng: Optional[random.Random] = None) -> int:
        """The measured speed as a read reports it, noise included."""
        noise = self.dynamics.noise
        value = self.speed + (rng.gauss(0.0, noise) if rng is not None and noise else 0.0)
        return int(round(value))

    def speed_reply(self, rng: Optional[random.Random] = None) -> List[int]:
        speed = self.measured(rng)
        return [abs(speed), REVERSE if speed < 0 else FORWARD]

    @property
    def speed_error(self) -> int:
        return int(round(self.commanded - self.speed)) + self.speed_error_offset

    @property
    def position_error(self) -> int:
        return int(round(self.lag)) + self.position_error_offset

    def state(self) -> Dict[str, Any]:
        return {
            "commanded": self.commanded,
            "last_command": self.last_command,
            "speed": self.measured(),
            "count": self.count,
            "wrapped_up": self.wrapped_up,
            "wrapped_down": self.wrapped_down,
            "speed_error": self.speed_error,
            "position_error": self.position_error,
            "pid": dict(self.pid),
        }


class Controller:
    """The state behind one controller address."""

    def __init__(self, address: int, dynamics: Dynamics, now: float) -> None:
        self.address = address
        self.channels = {1: Channel(dynamics), 2: Channel(dynamics)}
        self.serial_timeout = 0  # tenths of a second; 0: no watchdog
        self.drive = 0  # counts per second
        self.turn = 0
        self.last_packet = now  # when the last valid packet for us arrived
        self.watchdog_stops: List[float] = []  # when the watchdog stopped the motors

    def mix(self) -> None:
        self.channels[1].command(self.drive + self.turn)
        self.channels[2].command(self.drive - self.turn)

    def watchdog_deadline(self) -> Optional[float]:
        """When the watchdog stops the motors unless a packet comes first;
        None when it is off or has already stopped them since the last
        packet."""
        if not self.serial_timeout:
            return None
        if self.watchdog_stops and self.watchdog_stops[-1] >= self.last_packet:
            return None
        return self.last_packet + self.serial_timeout / 10.0

    def stop(self, when: float) -> None:
        self.drive = self.turn = 0
        for channel in self.channels.values():
            channel.command(0)
        self.watchdog_stops.append(when)

    def state(self) -> Dict[str, Any]:
        return {
            "address": self.address,
            "serial_timeout": self.serial_timeout,
            "drive": self.drive,
            "turn": self.turn,
            "watchdog_stops": len(self.watchdog_stops),
            "m1": self.channels[1].state(),
            "m2": self.channels[2].state(),
        }


# The fields of a channel that tests may set directly.
CHANNEL_FIELDS = ("speed", "commanded", "count", "speed_error", "position_error",
                  "wrapped_up", "wrapped_down", "pid")


class ControllerModel:
    """Controllers at one or more addresses, answering parsed requests."""

    def __init__(self, addresses: Iterable[int] = (128,), frozen: bool = True,
                 time_scale: float = 1.0,
                 clock: Callable[[], float] = time.monotonic,
                 dynamics: Dynamics = Dynamics(), seed: int = 0) -> None:
        self._clock = clock
        self._last_tick = clock()
        self.dynamics = dynamics.check()
        self.controllers = {a: Controller(a, self.dynamics, self._last_tick) for a in addresses}
        if not self.controllers:
            raise ValueError("a model needs at least one address")
        self.frozen = frozen
        self.time_scale = time_scale
        self.rng = random.Random(seed)  # speed noise

    def serves(self, address: int) -> bool:
        return address in self.controllers

    def controller(self, address: int) -> Controller:
        try:
            return self.controllers[address]
        except KeyError:
            raise ValueError("no controller at address %d" % address) from None

    # -- time --------------------------------------------------------------

    def tick(self) -> None:
        """Bring the model up to now: watchdogs that are due stop their
        motors at their deadline, and (unless frozen) the motors run."""
        now = self._clock()
        while True:
            due = [(deadline, c) for c in self.controllers.values()
                   for deadline in (c.watchdog_deadline(),) if deadline is not None and deadline <= now]
            if not due:
                break
            deadline, controller = min(due, key=lambda item: item[0])
            self._run_until(max(deadline, self._last_tick))
            controller.stop(deadline)
        self._run_until(now)

    def _run_until(self, when: float) -> None:
        elapsed, self._last_tick = when - self._last_tick, when
        if not self.frozen and elapsed > 0.0:
            self.advance(elapsed * self.time_scale)

    def next_deadline(self) -> Optional[float]:
        """The next moment at which the model changes by itself (a watchdog),
        in the clock's time, or None."""
        deadlines = [d for c in self.controllers.values() for d in (c.watchdog_deadline(),) if d is not None]
        return min(deadlines) if deadlines else None

    def advance(self, seconds: float) -> None:
        """Let the motors run for ``seconds``."""
        for controller in self.controllers.values():
            for channel in controller.channels.values():
                channel.run_for(seconds)

    # -- state for tests ---------------------------------------------------

    def set_state(self, address: int = 128, motor: Optional[int] = None,
                  **fields: Any) -> None:
        """Change a controller's state.

        With ``motor`` (1 or 2) the fields are channel fields (CHANNEL_FIELDS);
        without it, controller fields (``serial_timeout``, which also restarts
        the watchdog's wait).
        """
        self.tick()
        controller = self.controller(address)
        if motor is None:
            for name, value in fields.items():
                if name != "serial_timeout":
                    raise ValueError("unknown controller field %r" % name)
                controller.serial_timeout = int(value) & 0xFF
                controller.last_packet = self._last_tick
            return
        channel = controller.channels[int(motor)]
        for name, value in fields.items():
            if name == "speed":  # running steadily at this speed
                channel.commanded = int(value)
                channel.speed = float(value)
            elif name == "commanded":  # the measured speed follows
                channel.command(int(value))
            elif name == "count":
                channel.count = to_signed(value)
                channel._fraction = 0.0
            elif name == "pid":
                channel.load_pid(dict(channel.pid, **value))
            elif name == "speed_error":
                channel.speed_error_offset += int(value) - channel.speed_error
            elif name == "position_error":
                channel.position_error_offset += int(value) - channel.position_error
            elif name in ("wrapped_up", "wrapped_down"):
                setattr(channel, name, bool(value))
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
        controller.last_packet = self._last_tick
        if request.is_read:
            values = self._read(controller, request.command)
            reply = frame_reply(request.address, request.command, values,
                                READ_REPLY_SIZES[request.command])
            return reply, [to_word(v) for v in values]
        self._write(controller, request.command, request.values)
        return bytes([ACK]), []

    def _write(self, controller: Controller, command: int, values: Sequence[int]) -> None:
        channels = controller.channels
        self._apply(controller, command, values)
        for motor in _MOVES.get(command, ()):
            channels[motor].last_command = channels[motor].commanded

    def _apply(self, controller: Controller, command: int, values: Sequence[int]) -> None:
        channels = controller.channels
        if command in _SPEED_COMMANDS:
            motor, sign = _SPEED_COMMANDS[command]
            channels[motor].command(sign * values[0] * SPEED_STEP)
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
            channels[motor].command(to_signed(values[0]))
        elif command == Command.DRIVE_DUTY:
            for channel in channels.values():
                channel.command(to_signed(values[0]))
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
            channels[motor].load_pid({"derivative": derivative, "proportional": proportional,
                                      "integral": integral, "qpps": qpps})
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
            return m1.speed_reply(self.rng)
        if command in (Command.READ_ENCODER_SPEED_M2, Command.READ_RAW_SPEED_M2):
            return m2.speed_reply(self.rng)
        if command == Command.READ_AVG_SPEEDS:
            return [m1.measured(self.rng), m2.measured(self.rng)]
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

# The channels each motion command sets; the other commands move none.
_MOVES: Dict[int, Tuple[int, ...]] = {
    **{command: (motor,) for command, (motor, _) in _SPEED_COMMANDS.items()},
    Command.SET_DUTY_M1: (1,), Command.SET_DUTY_M2: (2,),
    **{command: (1, 2) for command in (Command.DRIVE_FORWARD, Command.DRIVE_BACKWARD, Command.TURN_POSITIVE,
                                       Command.TURN_NEGATIVE, Command.DRIVE_DUTY)},
}
