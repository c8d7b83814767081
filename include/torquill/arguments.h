// The argument types of the commands. None of them narrows: a value outside a
// command's range is refused with ErrorKind::invalid_argument, and nothing is
// sent; a value of the wrong sort (a double, a bool, a character, a plain int
// where an Address is wanted) does not compile.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

namespace torquill {

namespace detail {

template <class T>
inline constexpr bool is_character_v =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char16_t> ||
    std::is_same_v<T, char32_t>
#if defined(__cpp_char8_t)
    || std::is_same_v<T, char8_t>
#endif
    ;

// The integers taken as numbers: every integral type but bool and the
// character types (a '0' is no speed of 48). signed char and unsigned char
// (std::int8_t, std::uint8_t) are numbers. An extended type such as
// __int128 counts where the standard library calls it integral.
template <class T>
inline constexpr bool is_integer_v = std::is_integral_v<std::remove_cv_t<T>> &&
                                     !std::is_same_v<std::remove_cv_t<T>, bool> &&
                                     !is_character_v<std::remove_cv_t<T>>;

// What the excluded types are refused as, for a clearer error.
template <class T>
inline constexpr bool is_refused_v = std::is_same_v<std::remove_cv_t<T>, bool> ||
                                     is_character_v<std::remove_cv_t<T>> ||
                                     std::is_floating_point_v<std::remove_cv_t<T>>;

// A type of I's signedness at least 64 bits wide: every 64-bit bound and
// every value of I fit in it exactly.
template <class I>
using wide_t = std::conditional_t<(sizeof(I) > 8), I,
                                  std::conditional_t<std::is_signed_v<I>, std::int64_t, std::uint64_t>>;

// Whether `value`, of any integer type, lies within [low, high], compared
// without narrowing it first.
template <class I>
constexpr bool within(I value, std::int64_t low, std::int64_t high) noexcept {
    using W = wide_t<I>;
    const W wide = value;
    if constexpr (std::is_signed_v<I>) {
        return wide >= static_cast<W>(low) && wide <= static_cast<W>(high);
    } else {
        if (high < 0) {
            return false;
        }
        return (low <= 0 || wide >= static_cast<W>(low)) && wide <= static_cast<W>(high);
    }
}

// The value as a 64-bit integer, beyond it the nearest end.
template <class I>
constexpr std::int64_t saturated(I value) noexcept {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    if (within(value, least, most)) {
        return static_cast<std::int64_t>(value);
    }
    if constexpr (std::is_signed_v<I>) {
        return value < 0 ? least : most;
    } else {
        return most;
    }
}

}  // namespace detail

// A controller's address on the line, 0 to 255. Made explicitly from any
// integer (Address{129}); a value outside 0 to 255 makes an Address that
// every command refuses (invalid_argument), sending nothing.
class Address {
public:
    template <class I, std::enable_if_t<detail::is_integer_v<I>, int> = 0>
    constexpr explicit Address(I value) noexcept
        : valid_(detail::within(value, 0, 255)),
          value_(valid_ ? static_cast<std::uint8_t>(value) : std::uint8_t{0}),
          given_(valid_ ? 0 : detail::saturated(value)) {}
    template <class T, std::enable_if_t<detail::is_refused_v<T>, int> = 0>
    explicit Address(T) = delete;

    [[nodiscard]] constexpr bool valid() const noexcept { return valid_; }
    // The address; 0 for an invalid one.
    [[nodiscard]] constexpr std::uint8_t value() const noexcept { return value_; }
    // The integer it was made from, for an invalid one's message (values
    // beyond 64 bits shown as the nearest a 64-bit integer holds).
    [[nodiscard]] constexpr std::int64_t given() const noexcept { return valid_ ? value_ : given_; }

    friend constexpr bool operator==(Address a, Address b) noexcept {
        return a.valid_ == b.valid_ && a.value_ == b.value_ && a.given_ == b.given_;
    }
    friend constexpr bool operator!=(Address a, Address b) noexcept { return !(a == b); }

private:
    bool valid_;
    std::uint8_t value_;
    std::int64_t given_;
};

// A whole-number argument (a speed, a duty, an encoder count, a gain) as the
// caller wrote it, of any integer type: it converts implicitly, never
// narrowed, and the command checks it against its own range. Floating-point
// values, bools and characters do not convert.
class Integer {
public:
    template <class I, std::enable_if_t<detail::is_integer_v<I>, int> = 0>
    constexpr Integer(I value) noexcept  // NOLINT(google-explicit-constructor): no narrowing happens
        : beyond_(!detail::within(value, std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max())),
          value_(detail::saturated(value)) {}
    template <class T, std::enable_if_t<detail::is_refused_v<T>, int> = 0>
    Integer(T) = delete;

    [[nodiscard]] constexpr bool within(std::int64_t low, std::int64_t high) const noexcept {
        return !beyond_ && value_ >= low && value_ <= high;
    }
    // The value; for one beyond 64 bits, the nearest a 64-bit integer holds.
    [[nodiscard]] constexpr std::int64_t value() const noexcept { return value_; }

private:
    bool beyond_;  // beyond what an std::int64_t holds
    std::int64_t value_;
};

// The controller's watchdog period, 0 (off) to 25.5 s in tenths of a second.
// Made from a std::chrono duration where no precision is lost
// (std::chrono::seconds(2) is 20 tenths; milliseconds(250) does not compile,
// nor does milliseconds(500): a duration converts by its unit, not its
// value), or by name: WatchdogPeriod::tenths(5) is half a second,
// WatchdogPeriod::off() no watchdog. A bare number does not convert: 5 could
// mean seconds. A period beyond 25.5 s, or negative, makes a WatchdogPeriod
// that set_serial_timeout refuses (invalid_argument), sending nothing; a
// duration too long to count in tenths is such a period too, never wrapped.
class WatchdogPeriod {
public:
    using tenths_duration = std::chrono::duration<std::int64_t, std::deci>;

    // No watchdog.
    constexpr WatchdogPeriod() noexcept = default;
    [[nodiscard]] static constexpr WatchdogPeriod off() noexcept { return {}; }
    [[nodiscard]] static constexpr WatchdogPeriod tenths(Integer count) noexcept {
        WatchdogPeriod period;
        period.valid_ = count.within(0, most);
        period.count_ = count.within(0, most) ? count.value() : 0;
        period.given_ = count.value();
        return period;
    }

    template <class Rep, class Period,
              std::enable_if_t<detail::is_integer_v<Rep> && std::ratio_divide<Period, std::deci>::den == 1, int> = 0>
    constexpr WatchdogPeriod(std::chrono::duration<Rep, Period> period) noexcept  // NOLINT: no precision lost
        : WatchdogPeriod(from_count(period.count(), std::ratio_divide<Period, std::deci>::num)) {}

    [[nodiscard]] constexpr bool valid() const noexcept { return valid_; }
    // Tenths of a second; 0 for an invalid period.
    [[nodiscard]] constexpr std::int64_t count() const noexcept { return count_; }
    // The tenths it was made from, for an invalid one's message (beyond 64
    // bits, the nearest a 64-bit integer holds).
    [[nodiscard]] constexpr std::int64_t given() const noexcept { return given_; }
    // As a std::chrono duration (0 for an invalid period).
    [[nodiscard]] constexpr tenths_duration duration() const noexcept { return tenths_duration(count_); }

    friend constexpr bool operator==(WatchdogPeriod a, WatchdogPeriod b) noexcept {
        return a.valid_ == b.valid_ && a.count_ == b.count_ && a.given_ == b.given_;
    }
    friend constexpr bool operator!=(WatchdogPeriod a, WatchdogPeriod b) noexcept { return !(a == b); }

private:
    static constexpr std::int64_t most = 255;

    // `count` units of `factor` tenths each, checked before it is multiplied.
    template <class Rep>
    static constexpr WatchdogPeriod from_count(Rep count, std::intmax_t factor) noexcept {
        if (detail::within(count, 0, most / factor)) {
            return tenths(static_cast<std::int64_t>(count) * factor);
        }
        WatchdogPeriod refused;
        refused.valid_ = false;
        const std::int64_t wide = detail::saturated(count);
        constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
        constexpr std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
        refused.given_ = wide > top / factor ? top : wide < bottom / factor ? bottom : wide * factor;
        return refused;
    }

    bool valid_ = true;
    std::int64_t count_ = 0;
    std::int64_t given_ = 0;
};

}  // namespace torquill
