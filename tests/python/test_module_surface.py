import inspect
import subprocess
import sys

import pytest

import torquill_python
from integers import BadIndex, Index
from torquill_python import Motor, Torquill

METHODS = [
    ("set_speed", "motor, speed"),
    ("drive", "speed"),
    ("turn", "speed"),
    ("read_encoder", "motor"),
    ("reset_encoders", ""),
    ("set_encoder", "motor, encoder_value"),
    ("read_encoder_speed", "motor"),
    ("read_raw_speed", "motor"),
    ("read_avg_speed", "motor"),
    ("read_speed_error", "motor"),
    ("read_position_error", "motor"),
    ("set_velocity_pid", "motor, qpps, proportional, integral, derivative"),
    ("set_speed_duty", "motor, duty"),
    ("drive_duty", "duty"),
    ("set_serial_timeout", "timeout"),
    ("read_serial_timeout", ""),
]


def test_module_lists_its_two_types():
    assert torquill_python.__all__ == ["Torquill", "Motor"]
    assert torquill_python.__doc__ == ""
    for cls in (Torquill, Motor):
        assert (cls.__module__, cls.__qualname__) == ("builtins", cls.__name__)
    assert Motor.__doc__ is None


def test_the_class_signature_shows_from_python_3_10_on():
    if sys.version_info >= (3, 10):
        assert str(inspect.signature(Torquill)) == "(port_name, baud_rate, timeout, retries, address)"
    else:
        # Older interpreters cut the signature off the class documentation
        # without exposing it: what remains must be nothing.
        assert Torquill.__text_signature__ is None
        assert Torquill.__doc__ == ""


def test_methods_carry_their_signatures():
    own = [name for name in vars(Torquill) if not name.startswith("__")]
    assert own == [name for name, _ in METHODS]
    for name, parameters in METHODS:
        method = getattr(Torquill, name)
        listed = ", ".join(p for p in ("$self", parameters, "address=None") if p)
        assert method.__text_signature__ == "(" + listed + ")"
        assert method.__doc__ is None


@pytest.mark.parametrize("base", [Torquill, Motor])
def test_types_cannot_be_subclassed(base):
    with pytest.raises(TypeError):
        type("Sub", (base,), {})


def test_module_initialises_only_once_per_process():
    code = (
        "import importlib, sys, torquill_python\n"
        "del sys.modules['torquill_python']\n"
        "try:\n    importlib.import_module('torquill_python')\n"
        "except ImportError as e:\n    print('ImportError:', e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "ImportError:" in out and "only once" in out


# Imports the module in a sub-interpreter of the KIND given, before or after
# the main interpreter's own import, then tries a second initialisation.
# "isolated": the sub-interpreter has its own GIL (3.12 on), made through
# concurrent.interpreters where Python has it; "legacy": it shares the main
# one's, as every sub-interpreter did before 3.12.
SUB_INTERPRETER_AND_MAIN = """
import importlib, sys
kind, order = sys.argv[1:]
code = (
    "try:\\n    import torquill_python\\n"
    "except ImportError as error:\\n    print('refused:', error, flush=True)\\n"
    "else:\\n    print('imported', flush=True)\\n"
)

def import_in_a_sub_interpreter():
    if kind == "isolated" and sys.version_info >= (3, 14):
        from concurrent import interpreters
        interpreter = interpreters.create()
        interpreter.exec(code)
        interpreter.close()
        return
    try:
        import _interpreters as low_level
        interpreter = low_level.create(kind)
    except ImportError:
        try:
            import _xxsubinterpreters as low_level
        except ImportError:
            print("no sub-interpreters")
            raise SystemExit
        if sys.version_info >= (3, 12):
            interpreter = low_level.create(isolated=kind == "isolated")
        else:
            interpreter = low_level.create()
    low_level.run_string(interpreter, code)
    low_level.destroy(interpreter)

if order == "sub-interpreter first":
    import_in_a_sub_interpreter()
import torquill_python
if order == "main first":
    import_in_a_sub_interpreter()
print(torquill_python.__all__, torquill_python.Motor.M1)
del sys.modules["torquill_python"]
try:
    importlib.import_module("torquill_python")
except ImportError as error:
    print("again:", error)
"""
OWN_REFUSAL = "torquill_python cannot be imported in a sub-interpreter, only in the main interpreter"
# An isolated sub-interpreter refuses a module of this kind (one module object
# per process) itself once the interpreter has seen its initialiser run: from
# 3.13 always, on 3.12 when the main interpreter imported it first.
ISOLATION_REFUSAL = "module torquill_python does not support loading in subinterpreters"


@pytest.mark.parametrize("order", ["sub-interpreter first", "main first"])
@pytest.mark.parametrize("kind", ["isolated", "legacy"])
def test_a_sub_interpreter_is_refused_and_the_main_one_keeps_its_import(kind, order):
    if kind == "isolated" and sys.version_info < (3, 12):
        pytest.skip("sub-interpreters share the main interpreter's GIL before 3.12")
    # A process of its own: the sub-interpreter may have to be the first to import.
    run = subprocess.run([sys.executable, "-c", SUB_INTERPRETER_AND_MAIN, kind, order],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    out = run.stdout
    if out == "no sub-interpreters\n":
        pytest.skip("this interpreter has no module that creates sub-interpreters")
    refusal, main_import, again = out.splitlines()
    expected = {OWN_REFUSAL, ISOLATION_REFUSAL} if kind == "isolated" else {OWN_REFUSAL}
    assert refusal.startswith("refused: ") and refusal[len("refused: "):] in expected
    assert main_import == "['Torquill', 'Motor'] Motor.M1"
    # Still one module object: the main interpreter's stays the only one.
    assert again == "again: torquill_python may be initialised only once per interpreter process"


def test_motor_members_and_their_forms():
    assert Motor.M1 is Motor.M1 and Motor.M2 is Motor.M2
    assert (repr(Motor.M1), str(Motor.M2)) == ("Motor.M1", "Motor.M2")
    assert (int(Motor.M1), int(Motor.M2)) == (1, 2)


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (Motor.M1, Motor.M1, True),
        (Motor.M1, Motor.M2, False),
        (Motor.M1, 1, True),
        (1, Motor.M1, True),
        (Motor.M2, 2, True),
        (2, Motor.M2, True),
        (Motor.M2, 1, False),
        (Motor.M1, True, True),
        (Motor.M1, Index(1), True),
        (Motor.M1, BadIndex(), False),
        (Motor.M1, 1.0, False),
        (Motor.M1, "M1", False),
        (Motor.M1, 2**70, False),
        (Motor.M1, None, False),
    ],
)
def test_motor_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_motor_refusals():
    for attempt in (lambda: Motor.M1 < Motor.M2, lambda: Motor.M1 >= 1, lambda: 2 > Motor.M1):
        with pytest.raises(TypeError):
            attempt()
    with pytest.raises(TypeError, match="unhashable"):
        hash(Motor.M1)
    with pytest.raises(TypeError, match="unhashable"):
        {Motor.M1}
    for args in ((), (1,), ("M1",)):
        with pytest.raises(TypeError) as error:
            Motor(*args)
        assert str(error.value) == "No constructor defined for Motor"
