/*
 * Turns Python objects into the C++ values that commands take, leaving a Python exception pending
 * whenever a conversion returns false. Integers go through one reader, which asks the interpreter
 * for a wide C value and narrows it under a range check; addresses and the watchdog period build
 * on its 8-bit case. Text and Motor conversions put the argument's name in their own TypeErrors,
 * while the integer-based ones leave that to name_argument, called by convert_argument afterwards.
 * An output is written only on success.
 */
#include "conversions.h"

#include <limits>

#include "exception_chain.h"
#include "motor_type.h"

namespace torquill::module {

namespace {

// Python's int() of the object: ints (bool included) as they are, anything
// else through __index__. Returns a new reference, or null with an exception.
PyObject* as_integer(PyObject* object) {
    if (PyLong_Check(object) != 0) {
        // The added reference makes both paths alike: read_integer releases whatever it gets.
        Py_INCREF(object);
        return object;
    }
    // A float has no __index__, so 2.0 raises TypeError instead of being cut to an integer.
    return PyNumber_Index(object);
}

void out_of_range() { PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted"); }

// Reads through the widest C integer the interpreter offers for the kind's
// signedness; values past it get the interpreter's own OverflowError, values
// past the kind's range ours.
template <class Integer, class Wide>
bool read_integer(PyObject* object, Integer& out, Wide (*read)(PyObject*)) {
    PyObject* integer = as_integer(object);
    if (integer == nullptr) {
        return false;
    }
    const Wide value = read(integer);
    Py_DECREF(integer);
    // -1 is both a valid reading and the failure mark; only a pending exception tells them apart.
    if (value == static_cast<Wide>(-1) && PyErr_Occurred() != nullptr) {
        return false;
    }
    // Compared before narrowing, which would wrap: for UInt8, 300 would become 44.
    if (value < static_cast<Wide>(std::numeric_limits<Integer>::min()) ||
        value > static_cast<Wide>(std::numeric_limits<Integer>::max())) {
        out_of_range();
        return false;
    }
    out = static_cast<Integer>(value);
    return true;
}

}  // namespace

void raise_cannot_convert(PyObject* object, const char* target, const char* name) {
    PyObject* qualname = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__");
    // A name that is no text, or text that UTF-8 cannot hold, is not shown.
    PyObject* encoded = qualname != nullptr && PyUnicode_Check(qualname) != 0 ? PyUnicode_AsUTF8String(qualname)
                                                                              : nullptr;
    // Whatever went wrong with the name, its exception is dropped, so that the caller still gets
    // the TypeError.
    if (encoded == nullptr) {
        Py_XDECREF(qualname);
        PyErr_Clear();
        qualname = PyUnicode_FromString("<failed to extract type name>");
        if (qualname == nullptr) {
            return;
        }
    }
    // The bytes only proved that the name can be encoded; the message is made from the str itself.
    Py_XDECREF(encoded);
    if (name != nullptr) {
        PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to '%s'", name, qualname, target);
    } else {
        PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname, target);
    }
    Py_DECREF(qualname);
}

template <class Integer>
bool IntegerKind<Integer>::convert(PyObject* object, Integer& out) {
    // A long has 32 bits on some platforms and could not hold 4294967295. A negative number fails
    // in the unsigned read, with the interpreter's message.
    if constexpr (std::is_unsigned_v<Integer> && sizeof(Integer) >= 4) {
        return read_integer<Integer, unsigned long long>(object, out, PyLong_AsUnsignedLongLong);
    } else {
        return read_integer<Integer, long>(object, out, PyLong_AsLong);
    }
}

// The body of convert is visible only here, so a width that another file uses must be instantiated
// in this list or the link fails.
template struct IntegerKind<std::uint8_t>;
template struct IntegerKind<std::int8_t>;
template struct IntegerKind<std::int16_t>;
template struct IntegerKind<std::int32_t>;
template struct IntegerKind<std::uint32_t>;

bool Text::convert(PyObject* object, const char* name, std::string& out) {
    if (PyUnicode_Check(object) == 0) {
        raise_cannot_convert(object, "PyString", name);
        return false;
    }
    PyObject* encoded = PyUnicode_AsUTF8String(object);
    if (encoded == nullptr) {
        return false;
    }
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    // Asking for the size lets a NUL inside the text through; without it the call would raise
    // ValueError.
    const bool ok = PyBytes_AsStringAndSize(encoded, &bytes, &size) == 0;
    if (ok) {
        out.assign(bytes, static_cast<std::size_t>(size));
    }
    Py_DECREF(encoded);
    return ok;
}

bool Channel::convert(PyObject* object, const char* name, Motor& out) {
    const std::optional<std::uint8_t> value = motor_value(object);
    if (!value) {
        // An exception already raised during the lookup is kept rather than replaced.
        if (PyErr_Occurred() == nullptr) {
            raise_cannot_convert(object, "Motor", name);
        }
        return false;
    }
    out = *value == 1 ? Motor::M1 : Motor::M2;
    return true;
}

bool OptionalAddress::convert(PyObject* object, std::optional<Address>& out) {
    // Address 0 is a value of its own, distinct from none given.
    if (object == nullptr || object == Py_None) {
        out.reset();
        return true;
    }
    std::uint8_t address = 0;
    if (!UInt8::convert(object, address)) {
        return false;
    }
    out = Address(address);
    return true;
}

bool WatchdogTenths::convert(PyObject* object, WatchdogPeriod& out) {
    std::uint8_t tenths = 0;
    if (!UInt8::convert(object, tenths)) {
        return false;
    }
    out = WatchdogPeriod::tenths(tenths);
    return true;
}

void name_argument(const char* name) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Subclasses of TypeError and the OverflowErrors of the range checks go back untouched,
    // without the argument's name.
    if (type != PyExc_TypeError) {
        PyErr_Restore(type, value, traceback);
        return;
    }
    // The fetched value may not be an exception instance yet, and reading its cause needs one.
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
    PyObject* cause = value != nullptr ? PyException_GetCause(value) : nullptr;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    // When str() failed, its failure is the exception now.
    PyObject* message = text != nullptr ? PyUnicode_FromFormat("argument '%s': %U", name, text) : nullptr;
    Py_XDECREF(text);
    // The new exception takes on the old one's cause, not the old exception itself.
    raise_caused_by(PyExc_TypeError, message, cause);
}

}  // namespace torquill::module
