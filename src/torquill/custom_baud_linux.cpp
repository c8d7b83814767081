/*
 * Changes a terminal's speeds by reading its whole termios2 settings, editing the speed fields and
 * writing everything back.
 */
#include "custom_baud_linux.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace torquill {

int set_custom_baud_rate(int fd, std::uint32_t baud_rate) {
    struct termios2 settings {};
    if (ioctl(fd, TCGETS2, &settings) != 0) {
        return errno;
    }
    // Both old speed codes must go first, or BOTHER would be ORed into leftover bits.
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = baud_rate;
    settings.c_ospeed = baud_rate;
    if (ioctl(fd, TCSETS2, &settings) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace torquill
