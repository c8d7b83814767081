"""Types of torquill_python: drive two-channel DC motor controllers over a serial line.

Every method of ``Torquill`` makes one packet exchange with a controller and
raises on any failure: TypeError or OverflowError for arguments (nothing is
sent), RuntimeError for the link ("timeout after N", "Operation timed out",
"crc mismatch during reading", "Input/output error ...") and "Already
borrowed" for a re-entered object. The one False result is the speed -128
refusal of ``set_speed``, ``drive`` and ``turn``.
"""

from typing import ClassVar, Optional, final

__all__ = ["Torquill", "Motor"]

@final
class Motor:
    """A channel of the controller: ``Motor.M1`` (value 1) or ``Motor.M2``
    (value 2). ``int()`` gives the value, and a member compares equal to its
    value (``Motor.M1 == 1``); members are not hashable. Methods take the
    member itself: ``set_speed(1, 10)`` raises TypeError."""

    M1: ClassVar[Motor]
    M2: ClassVar[Motor]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

@final
class Torquill:
    """One controller link on one serial port, opened at once, exclusively,
    at 8N1 without flow control.

    ``Torquill(port_name, baud_rate, timeout, retries, address)``:

    - ``port_name``: the device path, e.g. "/dev/ttyACM0" or a
      /dev/serial/by-id path.
    - ``baud_rate``: 0 to 4,294,967,295; the controller's rate.
    - ``timeout``: 0 to 4,294,967,295 milliseconds that a read waits for each
      next byte of a reply (per pause, not per reply).
    - ``retries``: 0 to 255 attempts per write; a read is made once; 0 makes
      every call fail.
    - ``address``: 0 to 255, the controller used when a call names none.

    Raises RuntimeError "couldn't make a new connection" with the causes
    (the last is the system's reason) when the port cannot be opened. There
    is no close(): the port closes when the last reference goes.

    Every method's ``address`` (0 to 255, or None for the default) sends that
    one call to another controller on the same line. A link failure raises
    RuntimeError: "timeout after N" (a write never acknowledged in N
    attempts), "Operation timed out" (a read's reply stopped), "crc mismatch
    during reading" (a damaged reply), "Input/output error (os error 5)" or
    "Input/output error" (the device went away). The object stays usable.
    """

    def __new__(cls, port_name: str, baud_rate: int, timeout: int, retries: int, address: int) -> Torquill: ...
    def set_speed(self, motor: Motor, speed: int, address: Optional[int] = None) -> bool:
        """Run one channel at ``speed``, -127 (full reverse) to 127 (full
        forward); 0 stops it.

        Returns True once acknowledged. Returns False for -128, WITHOUT
        SENDING ANYTHING: the motor keeps its previous speed. Outside -128 to
        127: OverflowError; a failed exchange: RuntimeError.
        """

    def drive(self, speed: int, address: Optional[int] = None) -> bool:
        """Run both channels forward (> 0) or back (< 0), -127 to 127; the
        controller mixes it with ``turn``.

        Returns True once acknowledged; False for -128, with nothing sent.
        Raises OverflowError outside -128 to 127, RuntimeError on a failed
        exchange.
        """

    def turn(self, speed: int, address: Optional[int] = None) -> bool:
        """Turn: the channels' speeds differ by ``speed``, -127 to 127; the
        controller mixes it with ``drive``.

        Returns True once acknowledged; False for -128, with nothing sent.
        Raises OverflowError outside -128 to 127, RuntimeError on a failed
        exchange.
        """

    def set_speed_duty(self, motor: Motor, duty: int, address: Optional[int] = None) -> bool:
        """Set one channel's duty, -32,768 to 32,767 (the sign is the
        direction; the scale is the controller's).

        Returns True once acknowledged. Raises OverflowError outside the
        range, RuntimeError on a failed exchange.
        """

    def drive_duty(self, duty: int, address: Optional[int] = None) -> bool:
        """Set the duty of both channels, -32,768 to 32,767.

        Returns True once acknowledged. Raises OverflowError outside the
        range, RuntimeError on a failed exchange.
        """

    def reset_encoders(self, address: Optional[int] = None) -> bool:
        """Set both of the controller's encoder counts to 0.

        Returns True once acknowledged; RuntimeError on a failed exchange.
        The wraps this object has seen are kept: ``read_encoder`` continues
        from them.
        """

    def set_encoder(self, motor: Motor, encoder_value: int, address: Optional[int] = None) -> bool:
        """Load one channel's encoder count, -2**31 to 2**31 - 1.

        Returns True once acknowledged. Raises OverflowError outside the
        range, RuntimeError on a failed exchange. The object's kept wraps
        stay as they are.
        """

    def set_velocity_pid(
        self,
        motor: Motor,
        qpps: int,
        proportional: int,
        integral: int,
        derivative: int,
        address: Optional[int] = None,
    ) -> bool:
        """Load one channel's velocity loop: ``qpps`` (encoder counts per
        second at full speed) and the three gains, each -2**31 to 2**31 - 1
        in the controller's own scale. Sent on the wire as derivative,
        proportional, integral, qpps.

        Returns True once acknowledged. Raises OverflowError outside the
        range, RuntimeError on a failed exchange.
        """

    def set_serial_timeout(self, timeout: int, address: Optional[int] = None) -> bool:
        """Set the controller's serial timeout, 0 to 255 in the controller's
        unit (sent unchanged). Controllers use it as a watchdog: with a
        non-zero setting they stop the motors when no valid packet has come
        for that long; 0 turns it off. It does not change this object's own
        reply ``timeout``.

        Returns True once acknowledged. Raises OverflowError outside 0 to
        255, RuntimeError on a failed exchange.
        """

    def read_encoder(self, motor: Motor, address: Optional[int] = None) -> int:
        """The channel's position in encoder counts: the controller's signed
        32-bit count plus the wraps this object has seen on that channel of
        that controller (address), so it runs on past +-2**31.

        Raises RuntimeError on a failed exchange (the kept wraps are
        unchanged).
        """

    def read_encoder_speed(self, motor: Motor, address: Optional[int] = None) -> int:
        """The channel's measured speed in encoder counts per second,
        -4,294,967,295 to 4,294,967,295, negative when reversing.

        Raises RuntimeError on a failed exchange.
        """

    def read_raw_speed(self, motor: Motor, address: Optional[int] = None) -> int:
        """The channel's raw (unfiltered) speed, signed like
        ``read_encoder_speed``.

        Raises RuntimeError on a failed exchange.
        """

    def read_avg_speed(self, motor: Motor, address: Optional[int] = None) -> int:
        """The channel's average speed in counts per second, signed 32-bit.

        Raises RuntimeError on a failed exchange.
        """

    def read_speed_error(self, motor: Motor, address: Optional[int] = None) -> int:
        """The channel's speed error (commanded minus measured speed, as the
        controller computes it), signed 32-bit.

        Raises RuntimeError on a failed exchange.
        """

    def read_position_error(self, motor: Motor, address: Optional[int] = None) -> int:
        """The channel's position error as the controller computes it, in
        encoder counts, signed 32-bit.

        Raises RuntimeError on a failed exchange.
        """

    def read_serial_timeout(self, address: Optional[int] = None) -> int:
        """The controller's serial timeout setting, 0 to 255 in its own unit
        (see ``set_serial_timeout``).

        Raises RuntimeError on a failed exchange.
        """
