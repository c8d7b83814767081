// A mutex around a value that remembers when a holder ended abnormally (an
// exception left the critical section). The value may then be half-changed,
// so every later take is refused as an internal fault.
#pragma once

#include <mutex>
#include <utility>

#include "internal_fault.h"

namespace torquill {

template <class T>
class PoisoningMutex {
public:
    explicit PoisoningMutex(T value) : value_(std::move(value)) {}

    // Runs `action(value)` with the lock held and returns what it returns.
    template <class Action>
    decltype(auto) with_lock(Action&& action) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (poisoned_) {
            throw InternalFault("a lock was taken after an earlier holder of it failed");
        }
        try {
            return std::forward<Action>(action)(value_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    [[nodiscard]] bool poisoned() {
        std::lock_guard<std::mutex> lock(mutex_);
        return poisoned_;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace torquill
