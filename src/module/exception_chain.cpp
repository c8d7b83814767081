/*
 * Creates the exception instance first and raises it second, because PyException_SetCause needs an
 * existing instance to attach the cause to.
 */
#include "exception_chain.h"

namespace torquill::module {

void raise_caused_by(PyObject* type, PyObject* message, PyObject* cause) {
    PyObject* error = message != nullptr ? PyObject_CallFunctionObjArgs(type, message, nullptr) : nullptr;
    Py_XDECREF(message);
    if (error == nullptr) {
        Py_XDECREF(cause);
        return;
    }
    if (cause != nullptr) {
        PyException_SetCause(error, cause);  // steals the reference
    }
    PyErr_SetObject(type, error);
    Py_DECREF(error);
}

}  // namespace torquill::module
