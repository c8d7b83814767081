// The floor: the least a client can do for one exchange under the module's
// framing rules, in plain C++. Per exchange it makes the module's system calls
// and no others: a set_speed is one tcflush, one write of the whole request
// (address, command, value, CRC) and a poll and read for the acknowledgement;
// a read_encoder is one tcflush, one write of address and command and a poll
// and read for the whole reply (count, status and CRC), repeated for the rest
// when it comes in pieces. benchmarks/reference_client.cpp is the least any
// client can do, without the module's rules.
//
//   floor_client PORT TIMEOUT_MS
//
// Then it times the exchanges standard input asks for (timed_exchanges.h).
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "timed_exchanges.h"
#include "torquill/crc16.h"

namespace {

using torquill::crc16_fold;

constexpr std::uint8_t address = 0x80;

class FloorClient {
public:
    FloorClient(int fd, int timeout_ms) : fd_(fd), timeout_ms_(timeout_ms) {}

    // set_speed(Motor.M1, 64): 80 00 40 73 9E, acknowledged by FF.
    bool set_speed() {
        if (tcflush(fd_, TCIFLUSH) != 0) return false;
        std::uint8_t request[] = {address, 0x00, 64, 0, 0};
        const std::uint16_t crc = crc_of(request, 3);
        request[3] = static_cast<std::uint8_t>(crc >> 8);
        request[4] = static_cast<std::uint8_t>(crc);
        if (!send(request, sizeof request)) return false;
        std::uint8_t acknowledgement = 0;
        return receive(&acknowledgement, 1) && acknowledgement == 0xFF;
    }

    // read_encoder(Motor.M1): 80 10, answered by a 4-byte count, a status
    // byte and a CRC that continues over the request.
    bool read_encoder(std::uint32_t& count) {
        if (tcflush(fd_, TCIFLUSH) != 0) return false;
        const std::uint8_t request[] = {address, 0x10};
        crc_ = crc_of(request, sizeof request);
        if (!send(request, sizeof request)) return false;
        std::uint8_t reply[7];
        if (!receive(reply, sizeof reply)) return false;
        for (std::size_t i = 0; i < 5; ++i) crc_ = crc16_fold(crc_, reply[i]);
        if (((reply[5] << 8) | reply[6]) != crc_) return false;
        const std::uint8_t* value = reply;
        count = static_cast<std::uint32_t>(value[0]) << 24 | static_cast<std::uint32_t>(value[1]) << 16 |
                static_cast<std::uint32_t>(value[2]) << 8 | value[3];
        return true;
    }

private:
    static std::uint16_t crc_of(const std::uint8_t* bytes, std::size_t size) {
        std::uint16_t crc = 0;
        for (std::size_t i = 0; i < size; ++i) crc = crc16_fold(crc, bytes[i]);
        return crc;
    }

    bool send(const std::uint8_t* bytes, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(fd_, bytes, size);
            if (written <= 0) return false;
            bytes += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    bool receive(std::uint8_t* bytes, std::size_t size) {
        while (size > 0) {
            struct pollfd request = {fd_, POLLIN, 0};
            if (::poll(&request, 1, timeout_ms_) <= 0) return false;
            const ssize_t got = ::read(fd_, bytes, size);
            if (got <= 0) return false;
            bytes += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    int fd_;
    int timeout_ms_;
    std::uint16_t crc_ = 0;
};

// Opened raw and non-blocking, as the module opens a port; none of it is timed.
int open_raw(const char* path) {
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct termios settings {};
    if (fd < 0 || tcgetattr(fd, &settings) != 0) return -1;
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &settings) == 0 ? fd : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: floor_client PORT TIMEOUT_MS\n");
        return 2;
    }
    const int fd = open_raw(argv[1]);
    if (fd < 0) {
        std::perror("floor_client: open");
        return 1;
    }
    FloorClient client(fd, std::atoi(argv[2]));

    return bench::serve_timed_exchanges([&] { return client.set_speed(); },
                                        [&](std::uint32_t& value) { return client.read_encoder(value); });
}
