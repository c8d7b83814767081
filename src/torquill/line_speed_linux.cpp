// Why not the C library's cfsetispeed/cfsetospeed: their speed codes are the
// library's, not the kernel's, and differ between library versions (a module
// built against new headers and run on an older library asks for a code the
// older one refuses); and cfsetispeed leaves the kernel's separate input
// speed bits (CIBAUD) alone, so after a non-standard rate the line would go on
// receiving at that rate. Here the input speed always follows the output.
#include "line_speed_linux.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace torquill {

namespace {

// The kernel's code for a rate of its table, or B0 for any other rate (0
// itself included: the code B0 would hang the line up).
tcflag_t kernel_speed_code(std::uint32_t baud_rate) {
    switch (baud_rate) {
        case 50: return B50;
        case 75: return B75;
        case 110: return B110;
        case 134: return B134;
        case 150: return B150;
        case 200: return B200;
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 1800: return B1800;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 500000: return B500000;
        case 576000: return B576000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 1152000: return B1152000;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        case 2500000: return B2500000;
        case 3000000: return B3000000;
        case 3500000: return B3500000;
        case 4000000: return B4000000;
        default: return B0;
    }
}

// The output speed code `code`, and CIBAUD cleared: an input code of zero
// tells the kernel to receive at the output speed.
template <typename Settings>
void set_speed_code(Settings& settings, tcflag_t code) {
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD);
    settings.c_cflag |= code;
}

}  // namespace

int set_line_speed(int fd, std::uint32_t baud_rate) {
    // A rate of the table goes as its code through the plain requests, which
    // every terminal driver and emulator understands.
    if (const tcflag_t code = kernel_speed_code(baud_rate); code != B0) {
        struct termios settings {};
        if (ioctl(fd, TCGETS, &settings) != 0) {
            return errno;
        }
        set_speed_code(settings, code);
        return ioctl(fd, TCSETS, &settings) != 0 ? errno : 0;
    }
    struct termios2 settings {};
    if (ioctl(fd, TCGETS2, &settings) != 0) {
        return errno;
    }
    set_speed_code(settings, BOTHER);
    settings.c_ispeed = baud_rate;
    settings.c_ospeed = baud_rate;
    return ioctl(fd, TCSETS2, &settings) != 0 ? errno : 0;
}

int get_line_speed(int fd, std::uint32_t& baud_rate) {
    struct termios2 settings {};
    if (ioctl(fd, TCGETS2, &settings) != 0) {
        return errno;
    }
    baud_rate = settings.c_ospeed;
    return 0;
}

}  // namespace torquill
