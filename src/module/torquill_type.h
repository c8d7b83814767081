// The Python type `Torquill`: one controller link per object.
#pragma once

#include "python.h"

namespace torquill::module {

// Builds the type once per process; null with an exception set on failure.
PyObject* build_torquill_type();

}  // namespace torquill::module
