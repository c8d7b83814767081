// The serial-port facility on POSIX terminals (Linux device nodes such as
// /dev/ttyUSB0, /dev/ttyACM0 or a pseudo-terminal's /dev/pts/N).
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "device_port.h"
#include "handle_guard.h"
#include "line_speed_linux.h"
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
Error system_error(int code) {
    return Error(system_message(code), Error::Kind::port_failed, std::error_code(code, std::system_category()));
}

Error os_error(int code) {
    const auto kind = code == ETIMEDOUT ? Error::Kind::timed_out : Error::Kind::port_failed;
    return Error(system_message(code) + " (os error " + std::to_string(code) + ")", kind,
                 std::error_code(code, std::system_category()));
}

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

class PosixDevice;

// The ports open in this process, so that a forked child can let go of them.
// A child holding the parent's descriptor would keep the device open and
// locked, and DTR up, after the parent dropped its object: the child handler
// puts /dev/null over each descriptor, and the port then refuses every call.
class OpenPorts {
public:
    static OpenPorts& get() {
        static OpenPorts* const ports = new OpenPorts;  // outlives every port, never destroyed
        return *ports;
    }

    // Opens a descriptor with the list locked and puts it on the list at
    // once: no fork sees a descriptor that the list does not know of.
    template <typename Make>
    int make_descriptor(Make make) {
        const std::lock_guard<std::mutex> guard(mutex_);
        const int fd = make();
        if (fd >= 0) {
            loose_.push_back(fd);
        }
        return fd;
    }

    // A descriptor made above and not yet owned by a port, closed.
    void close_descriptor(int fd) {
        const std::lock_guard<std::mutex> guard(mutex_);
        loose_.erase(std::remove(loose_.begin(), loose_.end(), fd), loose_.end());
        ::close(fd);
    }

    // The port takes its two descriptors over in the same step.
    void add(PosixDevice* port, int fd, int wake_fd) {
        const std::lock_guard<std::mutex> guard(mutex_);
        ports_.push_back(port);
        loose_.erase(std::remove_if(loose_.begin(), loose_.end(), [&](int d) { return d == fd || d == wake_fd; }),
                     loose_.end());
    }

    // Runs `forget` on the port with the list locked, so that no fork sees a
    // port half gone.
    template <typename Forget>
    void remove(PosixDevice* port, Forget forget) {
        const std::lock_guard<std::mutex> guard(mutex_);
        ports_.erase(std::remove(ports_.begin(), ports_.end(), port), ports_.end());
        forget();
    }

private:
    OpenPorts() { pthread_atfork(&OpenPorts::before_fork, &OpenPorts::after_fork, &OpenPorts::in_child); }

    static void before_fork() { get().mutex_.lock(); }
    static void after_fork() { get().mutex_.unlock(); }
    static void in_child();

    std::mutex mutex_;
    std::vector<PosixDevice*> ports_;
    std::vector<int> loose_;  // descriptors of a port still being opened
};

// A terminal's descriptor in non-blocking mode beside an eventfd that
// interrupt() makes readable; every wait is a poll() on both.
class PosixDevice final : public SerialDevice {
public:
    PosixDevice(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) { OpenPorts::get().add(this, fd, wake_fd); }

    ~PosixDevice() override {
        OpenPorts::get().remove(this, [this] {
            if (!inherited_) {
                if (low_latency_set_) {
                    // The adapter is left as the port found it.
                    release_low_latency(fd_);
                }
                // Bytes the device never took are dropped, so that close()
                // does not wait the driver's closing wait (30 s by default)
                // for a device that stopped reading.
                tcflush(fd_, TCOFLUSH);
            }
            // Never retried: after EINTR the descriptor is already gone on
            // Linux. The lock goes with the last descriptor of this open file.
            if (fd_ >= 0) {
                ::close(fd_);
            }
            ::close(wake_fd_);
        });
    }

    // The eventfd stays readable, and so ends every wait, until cleared. A
    // forked child leaves it alone: the parent's object shares it. One
    // write(), and errno as it was: safe in a signal handler.
    void interrupt() noexcept override {
        if (inherited_) {
            return;
        }
        const int saved_errno = errno;
        const std::uint64_t one = 1;
        while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        errno = saved_errno;
    }

    void clear_interrupt() noexcept override {
        if (inherited_) {
            return;
        }
        std::uint64_t count = 0;
        while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }

    // After the line settings and DTR: the port owns the descriptor by now,
    // so the flag is put back on every path that closes it.
    void request_low_latency() { low_latency_set_ = switch_on_low_latency(fd_); }

    // In a forked child, with every other thread gone: the device goes from
    // this copy of the descriptor, and the port from use.
    void let_go_in_child() noexcept {
        inherited_ = true;
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || ::dup3(null, fd_, O_CLOEXEC) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (null >= 0) {
            ::close(null);
        }
    }

    Status discard_input() override {
        if (inherited_) {
            return opened_by_parent();
        }
        while (tcflush(fd_, TCIFLUSH) != 0) {
            if (errno != EINTR) {
                return system_error(errno);
            }
        }
        return {};
    }

    Result<Wait> wait_for_input(std::uint32_t milliseconds) override {
        if (inherited_) {
            return opened_by_parent();
        }
        switch (poll_for(POLLIN, milliseconds)) {
            case Poll::ready: return Wait::ready;
            case Poll::hung_up: hung_up_ = true; return Wait::ready;  // the read tells
            case Poll::timed_out: return Wait::timed_out;
            case Poll::cancelled: return Wait::cancelled;
            case Poll::interrupted: return Wait::interrupted;
            case Poll::failed: break;
        }
        return os_error(errno);
    }

    Result<std::size_t> read_available(std::span<std::uint8_t> bytes) override {
        if (inherited_) {
            return opened_by_parent();
        }
        // After a hang-up the read still hands over what arrived before it,
        // then tells the system's error (EIO on a pseudo-terminal).
        const ssize_t got = ::read(fd_, bytes.data(), bytes.size());
        if (got > 0) {
            return static_cast<std::size_t>(got);
        }
        if (got == 0) {
            // Readable, yet nothing came: the terminal was hung up.
            hung_up_ = false;
            return hung_up();
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            if (errno != EINTR && std::exchange(hung_up_, false)) {
                return hung_up();  // nothing left to read, and nothing will come
            }
            return std::size_t{0};
        }
        return os_error(errno);
    }

    Result<std::size_t> write(std::span<const std::uint8_t> bytes, std::uint32_t milliseconds) override {
        if (inherited_) {
            return opened_by_parent();
        }
        const Deadline deadline = Deadline::after(std::chrono::milliseconds(milliseconds));
        for (;;) {
            const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            if (written >= 0) {
                return static_cast<std::size_t>(written);
            }
            // A signal that broke the write off goes through the wait too:
            // its handler may have cancelled the call, and then no byte goes.
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                return os_error(errno);
            }
            switch (poll_for(POLLOUT, deadline.milliseconds_left())) {
                case Poll::ready: break;
                case Poll::timed_out:
                    if (deadline.passed()) {
                        return std::size_t{0};
                    }
                    break;
                case Poll::failed: return os_error(errno);
                case Poll::hung_up: return hung_up();  // the write above already said EAGAIN
                case Poll::interrupted: return port_errors::interrupted_by_signal();
                case Poll::cancelled: return port_errors::cancelled();
            }
        }
    }

    // Bytes of the request still in the driver mean that the device does not
    // take them. The count is compared with zero and nothing else: some
    // drivers report whole buffers (cdc_acm: 1280 bytes or more for a
    // request of five) while a transfer is in flight. A driver without the
    // request says nothing.
    bool output_queued() override {
        int queued = 0;
        return !inherited_ && ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0;
    }

private:
    enum class Poll { ready, hung_up, timed_out, failed, interrupted, cancelled };

    static Error opened_by_parent() {
        return Error("this port was opened by the parent process: a forked child cannot use it", ErrorKind::port_failed);
    }

    // Waits at most `milliseconds` for `events` (or a hang-up or error,
    // which the next read or write then reports), beside the eventfd. The
    // interruption check runs before each poll(), so a signal that lands
    // between two waits is not left for the time-outs to outlast; a signal
    // breaks poll() off with EINTR, and the check then runs once more (even
    // past the deadline) and decides whether the wait ends or goes on.
    Poll poll_for(short events, std::uint32_t milliseconds) {
        const Deadline deadline = Deadline::after(std::chrono::milliseconds(milliseconds));
        struct pollfd request[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
        for (;;) {
            if (wait_must_end()) {
                return Poll::interrupted;
            }
            const std::uint32_t left = deadline.milliseconds_left();
            const int ready = ::poll(request, 2, left > INT_MAX ? INT_MAX : static_cast<int>(left));
            if (ready > 0 && request[1].revents != 0) {
                return Poll::cancelled;
            }
            if (ready > 0) {
                return (request[0].revents & events) != 0 ? Poll::ready : Poll::hung_up;
            }
            if (ready == 0) {
                return Poll::timed_out;  // the caller judges its own deadline
            }
            if (errno != EINTR) {
                return Poll::failed;
            }
        }
    }

    int fd_;
    int wake_fd_;  // an eventfd that interrupt() makes readable, watched by every wait
    bool low_latency_set_ = false;
    bool inherited_ = false;  // set in a forked child
    bool hung_up_ = false;    // the last wait saw a hang-up
};

void OpenPorts::in_child() {
    OpenPorts& open = get();
    for (PosixDevice* port : open.ports_) {
        port->let_go_in_child();
    }
    // The thread opening them is not in the child: nothing else would close them.
    for (const int fd : open.loose_) {
        ::close(fd);
    }
    open.loose_.clear();
    open.mutex_.unlock();
}

struct Descriptor {
    using Handle = int;
    static int none() { return -1; }
    static void close(int fd) { OpenPorts::get().close_descriptor(fd); }
};
using DescriptorGuard = HandleGuard<Descriptor>;

// Whether a line running at `held` baud carries the bytes of one set for
// `asked`: a UART's receiver takes a few percent of difference.
bool rates_agree(std::uint32_t asked, std::uint32_t held) {
    const std::uint64_t difference = asked > held ? asked - held : held - asked;
    return difference * 100 <= std::uint64_t{asked} * 3;
}

// Applies the line settings and raises DTR.
Status configure(int fd, std::uint32_t baud_rate) {
    // Exclusive: an advisory lock, which root obeys too and the kernel lets go
    // with the descriptor however the process ends. (The terminal's own
    // exclusive flag is not used: it outlives a process killed while another
    // one holds the terminal, and then turns away every later opener.)
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return system_error(errno);
    }
    // The first terminal call: a file that is no terminal fails here.
    struct termios settings {};
    if (tcgetattr(fd, &settings) != 0) {
        return system_error(errno);
    }
    make_raw(settings);
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        return system_error(errno);
    }
    // The speed goes in through the kernel's own codes (line_speed_linux.h).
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
                     std::to_string(held) + " baud",
                     ErrorKind::port_failed);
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

Result<std::unique_ptr<DevicePort>> open_device_port(const std::string& name, std::uint32_t baud_rate,
                                                     std::uint32_t timeout_ms) {
    // A NUL would silently cut the path short.
    if (name.find('\0') != std::string::npos) {
        return system_error(EINVAL);
    }
    int fd = -1;
    int failure = 0;
    do {
        // Non-blocking, or the open can wait for carrier; no controlling
        // terminal; not inherited by programs a child runs.
        fd = OpenPorts::get().make_descriptor([&] {
            const int opened = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            failure = errno;
            return opened;
        });
    } while (fd < 0 && failure == EINTR);
    if (fd < 0) {
        return system_error(failure);
    }
    DescriptorGuard guard(fd);
    if (Status configured = configure(fd, baud_rate); !configured.ok()) {
        return std::move(configured.error());
    }
    int wake_failure = 0;
    DescriptorGuard wake(OpenPorts::get().make_descriptor([&] {
        const int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        wake_failure = errno;
        return made;
    }));
    if (wake.get() < 0) {
        return system_error(wake_failure);
    }
    // The guards let go only once the port holds the descriptors: an
    // allocation failure still closes them.
    auto device = std::make_unique<PosixDevice>(guard.get(), wake.get());
    guard.release();
    wake.release();
    device->request_low_latency();
    return std::make_unique<DevicePort>(std::move(device), baud_rate, timeout_ms);
}

}  // namespace torquill
