// Encoder arithmetic shared by the controller's commands.
#pragma once

#include <cstdint>

namespace torquill {

struct EncoderPosition {
    std::int64_t position;  // what the caller gets
    std::int64_t stored;    // what the channel keeps for the next read
};

// The controller counts in a signed 32-bit register and flags each time the
// count wraps: status bit 2 when it passed the top going up, bit 0 when it
// passed the bottom going down. `stored` holds the sum of all wraps seen so
// far (multiples of 2^32); the position is that sum, this read's wraps and the
// count. Reading an unchanged count again therefore gives the same position.
EncoderPosition extend_encoder_count(std::int64_t stored, std::uint32_t count, std::uint32_t status);

}  // namespace torquill
