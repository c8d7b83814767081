// What the argument types take, and that wide values are checked by value.
// Built as GNU C++ (extensions on, CMake's default elsewhere), where the
// standard library counts __int128 as an integer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "torquill/arguments.h"

namespace torquill {
namespace {

// Characters and bools are no numbers; the 8-bit integer types are.
template <class T>
constexpr bool takes = std::is_constructible_v<Integer, T> && std::is_convertible_v<T, Integer> &&
                       std::is_constructible_v<Address, T>;
static_assert(!std::is_constructible_v<Integer, char> && !std::is_constructible_v<Address, char>);
// The const form is asserted too: a type check that compares against plain char alone does not
// match const char.
static_assert(!std::is_constructible_v<Integer, const char> && !std::is_constructible_v<Integer, wchar_t>);
static_assert(!std::is_constructible_v<Integer, char8_t> && !std::is_constructible_v<Integer, char16_t>);
static_assert(!std::is_constructible_v<Integer, char32_t> && !std::is_constructible_v<Address, char32_t>);
static_assert(!std::is_constructible_v<Integer, bool> && !std::is_constructible_v<Address, bool>);
static_assert(!std::is_constructible_v<Integer, double> && !std::is_constructible_v<Address, float>);
// signed char and unsigned char are distinct types from char, so the 8-bit integers can be taken
// while char is refused.
static_assert(takes<signed char> && takes<unsigned char> && takes<std::int8_t> && takes<std::uint8_t>);
// The last term shows that Address converts explicitly only: Address{129} compiles, a bare 129
// passed as an Address does not.
static_assert(takes<short> && takes<unsigned long long> && !std::is_convertible_v<int, Address>);

// A watchdog period is never a bare number, nor a duration that loses precision.
static_assert(!std::is_constructible_v<WatchdogPeriod, int> && !std::is_convertible_v<int, WatchdogPeriod>);
static_assert(std::is_convertible_v<std::chrono::seconds, WatchdogPeriod>);
static_assert(std::is_convertible_v<std::chrono::duration<std::int64_t, std::deci>, WatchdogPeriod>);
// The refusal goes by the duration's type, not its value: even 300 ms, exactly 3 tenths, does not
// compile.
static_assert(!std::is_constructible_v<WatchdogPeriod, std::chrono::milliseconds>);
static_assert(!std::is_constructible_v<WatchdogPeriod, std::chrono::duration<double>>);
static_assert(!std::is_constructible_v<WatchdogPeriod, std::chrono::duration<char>>);

#if defined(__SIZEOF_INT128__)
// __extension__ keeps a pedantic build from warning about the non-standard type.
__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;
static_assert(std::is_integral_v<int128>, "built as GNU C++, where __int128 is integral");

TEST(WideIntegers, AreCheckedByValueNeverNarrowed) {
    // The low 64 bits of 2^64 are all zero, so a cast to 64 bits would leave just the number added
    // to it: 2^64 + 5 would pass as 5.
    const uint128 two_to_64 = uint128{1} << 64;
    const struct {
        const char* what;
        Integer value;
        bool within_int8;
        // What value() reports: the number itself where 64 bits hold it, otherwise the nearest
        // limit of int64_t.
        std::int64_t shown;
    } cases[] = {
        {"2^64 + 5", Integer(two_to_64 + 5), false, std::numeric_limits<std::int64_t>::max()},
        {"2^64 + 50 signed", Integer(static_cast<int128>(two_to_64) + 50), false,
         std::numeric_limits<std::int64_t>::max()},
        {"-2^64 - 5", Integer(-static_cast<int128>(two_to_64) - 5), false, std::numeric_limits<std::int64_t>::min()},
        {"50 in 128 bits", Integer(int128{50}), true, 50},
        {"-100 in 128 bits", Integer(int128{-100}), true, -100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.within(-127, 127), c.within_int8) << c.what;
        EXPECT_EQ(c.value.value(), c.shown) << c.what;
    }
    // Narrowed, this would be 128, a valid address.
    EXPECT_FALSE(Address(two_to_64 + 128).valid());
    EXPECT_EQ(Address(two_to_64 + 128).given(), std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(Address(-static_cast<int128>(two_to_64)).valid());
    EXPECT_EQ(Address(int128{128}).value(), 128);
    // Narrowed, 2^64 + 2 seconds would be 2 s, a valid period of 20 tenths.
    EXPECT_FALSE(WatchdogPeriod(std::chrono::duration<int128>(static_cast<int128>(two_to_64) + 2)).valid());
    EXPECT_EQ(WatchdogPeriod(std::chrono::duration<uint128>(2)).count(), 20);
}
#endif

// The two largest cases would wrap into range in 64-bit arithmetic: (2^63 + 2) * 10 leaves 20
// tenths, and 2^62 * 600 leaves 0, which reads as off.
TEST(WatchdogPeriod, IsMadeByNameOrFromADurationWithinItsRange) {
    const struct {
        const char* what;
        WatchdogPeriod period;
        bool valid;
        // An invalid period counts 0, the same as off, so only valid() tells the two apart.
        std::int64_t count;
        // The tenths asked for, kept even when out of range: -1 minute is -600. Too large a number
        // stops at the int64_t maximum.
        std::int64_t given;
    } cases[] = {
        {"off", WatchdogPeriod::off(), true, 0, 0},
        {"default", WatchdogPeriod(), true, 0, 0},
        {"tenths(5)", WatchdogPeriod::tenths(5), true, 5, 5},
        {"tenths(255)", WatchdogPeriod::tenths(255), true, 255, 255},
        {"tenths(256)", WatchdogPeriod::tenths(256), false, 0, 256},
        {"seconds(25)", std::chrono::seconds(25), true, 250, 250},
        {"seconds(26)", std::chrono::seconds(26), false, 0, 260},
        {"minutes(-1)", std::chrono::minutes(-1), false, 0, -600},
        {"2^63 + 2 seconds", std::chrono::duration<std::uint64_t>((std::uint64_t{1} << 63) + 2), false, 0,
         std::numeric_limits<std::int64_t>::max()},
        {"2^62 minutes", std::chrono::minutes(std::int64_t{1} << 62), false, 0,
         std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.period.valid(), c.valid) << c.what;
        EXPECT_EQ(c.period.count(), c.count) << c.what;
        EXPECT_EQ(c.period.given(), c.given) << c.what;
    }
    EXPECT_EQ(WatchdogPeriod::tenths(5).duration(), std::chrono::milliseconds(500));
    EXPECT_EQ(WatchdogPeriod(std::chrono::seconds(2)), WatchdogPeriod::tenths(20));
    // Both are invalid and count 0, so equality must also look at what was given.
    EXPECT_NE(WatchdogPeriod::tenths(256), WatchdogPeriod::tenths(257));
}

}  // namespace
}  // namespace torquill
