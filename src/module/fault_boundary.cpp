/*
 * Reports internal faults in two steps: a line on standard error with the thread and, if known,
 * the source place, then a Python exception with the bare message. The line comes first, so it is
 * written even if the exception is later caught or its type cannot be created.
 */
#include "fault_boundary.h"

#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace torquill::module {

namespace {

constexpr const char* generic_fault = "torquill_python failed an internal consistency check";

std::string thread_name() {
    std::array<char, 64> name{};
    if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0 || name[0] == '\0') {
        return "<unnamed>";
    }
    return name.data();
}

// Created on first use and kept for the process.
PyObject* internal_fault_type() {
    // The static is initialised once, so a null from a failed creation is kept too, and each later
    // fault then ends in the abort.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "torquill_python.InternalFault",
        "An internal consistency check of torquill_python failed. This is a bug in the module, not a problem "
        "with the arguments or with the controller.",
        PyExc_BaseException, nullptr);
    return type;
}

[[noreturn]] void abort_during_fault() noexcept {
    std::fputs("torquill_python: a second fault occurred while reporting an internal fault; aborting\n", stderr);
    std::abort();
}

}  // namespace

void raise_internal_fault(const char* message, const SourcePlace* where) noexcept {
    try {
        // An empty message counts as none, like a null one.
        const char* text = message != nullptr && *message != '\0' ? message : generic_fault;
        std::string report = "torquill_python: internal fault in thread '" + thread_name() + "'";
        if (where != nullptr) {
            report += std::string(" at ") + where->file_name() + ":" + std::to_string(where->line_number());
        }
        report += std::string(": ") + text + "\n";
        std::fputs(report.c_str(), stderr);
        std::fflush(stderr);
        PyObject* type = internal_fault_type();
        if (type == nullptr) {
            abort_during_fault();
        }
        PyErr_SetString(type, text);
    } catch (...) {
        // Building the report allocates strings and may throw; in a noexcept function that must
        // end here.
        abort_during_fault();
    }
}

void ensure_exception_set() noexcept {
    // An exception already pending is more precise and stays.
    if (PyErr_Occurred() == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
}

}  // namespace torquill::module
