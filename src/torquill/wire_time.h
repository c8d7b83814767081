// How long bytes take on the line: the reply's wait is counted from when the
// request's last byte can have left the port, not from when the driver took it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace torquill {

// Time on the wire of `bytes` 8N1 frames (ten bits each) at `baud_rate`,
// rounded up to whole milliseconds. A rate of 0 counts as 1 baud.
inline std::chrono::milliseconds wire_time(std::size_t bytes, std::uint32_t baud_rate) {
    const std::uint64_t bits_ms = static_cast<std::uint64_t>(bytes) * 10U * 1000U;
    const std::uint64_t rate = baud_rate > 0 ? baud_rate : 1U;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>((bits_ms + rate - 1) / rate));
}

}  // namespace torquill
