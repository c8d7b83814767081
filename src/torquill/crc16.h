// CRC-16 as the controller computes it: polynomial 0x1021, initial value 0,
// no reflection, no final XOR (the parameters known as CRC-16/XMODEM).
#pragma once

#include <cstdint>

namespace torquill {

// Folds one byte into the running value. Bit by bit: packets are a few bytes
// long, so a table would cost more cache than it saves.
constexpr std::uint16_t crc16_fold(std::uint16_t crc, std::uint8_t byte) {
    crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
    for (int bit = 0; bit < 8; ++bit) {
        crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

}  // namespace torquill
