// Turning Python arguments into the widths the commands need. Each kind's
// `convert` raises and returns false when it cannot; `convert_argument` then
// puts the argument's name in front of a TypeError's message.
#pragma once

#include "python.h"

#include <cstdint>
#include <optional>
#include <string>

#include "torquill/torquill.h"

namespace torquill::module {

// The Python type `Torquill` wraps one Controller.
using Torquill = Controller;

// Raises TypeError "[argument '<name>': ]'<type>' object cannot be converted
// to '<target>'", where <type> is the __qualname__ of the object's type and
// the argument part is there when `name` is not null.
void raise_cannot_convert(PyObject* object, const char* target, const char* name = nullptr);

template <class Integer>
struct IntegerKind {
    using type = Integer;
    static bool convert(PyObject* object, Integer& out);
};

using UInt8 = IntegerKind<std::uint8_t>;
using Int8 = IntegerKind<std::int8_t>;
using Int16 = IntegerKind<std::int16_t>;
using Int32 = IntegerKind<std::int32_t>;
using UInt32 = IntegerKind<std::uint32_t>;

// A str, taken as UTF-8. Raises its TypeError with the argument's name.
struct Text {
    using type = std::string;
    static bool convert(PyObject* object, const char* name, std::string& out);
};

// A `Motor` member. Raises its TypeError with the argument's name.
struct Channel {
    using type = Motor;
    static bool convert(PyObject* object, const char* name, Motor& out);
};

// None or absent means the object's default address.
struct OptionalAddress {
    using type = std::optional<Address>;
    static bool convert(PyObject* object, std::optional<Address>& out);
};

// The watchdog period: an int 0 to 255, in tenths of a second.
struct WatchdogTenths {
    using type = WatchdogPeriod;
    static bool convert(PyObject* object, WatchdogPeriod& out);
};

// Converts the argument for parameter `name` (null when absent, which only an
// optional kind accepts).
template <class Kind>
bool convert_argument(PyObject* object, const char* name, typename Kind::type& out);

// Replaces a pending TypeError (exactly that type) with one whose message
// starts "argument '<name>': ". Any other exception stays as it is.
void name_argument(const char* name);

template <class Kind>
bool convert_argument(PyObject* object, const char* name, typename Kind::type& out) {
    if constexpr (requires { Kind::convert(object, name, out); }) {
        return Kind::convert(object, name, out);  // its own TypeError already names the argument
    } else {
        if (Kind::convert(object, out)) {
            return true;
        }
        name_argument(name);
        return false;
    }
}

}  // namespace torquill::module
