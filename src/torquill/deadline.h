// A point in time that a wait must not pass, on the link's monotonic clock.
// The clock is one function, which a test may replace with its own to run
// the link's timing rules without waiting.
#pragma once

#include <chrono>
#include <cstdint>

namespace torquill {

using LinkClock = std::chrono::steady_clock;
using LinkTime = LinkClock::time_point;
using NowFunction = LinkTime (*)() noexcept;

inline LinkTime system_now() noexcept { return LinkClock::now(); }

// The clock every deadline reads; a test swaps it (and puts it back).
inline NowFunction& link_clock() noexcept {
    static NowFunction now = &system_now;
    return now;
}

inline LinkTime link_now() noexcept { return link_clock()(); }

class Deadline {
public:
    Deadline() = default;
    explicit Deadline(LinkTime when) : when_(when) {}

    static Deadline after(std::chrono::milliseconds wait) { return Deadline(link_now() + wait); }

    [[nodiscard]] LinkTime when() const { return when_; }
    [[nodiscard]] bool passed() const { return link_now() >= when_; }
    // What is left, in whole milliseconds rounded up (so that a wait of that
    // length never ends before the deadline); 0 once it has passed.
    [[nodiscard]] std::uint32_t milliseconds_left() const {
        const auto left = when_ - link_now();
        if (left <= LinkClock::duration::zero()) {
            return 0;
        }
        const auto count = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return count >= 0xFFFFFFFE ? 0xFFFFFFFEU : static_cast<std::uint32_t>(count);
    }
    [[nodiscard]] bool operator<(const Deadline& other) const { return when_ < other.when_; }

private:
    LinkTime when_{};
};

}  // namespace torquill
