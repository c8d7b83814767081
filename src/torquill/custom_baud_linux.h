// Line speeds outside the standard termios table, through Linux's termios2
// interface. It lives in a file of its own because <asm/termbits.h> clashes
// with glibc's <termios.h>.
#pragma once

#include <cstdint>

namespace torquill {

// Sets both line speeds of terminal `fd` to exactly `baud_rate`, leaving every
// other setting as it is. Returns 0, or the errno of the failing call.
int set_custom_baud_rate(int fd, std::uint32_t baud_rate);

}  // namespace torquill
