"""What a call with given arguments must raise, worked out from the
argument rules alone: the matching of positional and keyword arguments, then
the conversion of each argument in parameter order, the first failure
winning. None means every argument converts."""
import struct

from methods import KINDS, MOTOR
from torquill_python import Motor

OUT_OF_RANGE = "out of range integral type conversion attempted"
# A C long: 64 bits on 64-bit Linux, 32 bits on Windows and 32-bit Linux.
C_LONG_BITS = 8 * struct.calcsize("l")
C_LONG = (-2**(C_LONG_BITS - 1), 2**(C_LONG_BITS - 1) - 1)
UNSIGNED_LONG_LONG_TOP = 2**64 - 1


class Expected:
    """An exception type and its text; `text` None when it is the
    interpreter's own wording, `cause` the object __cause__ must be."""

    def __init__(self, kind, text=None, cause=None, same_as=None):
        self.kind, self.text, self.cause, self.same_as = kind, text, cause, same_as

    def __repr__(self):
        return "%s(%r)" % (self.kind.__name__, self.text)


def matching_error(full_name, parameters, required, positional, keywords):
    """Algorithm of the interpreter's own argument matching, with its wording."""
    count = len(parameters)
    if len(positional) > count:
        given = len(positional)
        takes = str(count) if required == count else "from %d to %d" % (required, count)
        return "%s takes %s positional arguments but %d %s given" % (
            full_name, takes, given, "was" if given == 1 else "were")
    filled = set(parameters[:len(positional)])
    for keyword in keywords:
        if keyword not in parameters:
            return "%s got an unexpected keyword argument '%s'" % (full_name, keyword)
        if keyword in filled:
            return "%s got multiple values for argument '%s'" % (full_name, keyword)
        filled.add(keyword)
    missing = ["'%s'" % p for p in parameters[:required] if p not in filled]
    if len(positional) < required and missing:
        if len(missing) == 1:
            names = missing[0]
        elif len(missing) == 2:
            names = " and ".join(missing)
        else:
            names = ", ".join(missing[:-1]) + ", and " + missing[-1]
        return "%s missing %d required positional %s: %s" % (
            full_name, len(missing), "argument" if len(missing) == 1 else "arguments", names)
    return None


def interpreter_type_name(obj):
    """The name the interpreter puts in its own messages (the C type name)."""
    return "builtins.Motor" if isinstance(obj, Motor) else type(obj).__name__


def qualified_type_name(obj):
    name = type(obj).__qualname__
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return "<failed to extract type name>"
    return name


def _named(name, error):
    """A TypeError (exactly that type) gets the argument's name in front."""
    if error.kind is TypeError:
        return Expected(TypeError, "argument '%s': %s" % (name, error.text), error.cause)
    return error


def integer_error(obj, kind):
    if isinstance(obj, int):
        value = int(obj)
    elif hasattr(type(obj), "__index__"):
        outcome = obj.expected_index()
        if isinstance(outcome, Expected):
            return outcome
        value = outcome
    else:
        return Expected(TypeError, "'%s' object cannot be interpreted as an integer" % interpreter_type_name(obj))
    low, high = KINDS[kind]
    if kind == "u32":
        if value < 0 or value > UNSIGNED_LONG_LONG_TOP:
            return Expected(OverflowError)
    elif not C_LONG[0] <= value <= C_LONG[1]:
        return Expected(OverflowError)
    if not low <= value <= high:
        return Expected(OverflowError, OUT_OF_RANGE)
    return None


def conversion_error(name, kind, obj):
    if kind == MOTOR:
        if isinstance(obj, Motor):
            return None
        return _named(name, Expected(TypeError, "'%s' object cannot be converted to 'Motor'" % qualified_type_name(obj)))
    if kind == "text":
        if not isinstance(obj, str):
            return _named(name, Expected(
                TypeError, "'%s' object cannot be converted to 'PyString'" % qualified_type_name(obj)))
        try:
            obj.encode("utf-8")
        except UnicodeEncodeError:
            return Expected(UnicodeEncodeError)
        return None
    if kind == "address":  # optional: None means the default address
        if obj is None:
            return None
        kind = "u8"
    error = integer_error(obj, kind)
    return _named(name, error) if error is not None else None


def expected_error(full_name, parameters, required, positional, keywords):
    """`parameters` is [(name, kind)]; returns an Expected or None."""
    names = [n for n, _ in parameters]
    text = matching_error(full_name, names, required, positional, keywords)
    if text is not None:
        return Expected(TypeError, text)
    given = dict(zip(names, positional))
    given.update(keywords)
    for name, kind in parameters:
        if name in given:
            error = conversion_error(name, kind, given[name])
            if error is not None:
                return error
    return None
