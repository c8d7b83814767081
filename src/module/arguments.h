// Matching a call's positional and keyword arguments to a callable's
// parameters, with the interpreter's own wording for every mistake.
#pragma once

#include "python.h"

#include <array>
#include <cstddef>
#include <span>

namespace torquill::module {

// Every parameter is positional-or-keyword; the first `required` must be given.
struct Signature {
    const char* function;  // as in "Torquill.<function>()"
    std::span<const char* const> parameters;
    std::size_t required;
};

constexpr std::size_t max_parameters = 6;

// The argument given for each parameter, or null where none was. Each slot
// holds a reference of its own until the call ends: converting one argument
// runs Python code (an __index__), which may drop the caller's last reference
// to a later one, as when CPython 3.8 hands a `**kwargs` call the caller's
// own dict.
class ArgumentSlots {
public:
    ArgumentSlots() = default;
    ArgumentSlots(const ArgumentSlots&) = delete;
    ArgumentSlots& operator=(const ArgumentSlots&) = delete;
    ~ArgumentSlots() {
        for (PyObject* slot : slots_) {
            Py_XDECREF(slot);
        }
    }

    PyObject* operator[](std::size_t index) const { return slots_[index]; }
    void hold(std::size_t index, PyObject* value) {
        Py_INCREF(value);
        slots_[index] = value;
    }

private:
    std::array<PyObject*, max_parameters> slots_{};
};

// Fills `slots`, empty until then, from `args` (a tuple) and `kwargs` (a dict
// or null). On a mismatch, raises TypeError and returns false.
bool match_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, ArgumentSlots& slots);

}  // namespace torquill::module
