// A controller stand-in for benchmarks: owns a pseudo-terminal's master,
// prints the slave's path on one line, then answers every request as fast as
// it can: a write packet (found by its CRC) with 0xFF, a read request with a
// fixed well-formed reply (count 100, status 0, or the pair 100, 100).
//
//   responder            answer at once
//   responder --silent   read everything, answer nothing
//   responder --pause-us N
//                        answer one byte at a time, N microseconds before each
//
// It runs until it is killed, and dies with its parent.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <vector>

#include "torquill/crc16.h"

namespace {

using torquill::crc16_fold;

// Reply sizes of the read commands; an empty entry means a write command.
std::vector<std::uint8_t> reply_sizes(std::uint8_t command) {
    switch (command) {
        case 15: return {1};
        case 16: case 17: case 18: case 19: case 30: case 31: return {4, 1};
        case 108: case 111: case 114: return {4, 4};
        default: return {};
    }
}

// Value bytes of a fixed reply, then its CRC over address, command and values.
std::vector<std::uint8_t> read_reply(std::uint8_t address, std::uint8_t command) {
    std::vector<std::uint8_t> reply;
    for (const std::uint8_t size : reply_sizes(command)) {
        const std::uint32_t value = size == 1 && !reply.empty() ? 0 : 100;
        for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) {
            reply.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    std::uint16_t crc = crc16_fold(crc16_fold(0, address), command);
    for (const std::uint8_t byte : reply) {
        crc = crc16_fold(crc, byte);
    }
    reply.push_back(static_cast<std::uint8_t>(crc >> 8));
    reply.push_back(static_cast<std::uint8_t>(crc));
    return reply;
}

void write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            std::perror("responder: write");
            std::exit(1);
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

void pause_for(long microseconds) {
    struct timespec pause = {microseconds / 1000000, (microseconds % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause) == EINTR) {
    }
}

// Finds request packets in the byte stream. A write packet ends where the
// running CRC, folded over its own CRC bytes too, comes back to zero.
class RequestParser {
public:
    // Returns the reply for the request that `byte` completes, or nothing.
    const std::vector<std::uint8_t>* take(std::uint8_t byte) {
        crc_ = crc16_fold(crc_, byte);
        ++length_;
        if (length_ == 1) {
            address_ = byte;
            return nullptr;
        }
        if (length_ == 2) {
            if (!reply_sizes(byte).empty()) {
                restart();
                auto& reply = replies_[static_cast<std::uint16_t>(address_ << 8 | byte)];
                if (reply.empty()) reply = read_reply(address_, byte);
                return &reply;
            }
            return nullptr;
        }
        // At least the two CRC bytes follow the header.
        if (length_ >= 4 && crc_ == 0) {
            restart();
            return &acknowledgement_;
        }
        if (length_ > 2 + 4 * 4 + 2) restart();  // no known packet is longer: resynchronise
        return nullptr;
    }

private:
    void restart() {
        crc_ = 0;
        length_ = 0;
    }

    std::uint16_t crc_ = 0;
    std::size_t length_ = 0;
    std::uint8_t address_ = 0;
    std::vector<std::uint8_t> acknowledgement_{0xFF};
    std::unordered_map<std::uint16_t, std::vector<std::uint8_t>> replies_;  // by address and command
};

int open_master() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("responder: pseudo-terminal");
        std::exit(1);
    }
    return master;
}

}  // namespace

int main(int argc, char** argv) {
    bool silent = false;
    long pause_us = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--silent") == 0) {
            silent = true;
        } else if (std::strcmp(argv[i], "--pause-us") == 0 && i + 1 < argc) {
            pause_us = std::atol(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: responder [--silent | --pause-us N]\n");
            return 2;
        }
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);

    const int master = open_master();
    const char* path = ptsname(master);
    // Holding the slave open keeps the master readable while no client has it
    // open; raw mode so that nothing echoes before the client sets its own.
    const int slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios settings {};
    if (slave < 0 || tcgetattr(slave, &settings) != 0) {
        std::perror("responder: slave");
        return 1;
    }
    cfmakeraw(&settings);
    tcsetattr(slave, TCSANOW, &settings);
    std::printf("%s\n", path);
    std::fflush(stdout);

    RequestParser parser;
    std::array<std::uint8_t, 256> received{};
    for (;;) {
        const ssize_t got = ::read(master, received.data(), received.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            std::perror("responder: read");
            return 1;
        }
        if (silent) continue;
        for (ssize_t i = 0; i < got; ++i) {
            const std::vector<std::uint8_t>* reply = parser.take(received[static_cast<std::size_t>(i)]);
            if (reply == nullptr) continue;
            if (pause_us < 0) {
                write_all(master, reply->data(), reply->size());
                continue;
            }
            for (const std::uint8_t byte : *reply) {
                pause_for(pause_us);
                write_all(master, &byte, 1);
            }
        }
    }
}
