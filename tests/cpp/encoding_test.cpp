/*
 * Checks the arithmetic and byte-level helpers under the link: the CRC fold, the value encoder,
 * the widening of a 32-bit count and the time bytes take on the wire. No port is involved, and the
 * cases share no state. Most tests walk a table of inputs and expected results, and print the
 * failing row's input.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "encoder_count.h"
#include "connection.h"
#include "crc16.h"
#include "wire_time.h"

namespace torquill {
namespace {

// Starts from zero and feeds each result into the next fold. The cast makes 0x80 the byte 128 even
// where char is signed.
std::uint16_t crc_of(std::string_view bytes) {
    std::uint16_t crc = 0;
    for (const char c : bytes) {
        crc = crc16_fold(crc, static_cast<std::uint8_t>(c));
    }
    return crc;
}

TEST(Crc16, MatchesTheXmodemCheckValues) {
    EXPECT_EQ(crc_of(""), 0x0000);
    EXPECT_EQ(crc_of("123456789"), 0x31C3);
    // A packet followed by its own CRC folds to zero.
    EXPECT_EQ(crc_of(std::string_view("\x80\x00\x40\x73\x9E", 5)), 0x0000);
}

// No three-byte form exists, so 65536 goes straight to four bytes, high byte first. A negative
// number travels as its two's complement: -300 is 0xFFFFFED4.
TEST(ValueEncoding, UsesTheFewestOfOneTwoOrFourBytes) {
    const struct {
        std::uint32_t value;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {0, {0x00}},
        {255, {0xFF}},
        {256, {0x01, 0x00}},
        {65535, {0xFF, 0xFF}},
        {65536, {0x00, 0x01, 0x00, 0x00}},
        {4294967295, {0xFF, 0xFF, 0xFF, 0xFF}},
        {static_cast<std::uint32_t>(-300), {0xFF, 0xFF, 0xFE, 0xD4}},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 4> scratch{};
        const auto encoded = encode_value(c.value, scratch);
        EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin(), encoded.end()), c.bytes) << c.value;
    }
}

// The count is read as signed and added to the stored offset, which status bit 4 raises and bit 1
// lowers by 2^32. Thus 0x80000001 is -2147483647, and with bit 4 it becomes 2147483649.
TEST(ExtendEncoderCount, AddsWrapsToTheStoredOffsetAndKeepsThem) {
    const struct {
        std::int64_t stored;
        std::uint32_t count;
        std::uint32_t status;
        std::int64_t position;
        std::int64_t new_stored;
    } cases[] = {
        {0, 100, 0, 100, 0},
        {0, 0xFFFFFF9C, 0, -100, 0},
        {0, 0x80000001, 4, 2147483649, 4294967296},
        {0, 0x7FFFFFFF, 1, -2147483649, -4294967296},
        {0, 100, 5, 100, 0},                            // both flags cancel
        {0, 100, 0xFA, 100, 0},                         // other bits mean nothing
        {4294967296, 100, 0, 4294967396, 4294967296},   // an earlier wrap is kept
        {4294967296, 0x80000000, 4, 8589934592 - 2147483648LL, 8589934592},
    };
    for (const auto& c : cases) {
        const EncoderPosition got = extend_encoder_count(c.stored, c.count, c.status);
        EXPECT_EQ(got.position, c.position) << c.count << " status " << c.status;
        EXPECT_EQ(got.stored, c.new_stored) << c.count << " status " << c.status;
    }
}

// 20 bytes are 200 bits, 166.7 ms at 1200 baud, hence 167, while 48 bytes at 9600 take exactly 50.
// A rate of zero counts as one baud instead of dividing by zero: 20 bits give 20000 ms.
TEST(WireTime, IsTenBitsABytePerBaudRoundedUpToAMillisecond) {
    const struct {
        std::size_t bytes;
        std::uint32_t baud_rate;
        long long milliseconds;
    } cases[] = {
        {20, 1200, 167}, {5, 9600, 6}, {2, 38400, 1}, {1, 4000000, 1}, {0, 38400, 0}, {48, 9600, 50},
        {2, 0, 20000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire_time(c.bytes, c.baud_rate).count(), c.milliseconds) << c.bytes << " at " << c.baud_rate;
    }
}

}  // namespace
}  // namespace torquill
