// A span of time as whole seconds and nanoseconds, and its short text form
// ("10ms", "1.5s", "0ns") used in messages.
#pragma once

#include <cstdint>
#include <string>

namespace torquill {

struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // below 1,000,000,000

    static Duration from_milliseconds(std::uint64_t milliseconds) {
        return {milliseconds / 1000, static_cast<std::uint32_t>(milliseconds % 1000) * 1'000'000U};
    }
};

// Seconds, milliseconds, microseconds ("µs") or nanoseconds, whichever is the
// largest unit not above the value, with an exact fraction and no trailing zeros.
std::string format_duration(Duration duration);

// Whole milliseconds, the fraction dropped, capped at 4294967294: the most a
// port time-out can hold (the all-ones value is reserved by serial drivers).
std::uint32_t port_timeout_milliseconds(Duration duration);

}  // namespace torquill
