"""How calls are matched and converted: every refusal, with its exact text,
happens before anything reaches the line."""
import json
import os
import struct
import subprocess
import sys

import pytest

from integers import BadIndex, Index
from torquill_python import Motor, Torquill

OUT_OF_RANGE = "out of range integral type conversion attempted"
TOO_LARGE_FOR_C_LONG = "Python int too large to convert to C long"
C_LONG_BITS = 8 * struct.calcsize("l")
PAST_32_BITS = TOO_LARGE_FOR_C_LONG if C_LONG_BITS == 32 else OUT_OF_RANGE
M1 = Motor.M1


class IndexTypeError:
    def __index__(self):
        raise KeyError("not a TypeError")


# (call on a controller t, exception type, message)
CALLS = [
    # matching
    (lambda t: t.set_speed(M1), TypeError, "Torquill.set_speed() missing 1 required positional argument: 'speed'"),
    (lambda t: t.set_speed(), TypeError,
     "Torquill.set_speed() missing 2 required positional arguments: 'motor' and 'speed'"),
    (lambda t: t.set_velocity_pid(M1, 1), TypeError,
     "Torquill.set_velocity_pid() missing 3 required positional arguments: 'proportional', 'integral', and 'derivative'"),
    (lambda t: t.set_speed(M1, 1, 2, 3), TypeError,
     "Torquill.set_speed() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda t: t.reset_encoders(1, 2), TypeError,
     "Torquill.reset_encoders() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda t: t.drive(10, speed=10), TypeError, "Torquill.drive() got multiple values for argument 'speed'"),
    (lambda t: t.drive(10, adress=1), TypeError, "Torquill.drive() got an unexpected keyword argument 'adress'"),
    (lambda t: t.drive(adress=1), TypeError, "Torquill.drive() got an unexpected keyword argument 'adress'"),
    # integer kinds at and past their limits
    (lambda t: t.drive(128), OverflowError, OUT_OF_RANGE),
    (lambda t: t.drive(-129), OverflowError, OUT_OF_RANGE),
    (lambda t: t.set_speed(M1, 128), OverflowError, OUT_OF_RANGE),
    (lambda t: t.set_speed_duty(M1, 32768), OverflowError, OUT_OF_RANGE),
    (lambda t: t.drive_duty(-32769), OverflowError, OUT_OF_RANGE),
    (lambda t: t.set_serial_timeout(256), OverflowError, OUT_OF_RANGE),
    (lambda t: t.set_serial_timeout(-1), OverflowError, OUT_OF_RANGE),
    (lambda t: t.drive(1, 256), OverflowError, OUT_OF_RANGE),
    (lambda t: t.drive(1, address=-1), OverflowError, OUT_OF_RANGE),
    # Past a C long the interpreter's own message answers, without the argument's name. A C long
    # has 64 bits on 64-bit Linux, where our range test answers up to there, and 32 bits on
    # Windows and on 32-bit Linux.
    (lambda t: t.set_encoder(M1, 2**31), OverflowError, PAST_32_BITS),
    (lambda t: t.set_encoder(M1, -2**31 - 1), OverflowError, PAST_32_BITS),
    (lambda t: t.drive(1, address=2**40), OverflowError, PAST_32_BITS),
    (lambda t: t.set_velocity_pid(M1, 0, 0, 0, 2**63), OverflowError, TOO_LARGE_FOR_C_LONG),
    (lambda t: t.drive(2**70), OverflowError, TOO_LARGE_FOR_C_LONG),
    # every argument is converted before the speed -128 is refused
    (lambda t: t.set_speed(M1, -128, address=300), OverflowError, OUT_OF_RANGE),
    # wrong types name their argument
    (lambda t: t.drive(1.0), TypeError, "argument 'speed': 'float' object cannot be interpreted as an integer"),
    (lambda t: t.drive("1"), TypeError, "argument 'speed': 'str' object cannot be interpreted as an integer"),
    (lambda t: t.drive(None), TypeError, "argument 'speed': 'NoneType' object cannot be interpreted as an integer"),
    (lambda t: t.drive(1, address=M1), TypeError,
     "argument 'address': 'builtins.Motor' object cannot be interpreted as an integer"),
    (lambda t: t.set_speed(1, 10), TypeError, "argument 'motor': 'int' object cannot be converted to 'Motor'"),
    (lambda t: t.set_speed("M1", 10), TypeError, "argument 'motor': 'str' object cannot be converted to 'Motor'"),
    (lambda t: t.set_velocity_pid(M1, 1, 2.5, 3, 4.5), TypeError,
     "argument 'proportional': 'float' object cannot be interpreted as an integer"),
    # __index__ is honoured, and what it raises passes unchanged
    (lambda t: t.drive(BadIndex()), ValueError, "no index here"),
    (lambda t: t.drive(IndexTypeError()), KeyError, "'not a TypeError'"),
    (lambda t: t.drive(Index(128)), OverflowError, OUT_OF_RANGE),
]


@pytest.mark.parametrize("call, error, message", CALLS)
def test_refused_calls_raise_exactly_and_send_nothing(idle_controller, call, error, message):
    controller, line_bytes = idle_controller
    with pytest.raises(error) as raised:
        call(controller)
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert line_bytes() == b""
    # The object is free for the next call.
    assert controller.drive(-128) is False


@pytest.mark.parametrize("call", [lambda t: t.set_speed(M1, -128), lambda t: t.drive(-128),
                                  lambda t: t.turn(-128, None), lambda t: t.set_speed(speed=-128, motor=Motor.M2)])
def test_speed_minus_128_returns_false_and_sends_nothing(idle_controller, call):
    controller, line_bytes = idle_controller
    assert call(controller) is False
    assert line_bytes() == b""


SPEED_MINUS_128 = [lambda t: t.set_speed(M1, -128), lambda t: t.drive(-128), lambda t: t.turn(-128)]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_speed_minus_128_in_a_forked_child_fails_on_the_parents_object_and_is_false_on_its_own(idle_controller):
    controller, line_bytes = idle_controller
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        said = []
        master, slave = os.openpty()
        own = Torquill(os.ttyname(slave), 38400, 20, 3, 128)
        for target in (controller, own):
            for call in SPEED_MINUS_128:
                try:
                    said.append(call(target))
                except RuntimeError as error:
                    said.append(str(error))
        os.write(write_end, json.dumps(said).encode())
        os._exit(0)
    os.close(write_end)
    said = json.loads(os.read(read_end, 4096))
    os.close(read_end)
    _, status = os.waitpid(child, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert said == ["this port was opened by the parent process: a forked child cannot use it"] * 3 + [False] * 3
    assert line_bytes() == b""
    assert [call(controller) for call in SPEED_MINUS_128] == [False] * 3


def test_an_index_hook_that_calls_back_into_the_object_finds_it_borrowed(idle_controller):
    controller, line_bytes = idle_controller
    seen = []

    class Reentrant:
        def __index__(self):
            try:
                controller.drive(-128)
            except RuntimeError as error:
                seen.append(str(error))
            return -128

    assert controller.drive(Reentrant()) is False
    assert seen == ["Already borrowed"]
    assert controller.drive(-128) is False  # given back


def test_a_method_called_on_another_object_is_refused():
    with pytest.raises(TypeError):
        Torquill.drive(5, 10)


def test_type_error_cause_is_kept():
    class Chained:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as inner:
                raise TypeError("outer") from inner

    master_free = Torquill.__new__
    with pytest.raises(TypeError) as raised:
        master_free(Torquill, "x", Chained(), 1, 1, 1)
    assert str(raised.value) == "argument 'baud_rate': outer"
    assert isinstance(raised.value.__cause__, KeyError)


# Run in a child of its own, where a use after free can crash nothing but the
# child. CPython 3.8 hands a `**kwargs` call the caller's own dict: an
# `__index__` may replace a later argument in it, which then has no other
# reference; the garbage made next reuses its memory.
DROPPED_BY_AN_EARLIER_ARGUMENT = """
import json, sys
from torquill_python import Torquill
port = sys.argv[1]
converted = []

class Later:
    def __init__(self, value):
        self.value = value
    def __index__(self):
        converted.append(self.value)
        return self.value

class Earlier:
    def __init__(self, value, replaces):
        self.value, self.replaces = value, replaces
    def __index__(self):
        arguments[self.replaces] = 0
        garbage = [Later(-1) for _ in range(1000)]
        return self.value

arguments = {"speed": Earlier(-128, "address"), "address": Later(128)}
drive = Torquill(port, 38400, 20, 1, 128).drive(**arguments)
arguments = {"port_name": port, "baud_rate": Earlier(38400, "timeout"), "timeout": Later(20), "retries": 1,
             "address": 128}
opened = type(Torquill(**arguments)).__name__
print(json.dumps([drive, opened, converted]))
"""


def test_each_argument_is_converted_even_when_an_earlier_one_dropped_it_from_the_callers_dict(sim):
    child = subprocess.run([sys.executable, "-c", DROPPED_BY_AN_EARLIER_ARGUMENT, sim.port],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    # The objects that the call was given were converted, not what took their place.
    assert json.loads(child.stdout) == [False, "Torquill", [128, 20]]
