// Raising an exception that names another as its cause.
#pragma once

#include "python.h"

namespace torquill::module {

// Raises `type(message)` with `cause` as its __cause__. Takes over the
// references to `message` and `cause`; either may be null (no cause, or a
// message whose making failed, whose exception then stays pending).
void raise_caused_by(PyObject* type, PyObject* message, PyObject* cause);

}  // namespace torquill::module
