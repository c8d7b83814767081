"""Arbitrary Python objects and integers of every size, in arbitrary call
shapes, through every method and the constructor. Only the exceptions of the
argument rules may come out, each with the text those rules give, nothing
may reach the line, and the object takes its next call.

The controller makes no attempts (retries 0), so a call whose arguments all
convert ends at once with "timeout after 0" and sends nothing."""
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import figures
from argument_oracle import Expected, expected_error
from conftest import volume
from methods import KINDS, METHODS, SPEED_METHODS
from torquill_python import Motor, Torquill

AREA = "argument fuzzing"
EXAMPLES = volume(150, 2000)
CONSTRUCTOR = [("port_name", "text"), ("baud_rate", "u32"), ("timeout", "u32"), ("retries", "u8"), ("address", "u8")]
observed = {"calls": 0, "unexpected": 0, "refused after": 0, "sent": 0}


class Index:
    """__index__ gives back `result`, an int or not."""

    def __init__(self, result):
        self.result = result

    def __index__(self):
        return self.result

    def expected_index(self):
        if isinstance(self.result, int):
            return int(self.result)
        return Expected(TypeError, "__index__ returned non-int (type %s)" % type(self.result).__name__)


class RaisingIndex:
    """__index__ raises a fresh `error_type`, with `cause` as its __cause__."""

    def __init__(self, error_type, cause):
        self.error_type, self.cause = error_type, cause

    def __index__(self):
        raise self.error_type("from __index__") from self.cause

    def expected_index(self):
        return Expected(self.error_type, "from __index__", cause=self.cause)


class SubclassOfTypeError(TypeError):
    pass


class IntWithIndex(int):
    """An int subclass is read as the int it is; its __index__ is not called."""

    def __index__(self):
        raise AssertionError("__index__ of an int subclass was called")


Unnamed = type("Unnamed", (), {})
Unnamed.__qualname__ = "\udcff"  # a name that cannot be written as UTF-8


def unnamed():
    return Unnamed()

LIMITS = sorted({edge + step for low, high in KINDS.values() for edge in (low, high) for step in (-1, 0, 1)}
                | {sign * 2**bits + step for bits in (31, 32, 63, 64, 100) for sign in (1, -1) for step in (-1, 0, 1)})
integers = st.one_of(st.integers(), st.sampled_from(LIMITS), st.integers(-300, 300))
errors = st.sampled_from([ValueError, KeyError, ArithmeticError, TypeError, SubclassOfTypeError, RuntimeError,
                          OverflowError, KeyboardInterrupt, MemoryError])
objects = st.one_of(
    integers,
    integers.map(IntWithIndex),
    st.booleans(),
    st.none(),
    st.just(Motor.M1), st.just(Motor.M2),
    st.floats(allow_nan=True),
    st.text(max_size=8), st.binary(max_size=8),
    st.lists(st.integers(), max_size=2),
    st.builds(Index, st.one_of(integers, st.booleans(), st.floats(), st.text(max_size=3), st.none())),
    st.builds(RaisingIndex, errors, st.one_of(st.none(), st.builds(ValueError, st.just("the cause")))),
    st.builds(unnamed),
    st.builds(object),
)
port_names = st.one_of(
    st.text(max_size=12).map(lambda name: "/nonexistent-torquill/" + name),
    st.sampled_from(["/nonexistent-torquill/\udc80", "\ud800", "/nonexistent-torquill/a\x00b", ""]),
    objects,
)


@st.composite
def calls(draw, parameters, required, values=objects):
    """Positional and keyword arguments for `parameters`, mostly well shaped."""
    names = [n for n, _ in parameters]
    count = draw(st.integers(required, len(names)))
    chosen = {n: draw(values if n != "port_name" else port_names) for n in names[:count]}
    split = draw(st.integers(0, count))
    positional = [chosen[n] for n in names[:split]]
    keywords = {n: chosen[n] for n in names[split:count]}
    if draw(st.integers(0, 9)) == 0:  # now and then a shape the rules refuse
        if draw(st.booleans()):
            positional.append(draw(values))
        else:
            keywords[draw(st.sampled_from(names + ["adress", "self", "motor_"]))] = draw(values)
    return positional, keywords


def check(outcome, expected, valid):
    """`valid` is what a call whose arguments all convert must give."""
    if expected is None:
        return valid(outcome)
    if type(outcome) is not expected.kind:
        return False
    if expected.text is not None and outcome.args != (expected.text,):
        return False
    if expected.kind is TypeError and expected.text is None:
        return False
    if expected.cause is not None and outcome.__cause__ is not expected.cause:
        return False
    return True


def run(callable_, positional, keywords):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # an __index__ that gives a bool
            return callable_(*positional, **keywords)
    except BaseException as error:  # noqa: B036 - the internal-fault exception derives from BaseException
        return error


@pytest.fixture(scope="module")
def resting(silent_line):
    path, written = silent_line
    return Torquill(path, 38400, 0, 0, 128), written


def no_attempt(method_name, positional, keywords):
    def valid(outcome):
        if method_name in SPEED_METHODS and outcome is False:
            return True  # speed -128: refused before any exchange
        return isinstance(outcome, RuntimeError) and str(outcome) == "timeout after 0"
    return valid


@pytest.mark.parametrize("method", METHODS, ids=[m.name for m in METHODS])
def test_any_arguments_give_only_the_rules_exceptions(resting, method):
    controller, written = resting
    parameters = method.parameters + [("address", "address")]
    required = len(method.parameters)

    @settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=list(HealthCheck))
    @given(calls(parameters, required))
    def property_(shape):
        positional, keywords = shape
        expected = expected_error("Torquill.%s()" % method.name, parameters, required, positional, keywords)
        outcome = run(getattr(controller, method.name), positional, keywords)
        observed["calls"] += 1
        ok = check(outcome, expected, no_attempt(method.name, positional, keywords))
        observed["unexpected"] += not ok
        assert ok, "got %r, expected %r" % (outcome, expected)
        after = run(controller.read_serial_timeout, [], {})
        observed["refused after"] += str(after) != "timeout after 0"
        assert str(after) == "timeout after 0"
        sent = written()
        observed["sent"] += bool(sent)
        assert sent == b""

    property_()


def test_any_constructor_arguments_give_only_the_rules_exceptions(resting):
    # An opening that gets past the conversions fails: no such device.
    @settings(max_examples=EXAMPLES * 4, deadline=None, suppress_health_check=list(HealthCheck))
    @given(calls(CONSTRUCTOR, 5))
    def property_(shape):
        positional, keywords = shape
        expected = expected_error("Torquill.__new__()", CONSTRUCTOR, 5, positional, keywords)
        outcome = run(Torquill, positional, keywords)
        observed["calls"] += 1

        def valid(error):
            return isinstance(error, RuntimeError) and str(error).startswith("couldn't make a new connection\n")
        ok = check(outcome, expected, valid)
        observed["unexpected"] += not ok
        assert ok, "got %r, expected %r" % (outcome, expected)

    property_()


def test_figures_of_argument_fuzzing():
    if observed["calls"] == 0:
        pytest.skip("run together with the properties above")
    results = [
        figures.at_least(AREA, "calls", observed["calls"], EXAMPLES * 16),
        figures.exactly(AREA, "outcomes outside the rules", observed["unexpected"], 0),
        figures.exactly(AREA, "objects refusing the next call", observed["refused after"], 0),
        figures.exactly(AREA, "calls that put bytes on the line", observed["sent"], 0),
    ]
    assert all(results)
