"""Torquill.set_speed's argument checks written in pure Python, with the same
outcomes: False for speed -128, OverflowError for a speed outside a signed
byte, TypeError naming the argument for a motor that is no Motor. It is what
the module's call path is weighed against when no I/O happens."""

from operator import index

from torquill_python import Motor

_M1 = Motor.M1
_M2 = Motor.M2


def _signed_byte(value):
    value = index(value)
    if not -128 <= value <= 127:
        raise OverflowError("out of range integral type conversion attempted")
    return value


class PythonSurface:
    def __init__(self, address):
        self.address = address

    def set_speed(self, motor, speed, address=None):
        if motor is not _M1 and motor is not _M2:
            raise TypeError(f"argument 'motor': '{type(motor).__qualname__}' object cannot be converted to 'Motor'")
        speed = _signed_byte(speed)
        if address is None:
            address = self.address
        else:
            address = index(address)
            if not 0 <= address <= 255:
                raise OverflowError("out of range integral type conversion attempted")
        if speed == -128:
            return False
        raise NotImplementedError("no line behind this surface")
