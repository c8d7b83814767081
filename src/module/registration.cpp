/*
 * Creates heap types and publishes them in the module, first by name in `__all__` and then as an
 * attribute. Failures of type creation are wrapped in a RuntimeError that keeps the original
 * exception as its cause. An unexpected failure on `__all__` is thrown as a C++ InternalFault, so
 * add_to_module has to run inside `guarded`.
 */
#include "registration.h"

#include <string>

#include "exception_chain.h"
#include "torquill/internal_fault.h"

namespace torquill::module {

void raise_with_cause(const char* message) {
    PyObject* type = nullptr;
    PyObject* cause = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &cause, &traceback);
    // A fetched exception may still be a bare type and message; a cause has to be an instance.
    PyErr_NormalizeException(&type, &cause, &traceback);
    if (cause != nullptr && traceback != nullptr) {
        // The fetched traceback is separate from the instance and would be lost with the release
        // below.
        PyException_SetTraceback(cause, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    // Hands over both the new message and `cause`, so neither is released here.
    raise_caused_by(PyExc_RuntimeError, PyUnicode_FromString(message), cause);
}

PyObject* build_type(PyType_Spec* definition, const char* name) {
    PyObject* type = PyType_FromSpec(definition);
    if (type == nullptr) {
        raise_with_cause((std::string("An error occurred while initializing class ") + name).c_str());
    }
    return type;
}

namespace {

// The module's __all__, created empty when missing; a new reference.
PyObject* all_list(PyObject* module) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    // Only a missing attribute leads to a new list; any other error is returned as null with its
    // exception pending.
    if (all != nullptr || PyErr_ExceptionMatches(PyExc_AttributeError) == 0) {
        return all;
    }
    PyErr_Clear();
    all = PyList_New(0);
    if (all != nullptr && PyObject_SetAttrString(module, "__all__", all) != 0) {
        Py_CLEAR(all);
    }
    return all;
}

}  // namespace

bool add_to_module(PyObject* module, const char* name, PyObject* type) {
    PyObject* all = all_list(module);
    PyObject* text = all != nullptr ? PyUnicode_FromString(name) : nullptr;
    const bool listed = text != nullptr && PyList_Check(all) != 0 && PyList_Append(all, text) == 0;
    Py_XDECREF(text);
    Py_XDECREF(all);
    if (!listed) {
        // Out of memory is the interpreter's MemoryError; any other failure
        // is a bug, since a fresh module always takes a list.
        if (PyErr_ExceptionMatches(PyExc_MemoryError) != 0) {
            return false;
        }
        PyErr_Clear();
        throw InternalFault(std::string("could not add ") + name + " to the module's __all__");
    }
    // The attribute takes its own reference, and the caller's stays the caller's.
    return PyObject_SetAttrString(module, name, type) == 0;
}

}  // namespace torquill::module
