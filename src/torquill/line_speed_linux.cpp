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
#include <cstdint>

namespace torquill {

namespace {

// The kernel's speed codes and the rates they stand for.
struct SpeedCode {
    tcflag_t code;
    std::uint32_t rate;
};

constexpr SpeedCode speed_codes[] = {
    {B50, 50}, {B75, 75}, {B110, 110}, {B134, 134}, {B150, 150}, {B200, 200}, {B300, 300}, {B600, 600},
    {B1200, 1200}, {B1800, 1800}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600}, {B19200, 19200},
    {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
    {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000},
    {B4000000, 4000000},
};

// The kernel's code for a rate of its table, or B0 for any other rate (0
// itself included: the code B0 would hang the line up).
tcflag_t kernel_speed_code(std::uint32_t baud_rate) {
    for (const SpeedCode& entry : speed_codes) {
        if (entry.rate == baud_rate) {
            return entry.code;
        }
    }
    return B0;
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
    struct termios2 exact {};
    if (ioctl(fd, TCGETS2, &exact) == 0) {
        baud_rate = exact.c_ospeed;
        return 0;
    }
    // A driver or emulator that knows only the plain request (the one the
    // rates of the table were set with) still tells its speed as a code.
    const int exact_failure = errno;
    struct termios coded {};
    if (ioctl(fd, TCGETS, &coded) != 0) {
        return exact_failure;
    }
    const tcflag_t code = coded.c_cflag & CBAUD;
    for (const SpeedCode& entry : speed_codes) {
        if (entry.code == code) {
            baud_rate = entry.rate;
            return 0;
        }
    }
    baud_rate = 0;  // B0, or BOTHER, whose rate only the exact request gives
    return code == B0 ? 0 : exact_failure;
}

}  // namespace torquill
