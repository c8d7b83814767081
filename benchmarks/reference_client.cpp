// The reference: the least any client of this protocol can do for one
// exchange, with none of the module's rules (no deadline of its own, no
// wake-up beside the line, no counting). Per exchange it makes one tcflush,
// one write of the whole request and one read loop for the whole reply, on a
// blocking descriptor whose read returns what has come (VMIN 0, VTIME 10:
// at most 1 s per read). A read_encoder reply that arrives at once is one
// read.
//
//   reference_client PORT
//
// Then it times the exchanges standard input asks for (timed_exchanges.h).
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "timed_exchanges.h"
#include "torquill/crc16.h"

namespace {

using torquill::crc16_fold;

std::uint16_t crc_of(const std::uint8_t* bytes, std::size_t size) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) crc = crc16_fold(crc, bytes[i]);
    return crc;
}

// The request whole, then the reply whole.
bool exchange(int fd, const std::uint8_t* request, std::size_t request_size, std::uint8_t* reply,
              std::size_t reply_size) {
    if (tcflush(fd, TCIFLUSH) != 0 || ::write(fd, request, request_size) != static_cast<ssize_t>(request_size)) {
        return false;
    }
    for (std::size_t got = 0; got < reply_size;) {
        const ssize_t n = ::read(fd, reply + got, reply_size - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// set_speed(M1, 64): 80 00 40 and the CRC, acknowledged by FF.
bool set_speed(int fd) {
    std::uint8_t request[] = {0x80, 0x00, 64, 0, 0};
    const std::uint16_t crc = crc_of(request, 3);
    request[3] = static_cast<std::uint8_t>(crc >> 8);
    request[4] = static_cast<std::uint8_t>(crc);
    std::uint8_t acknowledgement = 0;
    return exchange(fd, request, sizeof request, &acknowledgement, 1) && acknowledgement == 0xFF;
}

// read_encoder(M1): 80 10, answered by a count, a status byte and a CRC over request and reply.
bool read_encoder(int fd, std::uint32_t& count) {
    const std::uint8_t request[] = {0x80, 0x10};
    std::uint8_t reply[7];
    if (!exchange(fd, request, sizeof request, reply, sizeof reply)) return false;
    std::uint16_t crc = crc_of(request, sizeof request);
    for (std::size_t i = 0; i < 5; ++i) crc = crc16_fold(crc, reply[i]);
    if (((reply[5] << 8) | reply[6]) != crc) return false;
    count = static_cast<std::uint32_t>(reply[0]) << 24 | static_cast<std::uint32_t>(reply[1]) << 16 |
            static_cast<std::uint32_t>(reply[2]) << 8 | reply[3];
    return true;
}

int open_blocking(const char* path) {
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios settings {};
    if (fd < 0 || tcgetattr(fd, &settings) != 0) return -1;
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 10;
    return tcsetattr(fd, TCSANOW, &settings) == 0 ? fd : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: reference_client PORT\n");
        return 2;
    }
    const int fd = open_blocking(argv[1]);
    if (fd < 0) {
        std::perror("reference_client: open");
        return 1;
    }
    return bench::serve_timed_exchanges([&] { return set_speed(fd); },
                                        [&](std::uint32_t& value) { return read_encoder(fd, value); });
}
