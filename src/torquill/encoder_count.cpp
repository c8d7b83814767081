/*
 * Extends a wrapping 32-bit encoder count to a 64-bit position.
 */
#include "encoder_count.h"

namespace torquill {

EncoderPosition extend_encoder_count(std::int64_t stored, std::uint32_t count, std::uint32_t status) {
    constexpr std::uint64_t wrap = std::uint64_t{1} << 32;
    std::uint64_t offset = static_cast<std::uint64_t>(stored);  // unsigned: wraps instead of overflowing
    if ((status & 0x04U) != 0) {
        offset += wrap;
    }
    if ((status & 0x01U) != 0) {
        offset -= wrap;
    }
    // Sign-extended before adding: 0x80000000, one step past the top, is -2147483648, and with the
    // wrap's 2^32 gives 2147483648.
    const auto signed_count = static_cast<std::int64_t>(static_cast<std::int32_t>(count));
    return {static_cast<std::int64_t>(offset + static_cast<std::uint64_t>(signed_count)),
            static_cast<std::int64_t>(offset)};
}

}  // namespace torquill
