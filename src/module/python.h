// The interpreter's C API, limited to the stable ABI (Py_LIMITED_API comes
// from the build). Included first, as the API asks.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
