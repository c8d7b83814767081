// The module's entry point: `import torquill_python` lands here.
#include "python.h"

#include <utility>

#include "fault_boundary.h"
#include "motor_type.h"
#include "registration.h"
#include "torquill_type.h"
#include "torquill/controller.h"

namespace torquill::module {

namespace {

PyModuleDef torquill_module = {
    PyModuleDef_HEAD_INIT, "torquill_python", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The types are built once per process and are not per-module, so the
// process has one module object, kept here.
PyObject* module_cell = nullptr;

// Called by the link before and during its waits for the device, always on
// the calling thread with the interpreter lock held (no exchange releases
// it). Ctrl-C then ends a call at once with KeyboardInterrupt, and any other
// signal handler runs without waiting for the exchange to end.
bool signal_handler_raised() noexcept { return PyErr_CheckSignals() != 0; }

// object.name(), or null with an exception set.
PyObject* call_attribute(PyObject* object, const char* name) {
    PyObject* function = PyObject_GetAttrString(object, name);
    PyObject* result = function != nullptr ? PyObject_CallObject(function, nullptr) : nullptr;
    Py_XDECREF(function);
    return result;
}

// Whether this is the process's main interpreter: 1, 0, or -1 with an
// exception set. The limited API of every version the module loads in has no
// call for it, so the interpreter's own modules answer: _thread from 3.12 on,
// _xxsubinterpreters before. An interpreter built without the latter has no
// way to create a sub-interpreter from Python; there, the answer is yes.
// (From 3.13 on, the interpreter itself runs the initialiser of a module that
// a sub-interpreter imports in the main interpreter, which this cannot tell
// from the main interpreter's own import: initialise() hands that module to
// the main interpreter's own import later.)
int in_main_interpreter() {
    PyObject* thread = PyImport_ImportModule("_thread");
    PyObject* answer = thread != nullptr ? call_attribute(thread, "_is_main_interpreter") : nullptr;
    Py_XDECREF(thread);
    if (answer != nullptr) {
        const int main = PyObject_IsTrue(answer);
        Py_DECREF(answer);
        return main;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError) == 0) {
        return -1;
    }
    PyErr_Clear();
    PyObject* interpreters = PyImport_ImportModule("_xxsubinterpreters");
    if (interpreters == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_ImportError) == 0) {
            return -1;
        }
        PyErr_Clear();
        return 1;
    }
    PyObject* current = call_attribute(interpreters, "get_current");
    PyObject* main = current != nullptr ? call_attribute(interpreters, "get_main") : nullptr;
    const int same = main != nullptr ? PyObject_RichCompareBool(current, main, Py_EQ) : -1;
    Py_XDECREF(main);
    Py_XDECREF(current);
    Py_DECREF(interpreters);
    return same;
}

// Released unless handed over, also when a fault is thrown past it.
class ModuleReference {
public:
    explicit ModuleReference(PyObject* module) : module_(module) {}
    ModuleReference(const ModuleReference&) = delete;
    ModuleReference& operator=(const ModuleReference&) = delete;
    ~ModuleReference() { Py_XDECREF(module_); }
    PyObject* get() const { return module_; }
    PyObject* release() { return std::exchange(module_, nullptr); }

private:
    PyObject* module_;
};

PyObject* initialise() {
    // The types and the cell below are the process's, not an interpreter's:
    // nothing is built inside a sub-interpreter, whose objects die with it.
    const int main = in_main_interpreter();
    if (main <= 0) {
        if (main == 0) {
            PyErr_SetString(PyExc_ImportError,
                            "torquill_python cannot be imported in a sub-interpreter, only in the main interpreter");
        }
        return nullptr;
    }
    if (module_cell != nullptr) {
        // A sub-interpreter's import runs this in the main interpreter (3.13
        // on), which then drops the module once the sub-interpreter refuses
        // it. A module that nobody but this cell holds was never handed to
        // anyone who kept it: the main interpreter's own import gets it.
        if (Py_REFCNT(module_cell) == 1) {
            Py_INCREF(module_cell);
            return module_cell;
        }
        PyErr_SetString(PyExc_ImportError,
                        "torquill_python may be initialised only once per interpreter process");
        return nullptr;
    }
    ModuleReference module(PyModule_Create2(&torquill_module, 3));
    if (module.get() == nullptr) {
        return nullptr;
    }
    PyObject* torquill = build_torquill_type();
    if (torquill == nullptr || !add_to_module(module.get(), "Torquill", torquill)) {
        return nullptr;
    }
    PyObject* motor = build_motor_type();
    if (motor == nullptr || !add_to_module(module.get(), "Motor", motor)) {
        return nullptr;
    }
    install_interruption_check(signal_handler_raised);
    module_cell = module.get();
    Py_INCREF(module_cell);
    return module.release();
}

}  // namespace

}  // namespace torquill::module

// The build hides every symbol by default. PyMODINIT_FUNC makes the initialiser
// visible from Python 3.9's headers on, but not in 3.8's: this declaration
// exports it whichever headers the module is built against.
#if !defined(_WIN32)
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_torquill_python();
#endif

PyMODINIT_FUNC PyInit_torquill_python() {
    return torquill::module::guarded(torquill::module::initialise);
}
