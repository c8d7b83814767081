// Where the interpreter calls in, C++ ends: no exception crosses this line.
//
// An internal fault (a failed consistency check) is written to standard error
// and raised as torquill_python.InternalFault, derived from BaseException so
// that `except Exception` does not swallow a bug. Memory exhaustion becomes
// MemoryError. A fault while a fault is being reported ends the process.
#pragma once

#include "python.h"

#include <new>
#include <type_traits>

#include "torquill/internal_fault.h"

namespace torquill::module {

// Raises the internal-fault exception for `message` (a generic text when
// null) after writing a report of it to standard error.
void raise_internal_fault(const char* message, const SourcePlace* where) noexcept;

// After a failed interpreter call: makes sure an exception is set, so that a
// failure never reaches the interpreter without one.
void ensure_exception_set() noexcept;

template <class T>
T failure_value() {
    if constexpr (std::is_pointer_v<T>) {
        return nullptr;
    } else {
        return -1;
    }
}

// Runs `body` and returns its result, or the interpreter's failure value with
// an exception set. `body` returns a new reference (or 0/-1 for int slots).
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
    using Value = decltype(body());
    try {
        Value value = body();
        if (value == failure_value<Value>()) {
            ensure_exception_set();
        }
        return value;
    } catch (const InternalFault& fault) {
        raise_internal_fault(fault.what(), &fault.where());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        raise_internal_fault(error.what(), nullptr);
    } catch (...) {
        raise_internal_fault(nullptr, nullptr);
    }
    return failure_value<Value>();
}

// For deallocation, where there is no caller to raise to. The report names
// `context`, which must be alive: the type of the object being released, not
// the object, whose reference count is 0 (the report would take a reference
// and give it back, and so enter deallocation a second time).
template <class Body>
void guarded_unraisable(PyObject* context, Body&& body) noexcept {
    if (guarded([&]() -> int { body(); return 0; }) != 0) {
        PyErr_WriteUnraisable(context);
    }
}

}  // namespace torquill::module
