// How the port's waits consult the interruption check that a program
// installs with install_interruption_check (torquill/controller.h). The
// Python module's check runs the interpreter's signal handlers; when one of
// them raises (KeyboardInterrupt from Ctrl-C, or the program's own
// exception), the wait ends and the exchange fails with an `interrupted`
// error, which the module turns back into that exception.
#pragma once

#include <atomic>

#include "torquill/controller.h"

namespace torquill {

inline std::atomic<InterruptionCheck> interruption_check{nullptr};

// Asked before each wait and again after each signal that breaks one off;
// false when no check is installed.
inline bool wait_must_end() noexcept {
    const InterruptionCheck check = interruption_check.load(std::memory_order_acquire);
    return check != nullptr && check();
}

}  // namespace torquill
