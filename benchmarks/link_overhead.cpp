// The link's own cost per exchange, without I/O: write_command and
// read_command against an in-memory port that answers at once, with the
// exchange trace off and with an observer that formats each line. Built
// from the library's sources by bench.mk; built from another tree's sources,
// the same program gives that tree's figures (no observer there).
//
//     link_overhead [exchanges]   prints ns per exchange, median of rounds
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "crc16.h"

#if __has_include("exchange_trace.h")
#define LINK_HAS_TRACE 1
#endif

namespace {

using torquill::Status;

// Answers every request at once: an acknowledgement, or a reply of a zero
// count, status FF and its CRC.
class AnsweringPort final : public torquill::SerialPort {
public:
    explicit AnsweringPort(std::array<std::uint8_t, 2> reply_crc) : reply_crc_(reply_crc) {}

    Status discard_input() override { return {}; }
    Status send_all(std::span<const std::uint8_t> /*bytes*/) override { return {}; }
    // The acknowledgement, or the whole reply: asked for at once.
    Status receive_exact(std::span<std::uint8_t> bytes) override {
        if (bytes.size() == 1) {
            bytes[0] = 0xFF;
            return {};
        }
        if (bytes.size() != 7) {
            return torquill::Error("the in-memory port answers a 7-byte reply only", torquill::ErrorKind::port_failed);
        }
        const std::array<std::uint8_t, 7> reply = {0, 0, 0, 0, 0xFF, reply_crc_[0], reply_crc_[1]};
        std::copy(reply.begin(), reply.end(), bytes.begin());
        return {};
    }

private:
    std::array<std::uint8_t, 2> reply_crc_;
};

volatile std::size_t sink = 0;

template <class Exchange>
double ns_per_exchange(Exchange exchange, int count) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        exchange();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / count;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200000;
    constexpr int rounds = 15;
    constexpr std::array<std::uint32_t, 1> speed = {64};
    constexpr std::array<std::uint8_t, 2> sizes = {4, 1};
    // The reply 00 00 00 00 FF and its CRC, which continues that of the request 80 10.
    std::uint16_t crc = 0;
    for (const std::uint8_t byte : std::array<std::uint8_t, 7>{0x80, 0x10, 0, 0, 0, 0, 0xFF}) {
        crc = torquill::crc16_fold(crc, byte);
    }
    const std::array<std::uint8_t, 2> reply_crc = {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    if (!torquill::Connection(std::make_unique<AnsweringPort>(reply_crc), 3).read_command(0x80, 16, sizes).ok()) {
        std::fprintf(stderr, "link_overhead: the in-memory reply does not check\n");
        return 1;
    }

    struct Variant {
        const char* name;
        bool observed;
    };
    std::vector<Variant> variants = {{"off", false}};
#ifdef LINK_HAS_TRACE
    variants.push_back({"on (line formatted)", true});
#endif
    std::printf("%-22s%14s%14s\n", "trace", "write ns", "read ns");
    for (const Variant& variant : variants) {
        torquill::Connection connection(std::make_unique<AnsweringPort>(reply_crc), 3);
#ifdef LINK_HAS_TRACE
        if (variant.observed) {
            connection.recorder().set_observer(
                [](const torquill::ExchangeRecord& record) { sink = sink + torquill::trace_line(record).size(); });
        }
#endif
        std::vector<double> writes;
        std::vector<double> reads;
        for (int round = 0; round < rounds; ++round) {
            writes.push_back(ns_per_exchange([&] { sink = sink + connection.write_command(0x80, 0, speed).ok(); }, count));
            reads.push_back(ns_per_exchange([&] { sink = sink + connection.read_command(0x80, 16, sizes).ok(); }, count));
        }
        std::printf("%-22s%14.1f%14.1f\n", variant.name, median(writes), median(reads));
    }
    return 0;
}
