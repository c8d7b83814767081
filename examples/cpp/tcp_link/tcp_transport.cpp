/*
 * Carries bytes between a torquill Controller and a TCP bridge, using a non-blocking socket and a
 * pipe that can break off a wait. connect() resolves the host, tries its addresses in turn and
 * builds the object only once both socket and pipe exist. After that, send() and receive() share
 * wait(), which polls the two descriptors together, bounded by the time-out configure() stored.
 * interrupt() makes the pipe readable, and it stays so until clear_interrupt() drains it, so waits
 * in between end as interrupted too.
 */
#include "tcp_transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

namespace {

torquill::Error system_failure(const std::string& what, int code) {
    return torquill::Error(what + ": " + std::strerror(code), torquill::ErrorKind::port_failed,
                           std::error_code(code, std::generic_category()));
}

torquill::Error timed_out() { return torquill::Error("Operation timed out", torquill::ErrorKind::timed_out); }
torquill::Error interrupted() { return torquill::Error("interrupted", torquill::ErrorKind::interrupted); }

// poll() takes an int, so a longer time-out is capped: 4294967294 ms becomes 2147483647 ms where
// int has 32 bits.
int poll_milliseconds(std::chrono::milliseconds timeout) {
    return timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
}

}  // namespace

torquill::Result<std::unique_ptr<torquill::Transport>> TcpTransport::connect(const std::string& host,
                                                                            const std::string& port,
                                                                            std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int failed = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); failed != 0) {
        return torquill::Error("cannot find " + host + ":" + port + ": " + gai_strerror(failed),
                               torquill::ErrorKind::open_failed);
    }
    int last_error = ECONNREFUSED;
    int connected = -1;
    // Stops at the first address that connects; when none does, the error of the last one tried is
    // reported.
    for (addrinfo* address = found; address != nullptr && connected < 0; address = address->ai_next) {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                address->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        int error = 0;
        if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd request{fd, POLLOUT, 0};
                // Stands if poll() sees nothing in time. Otherwise SO_ERROR overwrites it with the
                // outcome of the connection attempt, 0 meaning connected, because a writable
                // socket alone doesn't prove success.
                error = ETIMEDOUT;
                if (::poll(&request, 1, poll_milliseconds(timeout)) == 1) {
                    socklen_t length = sizeof error;
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                }
            }
        }
        if (error == 0) {
            connected = fd;
        } else {
            last_error = error;
            ::close(fd);
        }
    }
    // The loop reads addresses out of this list, so it is released only here, for success and
    // failure alike.
    freeaddrinfo(found);
    if (connected < 0) {
        return system_failure("cannot connect to " + host + ":" + port, last_error)
            .context("couldn't open the link", torquill::ErrorKind::open_failed);
    }
    // A request is one small write: it goes out at once, not with the next one.
    const int on = 1;
    setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Saved first because close() may change errno.
        const int code = errno;
        ::close(connected);
        return system_failure("cannot make a pipe", code);
    }
    // The new object takes over all three descriptors and its destructor closes them. The
    // constructor is private, which rules out std::make_unique.
    return std::unique_ptr<torquill::Transport>(new TcpTransport(connected, wake[0], wake[1]));
}

TcpTransport::~TcpTransport() {
    ::close(socket_);
    ::close(wake_read_);
    ::close(wake_write_);
}

torquill::Status TcpTransport::configure(const torquill::LinkSettings& settings) {
    timeout_ = settings.timeout;  // the rate is the bridge's
    return {};
}

TcpTransport::Ready TcpTransport::wait(short events, std::chrono::milliseconds timeout) {
    pollfd requests[2] = {{socket_, events, 0}, {wake_read_, POLLIN, 0}};
    int ready = 0;
    // A signal breaks the wait off; a cancel from its handler has written to the pipe by then.
    while ((ready = ::poll(requests, 2, poll_milliseconds(timeout))) < 0 && errno == EINTR) {
    }
    if (ready < 0) {
        return Ready::failed;
    }
    // Checked before the socket's result, so an interrupt wins even when data is ready as well.
    // The byte is left in the pipe here.
    if (requests[1].revents != 0) {
        return Ready::interrupted;
    }
    return ready == 0 ? Ready::timed_out : Ready::yes;
}

// What the bridge has passed on and nobody read; bytes still on their way
// are the Controller's business (it waits out a late reply itself).
torquill::Status TcpTransport::discard_input() {
    // Only the size of one pass: 600 waiting bytes go in reads of 256, 256 and 88, and the next
    // recv() finds nothing and ends the loop with success.
    std::uint8_t dropped[256];
    for (;;) {
        const ssize_t got = ::recv(socket_, dropped, sizeof dropped, MSG_DONTWAIT);
        if (got > 0) {
            continue;
        }
        if (got == 0) {
            return torquill::Error("the bridge closed the connection", torquill::ErrorKind::port_failed);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {};
        }
        if (errno != EINTR) {
            return system_failure("cannot read from the bridge", errno);
        }
    }
}

// The socket may take only part of the data: if 3 of 5 bytes go, data moves on by 3 and the loop
// continues with 2. wait() is called only when the socket's buffer is full, so the time-out bounds
// each such pause, not the whole call. A size of 0 succeeds without touching the socket.
torquill::Status TcpTransport::send(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(socket_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return system_failure("cannot write to the bridge", errno);
        }
        switch (wait(POLLOUT, timeout_)) {
            case Ready::yes: break;
            case Ready::timed_out: return torquill::Error("failed to write whole buffer", torquill::ErrorKind::port_failed);
            case Ready::interrupted: return interrupted();
            case Ready::failed: return system_failure("cannot wait for the bridge", errno);
        }
    }
    return {};
}

// Waits for the first byte, then hands over what has come.
torquill::Result<std::size_t> TcpTransport::receive(std::uint8_t* data, std::size_t size) {
    for (;;) {
        switch (wait(POLLIN, timeout_)) {
            case Ready::yes: break;
            case Ready::timed_out: return timed_out();
            case Ready::interrupted: return interrupted();
            case Ready::failed: return system_failure("cannot wait for the bridge", errno);
        }
        // Returns at most size bytes and possibly fewer than the caller hopes for, so a reply may
        // take several calls.
        const ssize_t got = ::recv(socket_, data, size, MSG_DONTWAIT);
        if (got > 0) {
            return static_cast<std::size_t>(got);
        }
        if (got == 0) {
            return torquill::Error("the bridge closed the connection", torquill::ErrorKind::port_failed);
        }
        // Readiness can be gone by the time recv() runs; these three codes lead back to wait()
        // with a fresh time-out instead of failing.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return system_failure("cannot read from the bridge", errno);
        }
    }
}

void TcpTransport::interrupt() noexcept {
    // A signal handler may run this between a failed system call and the code that reads its
    // errno, so the value is put back.
    const int saved = errno;
    const std::uint8_t one = 1;
    // The result can be ignored: the pipe doesn't block, and if it is full the write fails but the
    // pipe is already readable, which is all wait() needs.
    [[maybe_unused]] const ssize_t written = ::write(wake_write_, &one, 1);
    errno = saved;
}

void TcpTransport::clear_interrupt() noexcept {
    std::uint8_t drained[16];
    // Empties the pipe however many interrupts piled up, since a single leftover byte would end
    // the next wait. The read end is non-blocking, so read() on an empty pipe fails and stops the
    // loop.
    while (::read(wake_read_, drained, sizeof drained) > 0) {
    }
}
