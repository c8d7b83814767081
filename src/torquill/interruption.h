// A wait for the device can be cut short from outside the link. The Python
// module installs a check that runs the interpreter's signal handlers; when
// one of them raises (KeyboardInterrupt from Ctrl-C, or the program's own
// exception), the wait ends and the exchange fails with an `interrupted`
// error, which the module turns back into that exception. The link itself
// stays free of Python: it knows only this hook.
#pragma once

#include <atomic>

namespace torquill {

// Returns true when the wait in progress must end now.
using InterruptionCheck = bool (*)() noexcept;

inline std::atomic<InterruptionCheck> interruption_check{nullptr};

// Installed once per process; null removes the check.
inline void install_interruption_check(InterruptionCheck check) noexcept {
    interruption_check.store(check, std::memory_order_release);
}

// Asked before each wait and again after each signal that breaks one off;
// false when no check is installed.
inline bool wait_must_end() noexcept {
    const InterruptionCheck check = interruption_check.load(std::memory_order_acquire);
    return check != nullptr && check();
}

}  // namespace torquill
