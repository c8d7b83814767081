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

// The argument given for each parameter (borrowed), or null where none was.
using ArgumentSlots = std::array<PyObject*, max_parameters>;

// Fills `slots` from `args` (a tuple) and `kwargs` (a dict or null). On a
// mismatch, raises TypeError and returns false.
bool match_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, ArgumentSlots& slots);

}  // namespace torquill::module
