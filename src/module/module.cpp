// The module's entry point: `import torquill_python` lands here.
#include "python.h"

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

// The types are built once per process and are not per-module, so the module
// itself may be initialised only once.
PyObject* module_cell = nullptr;

// Called by the link before and during its waits for the device, always on
// the calling thread with the interpreter lock held (no exchange releases
// it). Ctrl-C then ends a call at once with KeyboardInterrupt, and any other
// signal handler runs without waiting for the exchange to end.
bool signal_handler_raised() noexcept { return PyErr_CheckSignals() != 0; }

PyObject* initialise() {
    if (module_cell != nullptr) {
        PyErr_SetString(PyExc_ImportError,
                        "torquill_python may be initialised only once per interpreter process");
        return nullptr;
    }
    PyObject* module = PyModule_Create2(&torquill_module, 3);
    if (module == nullptr) {
        return nullptr;
    }
    PyObject* torquill = build_torquill_type();
    if (torquill == nullptr || !add_to_module(module, "Torquill", torquill)) {
        Py_DECREF(module);
        return nullptr;
    }
    PyObject* motor = build_motor_type();
    if (motor == nullptr || !add_to_module(module, "Motor", motor)) {
        Py_DECREF(module);
        return nullptr;
    }
    install_interruption_check(signal_handler_raised);
    Py_INCREF(module);
    module_cell = module;
    return module;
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
