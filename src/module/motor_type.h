// The Python type `Motor`: the channel selector, with exactly two members,
// Motor.M1 (value 1) and Motor.M2 (value 2), created when the type is built.
#pragma once

#include "python.h"

#include <cstdint>
#include <optional>

namespace torquill::module {

// Builds the type and its two members, once per process; null with an
// exception set on failure.
PyObject* build_motor_type();

// The member's value (1 or 2), or nothing when `object` is not a member.
std::optional<std::uint8_t> motor_value(PyObject* object);

}  // namespace torquill::module
