/*
 * Renders a Duration as short text for messages, and converts one to the capped millisecond count
 * a port takes.
 */
#include "duration.h"


namespace torquill {

namespace {

// `whole`, then a point and `fraction` written in `digits` digits with its
// trailing zeros dropped (nothing when the fraction is 0), then `unit`.
std::string with_fraction(std::uint64_t whole, std::uint32_t fraction, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (fraction > 0) {
        std::string part = std::to_string(fraction);
        // Leading zeros keep the place value: 1005 ns has fraction 5 in 3 digits, so "005" and
        // "1.005µs".
        part.insert(0, static_cast<std::size_t>(digits) - part.size(), '0');
        part.erase(part.find_last_not_of('0') + 1);
        out += '.';
        out += part;
    }
    out += unit;
    return out;
}

}  // namespace

std::string format_duration(Duration duration) {
    const std::uint32_t ns = duration.nanoseconds;
    if (duration.seconds > 0) {
        return with_fraction(duration.seconds, ns, 9, "s");
    }
    if (ns >= 1'000'000) {
        return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    }
    if (ns >= 1000) {
        return with_fraction(ns / 1000, ns % 1000, 3, "\u00b5s");
    }
    return std::to_string(ns) + "ns";
}

std::uint32_t port_timeout_milliseconds(Duration duration) {
    constexpr std::uint64_t cap = 0xFFFF'FFFE;
    // Tested before the multiplication, which could overflow for huge values. 4294967 seconds
    // still passes, so the last line caps again: with 400 ms more it makes 4294967400, above the
    // cap.
    if (duration.seconds > cap / 1000) {
        return static_cast<std::uint32_t>(cap);
    }
    const std::uint64_t ms = duration.seconds * 1000 + duration.nanoseconds / 1'000'000;
    return static_cast<std::uint32_t>(ms < cap ? ms : cap);
}

}  // namespace torquill
