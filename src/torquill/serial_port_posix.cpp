// The serial-port facility on POSIX terminals (Linux device nodes such as
// /dev/ttyUSB0, /dev/ttyACM0 or a pseudo-terminal's /dev/pts/N).
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "custom_baud_linux.h"
#include "interruption.h"
#include "serial_port.h"

namespace torquill {

namespace {

// strerror_r comes in a GNU flavour (returns the text) and an XSI one (fills
// the buffer); these two overloads accept whichever the C library has.
[[maybe_unused]] const char* message_from(const char* text, const char* /*buffer*/) { return text; }
[[maybe_unused]] const char* message_from(int /*status*/, const char* buffer) { return buffer; }

std::string system_message(int code) {
    char buffer[256] = {};
    return message_from(strerror_r(code, buffer, sizeof buffer), buffer);
}

// Opening and clearing report the system's text alone; reads and writes add
// the code, as in "Input/output error (os error 5)".
Error system_error(int code) { return Error(system_message(code)); }

Error os_error(int code) {
    const auto kind = code == ETIMEDOUT ? Error::Kind::timed_out : Error::Kind::other;
    return Error(system_message(code) + " (os error " + std::to_string(code) + ")", kind);
}

Error timed_out() { return Error("Operation timed out", Error::Kind::timed_out); }
// Never shown: the module raises the exception of the check that ended the wait.
Error interrupted() { return Error("interrupted by a signal", Error::Kind::interrupted); }
Error write_incomplete() { return Error("failed to write whole buffer"); }
// A hung-up terminal (the adapter unplugged, the other end of a
// pseudo-terminal closed) reads as end of file, and every other call on it
// fails with EIO: the read reports the same, so one hang-up has one text.
Error hung_up() { return os_error(EIO); }

// Raw 8N1 without flow control: every byte passes unchanged in both directions.
void make_raw(struct termios& settings) {
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR |
                                               IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF | IMAXBEL);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR | OCRNL | ONOCR | ONLRET | OLCUC);
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT |
                                               ECHOKE | ISIG | IEXTEN | NOFLSH | TOSTOP);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // HUPCL lowers DTR when the port closes, as closing the device does elsewhere.
    settings.c_cflag |= CS8 | CLOCAL | CREAD | HUPCL;
    // Reads return what is there at once; poll() does all the waiting.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
}

// Sets or clears one modem line. A pseudo-terminal has none and answers ENOTTY.
int set_modem_line(int fd, unsigned long request, int line) {
    if (ioctl(fd, request, &line) != 0 && errno != ENOTTY) {
        return errno;
    }
    return 0;
}

constexpr int low_latency_flag = static_cast<int>(ASYNC_LOW_LATENCY);  // `flags` is an int

// USB serial adapters hold received bytes until their latency timer runs out
// (16 ms on common chips) unless the driver is asked for low latency. Returns
// whether this call switched it on, so that closing can switch it off again.
// A device that cannot (a pty, a driver answering ENOTTY, EINVAL or EPERM) is
// left as it was: the request never makes an opening fail.

bool switch_on_low_latency(int fd) {
    struct serial_struct serial {};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & low_latency_flag) != 0) {
        return false;
    }
    serial.flags |= low_latency_flag;
    return ioctl(fd, TIOCSSERIAL, &serial) == 0;
}

// Puts back the flag that switch_on_low_latency set; other flags are the
// driver's as they are now.
void release_low_latency(int fd) {
    struct serial_struct serial {};
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags &= ~low_latency_flag;
        ioctl(fd, TIOCSSERIAL, &serial);
    }
}

class PosixSerialPort final : public SerialPort {
public:
    PosixSerialPort(int fd, std::uint32_t timeout_ms) : fd_(fd), timeout_ms_(timeout_ms) {}

    ~PosixSerialPort() override {
        // The adapter is left as the port found it.
        if (low_latency_set_) {
            release_low_latency(fd_);
        }
        // Another process may hold the terminal open; let it be opened again.
        ioctl(fd_, TIOCNXCL);
        // Never retried: after EINTR the descriptor is already gone on Linux.
        ::close(fd_);
    }

    // After the line settings and DTR: the port owns the descriptor by now,
    // so the flag is put back on every path that closes it.
    void request_low_latency() { low_latency_set_ = switch_on_low_latency(fd_); }

    Status discard_input() override {
        while (tcflush(fd_, TCIFLUSH) != 0) {
            if (errno != EINTR) {
                return system_error(errno);
            }
        }
        return {};
    }

    Status send_all(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            if (written > 0) {
                bytes = bytes.subspan(static_cast<std::size_t>(written));
                continue;
            }
            if (written == 0) {
                return write_incomplete();
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return os_error(errno);
            }
            switch (wait_for(POLLOUT)) {
                case Wait::ready: break;
                case Wait::timed_out: return write_incomplete();
                case Wait::failed: return os_error(errno);
                case Wait::hung_up: return hung_up();  // the write above already said EAGAIN
                case Wait::interrupted: return interrupted();
            }
        }
        return {};
    }

    Status receive_exact(std::span<std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            const Wait wait = wait_for(POLLIN);
            if (wait == Wait::timed_out) {
                return timed_out();
            }
            if (wait == Wait::failed) {
                return os_error(errno);
            }
            if (wait == Wait::interrupted) {
                return interrupted();
            }
            // After a hang-up the read still hands over what arrived before
            // it, then tells the system's error (EIO on a pseudo-terminal).
            const ssize_t got = ::read(fd_, bytes.data(), bytes.size());
            if (got > 0) {
                bytes = bytes.subspan(static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0) {
                // Readable, yet nothing came: the terminal was hung up.
                return hung_up();
            }
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                return os_error(errno);
            }
            if (wait == Wait::hung_up && errno != EINTR) {
                return hung_up();  // nothing left to read, and nothing will come
            }
        }
        return {};
    }

private:
    enum class Wait { ready, hung_up, timed_out, failed, interrupted };

    // Waits up to the time-out for `events` (or for a hang-up or error, which
    // the next read or write then reports). Never returns early: poll() rounds
    // up, and a partial wait resumes against a monotonic deadline. A signal
    // breaks poll() off with EINTR; the interruption check then decides
    // whether the wait ends or goes on against the same deadline. The check
    // also runs before each poll(), so a signal that lands between two waits
    // is not left for the time-outs to outlast.
    Wait wait_for(short events) {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms_);
        std::int64_t remaining = timeout_ms_;
        struct pollfd request = {fd_, events, 0};
        for (;;) {
            if (wait_must_end()) {
                return Wait::interrupted;
            }
            const int slice = remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
            const int ready = ::poll(&request, 1, slice);
            if (ready > 0) {
                return (request.revents & events) != 0 ? Wait::ready : Wait::hung_up;
            }
            if (ready < 0 && errno != EINTR) {
                return Wait::failed;
            }
            const auto left = deadline - clock::now();
            if (left <= clock::duration::zero()) {
                if (ready == 0) {
                    return Wait::timed_out;
                }
                remaining = 0;  // after EINTR: the check runs once more first
                continue;
            }
            remaining = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        }
    }

    int fd_;
    std::uint32_t timeout_ms_;
    bool low_latency_set_ = false;
};

// Owns a descriptor until the port takes it over.
class DescriptorGuard {
public:
    explicit DescriptorGuard(int fd) : fd_(fd) {}
    DescriptorGuard(const DescriptorGuard&) = delete;
    DescriptorGuard& operator=(const DescriptorGuard&) = delete;
    ~DescriptorGuard() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Whether a line running at `held` baud carries the bytes of one set for
// `asked`: a UART's receiver takes a few percent of difference.
bool rates_agree(std::uint32_t asked, std::uint32_t held) {
    const std::uint64_t difference = asked > held ? asked - held : held - asked;
    return difference * 100 <= std::uint64_t{asked} * 3;
}

// Applies the line settings and raises DTR.
Status configure(int fd, std::uint32_t baud_rate) {
    // Exclusive: TIOCEXCL turns away later openers, root excepted; the lock
    // stops root too. TIOCEXCL is also the first terminal call, so a file that
    // is no terminal fails here.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        return system_error(errno);
    }
    struct termios settings {};
    if (tcgetattr(fd, &settings) != 0) {
        return system_error(errno);
    }
    make_raw(settings);
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        return system_error(errno);
    }
    // The speed goes in through the kernel's own codes (custom_baud_linux.h).
    if (const int failure = set_line_speed(fd, baud_rate)) {
        return system_error(failure);
    }
    // A driver that cannot make a rate (a 16550 above its clock's base) may
    // keep the one it had and still report success: the speed it holds now
    // is the one the line runs at.
    std::uint32_t held = 0;
    if (const int failure = get_line_speed(fd, held)) {
        return system_error(failure);
    }
    if (!rates_agree(baud_rate, held)) {
        return Error("the driver cannot run at " + std::to_string(baud_rate) + " baud: the line stays at " +
                     std::to_string(held) + " baud");
    }
    // DTR goes on once the line settings are in force; RTS stays off.
    if (const int failure = set_modem_line(fd, TIOCMBIS, TIOCM_DTR)) {
        return system_error(failure);
    }
    if (const int failure = set_modem_line(fd, TIOCMBIC, TIOCM_RTS)) {
        return system_error(failure);
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<SerialPort>> open_port(const std::string& name, std::uint32_t baud_rate,
                                              std::uint32_t timeout_ms) {
    // A NUL would silently cut the path short.
    if (name.find('\0') != std::string::npos) {
        return system_error(EINVAL);
    }
    int fd = -1;
    do {
        // Non-blocking, or the open can wait for carrier; no controlling
        // terminal; not inherited by child processes.
        fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return system_error(errno);
    }
    DescriptorGuard guard(fd);
    if (Status configured = configure(fd, baud_rate); !configured.ok()) {
        return std::move(configured.error());
    }
    auto port = std::make_unique<PosixSerialPort>(guard.release(), timeout_ms);
    port->request_low_latency();
    return std::unique_ptr<SerialPort>(std::move(port));
}

}  // namespace torquill
