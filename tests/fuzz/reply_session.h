// A run of Controller calls, chosen by a fuzz input, over a line whose
// replies the same input dictates (reply_line.h), each outcome checked
// against the only one that line allows.
//
// Input: one byte of options (low seven bits: the attempts, that value
// modulo 5, or 255 for 127; top bit: an exchange observer is set and its
// records checked too), the default address, then calls until the input
// runs out. A call is a byte (low four bits: the method; bit 4: Motor::M2;
// bit 5: an address of its own follows; bit 6: arguments drawn from beyond
// their ranges as well), that address (two bytes, signed, with bit 6; else
// one), four bytes per integer argument, then one reply segment for each
// request the Controller sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace torquill::fuzzing {

// What went wrong, naming the call; nothing when every outcome was right.
std::optional<std::string> run_reply_session(const std::uint8_t* data, std::size_t size);

}  // namespace torquill::fuzzing
