// Line speeds through the kernel's own interface: its speed codes with TCSETS
// for the rates of its table, TCSETS2 with an exact rate for any other. It
// lives in a file of its own because <asm/termbits.h> clashes with the C
// library's <termios.h>.
#pragma once

#include <cstdint>

namespace torquill {

// Sets both line speeds of terminal `fd` to exactly `baud_rate`, leaving every
// other setting as it is. Returns 0, or the errno of the failing call.
int set_line_speed(int fd, std::uint32_t baud_rate);

// The output speed that terminal `fd`'s driver holds now, into `baud_rate`.
// Returns 0, or the errno of the failing call.
int get_line_speed(int fd, std::uint32_t& baud_rate);

}  // namespace torquill
