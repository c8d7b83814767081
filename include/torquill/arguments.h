// The argument types of the commands. None of them narrows: a value outside a
// command's range is refused with ErrorKind::invalid_argument, and nothing is
// sent; a value of the wrong sort (a double, a bool, a plain int where an
// Address is wanted) does not compile.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

namespace torquill {

namespace detail {

template <class T>
inline constexpr bool is_integer_v = std::is_integral_v<T> && !std::is_same_v<std::remove_cv_t<T>, bool>;

// Whether `value`, of any integer type, lies within [low, high], compared
// without converting it to another type first.
template <class I>
constexpr bool within(I value, std::int64_t low, std::int64_t high) noexcept {
    if constexpr (std::is_signed_v<I>) {
        return static_cast<std::int64_t>(value) >= low && static_cast<std::int64_t>(value) <= high;
    } else {
        return low <= 0 ? static_cast<std::uint64_t>(value) <= static_cast<std::uint64_t>(high)
                        : static_cast<std::uint64_t>(value) >= static_cast<std::uint64_t>(low) &&
                              static_cast<std::uint64_t>(value) <= static_cast<std::uint64_t>(high);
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
          given_(valid_ ? 0 : clamp_given(value)) {}
    template <class F, std::enable_if_t<std::is_floating_point_v<F>, int> = 0>
    explicit Address(F) = delete;
    explicit Address(bool) = delete;

    [[nodiscard]] constexpr bool valid() const noexcept { return valid_; }
    // The address; 0 for an invalid one.
    [[nodiscard]] constexpr std::uint8_t value() const noexcept { return value_; }
    // The integer it was made from, for an invalid one's message (values
    // beyond 64 bits shown as the most a 64-bit integer holds).
    [[nodiscard]] constexpr std::int64_t given() const noexcept { return valid_ ? value_ : given_; }

    friend constexpr bool operator==(Address a, Address b) noexcept {
        return a.valid_ == b.valid_ && a.value_ == b.value_ && a.given_ == b.given_;
    }
    friend constexpr bool operator!=(Address a, Address b) noexcept { return !(a == b); }

private:
    template <class I>
    static constexpr std::int64_t clamp_given(I value) noexcept {
        if constexpr (std::is_unsigned_v<I>) {
            return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(value);
        } else {
            return static_cast<std::int64_t>(value);
        }
    }

    bool valid_;
    std::uint8_t value_;
    std::int64_t given_;
};

// A whole-number argument (a speed, a duty, an encoder count, a gain) as the
// caller wrote it, of any integer type: it converts implicitly, never
// narrowed, and the command checks it against its own range. Floating-point
// values and bools do not convert.
class Integer {
public:
    template <class I, std::enable_if_t<detail::is_integer_v<I>, int> = 0>
    constexpr Integer(I value) noexcept  // NOLINT(google-explicit-constructor): no narrowing happens
        : above_(!detail::within(value, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max())),
          value_(above_ ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(value)) {}
    template <class F, std::enable_if_t<std::is_floating_point_v<F>, int> = 0>
    Integer(F) = delete;
    Integer(bool) = delete;

    [[nodiscard]] constexpr bool within(std::int64_t low, std::int64_t high) const noexcept {
        return !above_ && value_ >= low && value_ <= high;
    }
    // The value; for one beyond 64 bits, the most a 64-bit integer holds.
    [[nodiscard]] constexpr std::int64_t value() const noexcept { return value_; }

private:
    bool above_;  // beyond what an std::int64_t holds
    std::int64_t value_;
};

// The controller's watchdog period, in tenths of a second (0: off). A
// std::chrono duration converts implicitly where no precision is lost
// (std::chrono::seconds(2) is 20 tenths); 0 to 25.5 s is taken.
using WatchdogPeriod = std::chrono::duration<std::int64_t, std::deci>;

}  // namespace torquill
