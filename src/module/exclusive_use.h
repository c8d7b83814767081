// The use flag that each Python object carries: a `Torquill` is lent to one
// method call at a time; a `Motor` member is only ever read, by any number of
// callers at once. Atomic, so it holds whatever the interpreter lock does.
#pragma once

#include <atomic>
#include <cstdint>

namespace torquill::module {

using UseFlag = std::atomic<std::uintptr_t>;

constexpr std::uintptr_t held_exclusively = ~std::uintptr_t{0};

// Takes the object for the lifetime of this guard, unless somebody holds it.
class ExclusiveUse {
public:
    explicit ExclusiveUse(UseFlag& flag) : flag_(flag) {
        std::uintptr_t free = 0;
        taken_ = flag_.compare_exchange_strong(free, held_exclusively, std::memory_order_acquire);
    }
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;
    ~ExclusiveUse() {
        if (taken_) {
            flag_.store(0, std::memory_order_release);
        }
    }
    [[nodiscard]] bool taken() const { return taken_; }

private:
    UseFlag& flag_;
    bool taken_;
};

// Counts one reader for the lifetime of this guard, unless the object is held
// exclusively.
class SharedUse {
public:
    explicit SharedUse(UseFlag& flag) : flag_(flag) {
        std::uintptr_t readers = flag_.load(std::memory_order_relaxed);
        do {
            taken_ = readers < held_exclusively - 1;
        } while (taken_ && !flag_.compare_exchange_weak(readers, readers + 1, std::memory_order_acquire));
    }
    SharedUse(const SharedUse&) = delete;
    SharedUse& operator=(const SharedUse&) = delete;
    ~SharedUse() {
        if (taken_) {
            flag_.fetch_sub(1, std::memory_order_release);
        }
    }
    [[nodiscard]] bool taken() const { return taken_; }

private:
    UseFlag& flag_;
    bool taken_ = false;
};

}  // namespace torquill::module
