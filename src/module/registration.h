// Building the module's types and adding them to the module.
#pragma once

#include "python.h"

namespace torquill::module {

// Replaces the pending exception with RuntimeError(message) whose __cause__
// is the replaced exception.
void raise_with_cause(const char* message);

// PyType_FromSpec, with a failure reported as "An error occurred while
// initializing class <name>".
PyObject* build_type(PyType_Spec* definition, const char* name);

// Appends `name` to the module's __all__ (creating it when missing) and sets
// the module attribute `name` to `type`.
bool add_to_module(PyObject* module, const char* name, PyObject* type);

}  // namespace torquill::module
