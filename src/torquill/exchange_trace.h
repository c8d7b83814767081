// The link's record keeping: counts every attempt's outcome per controller
// address and, only when an observer is set, makes the attempt's record for
// it. Off, an attempt costs one test of the observer beyond the counting.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "torquill/error.h"
#include "torquill/trace.h"

namespace torquill {

// What the link knows of an attempt once its outcome is known.
struct AttemptFacts {
    std::uint8_t address;
    std::uint8_t command;
    unsigned attempt;
    AttemptOutcome outcome;
    // A write's values, framed again for the record only when it is made.
    std::span<const std::uint32_t> values;
    bool write;
    // How far the request got: false when it failed before its last byte was handed over.
    bool request_sent;
    std::span<const std::uint8_t> received;
    const Error* failure;  // the attempt's error, or null
};

class LinkRecorder {
public:
    void set_observer(ExchangeObserver observer) { observer_ = std::move(observer); }
    void set_port_name(std::string name) { port_ = std::move(name); }

    void record(const AttemptFacts& facts) {
        if (tallies_.empty() || tallies_[current_].address != facts.address) [[unlikely]] {
            find_tally(facts.address);
        }
        Tally& tally = tallies_[current_];
        ++tally.attempts;
        tally.retries += facts.attempt > 1 ? 1 : 0;
        ++tally.outcomes[static_cast<std::size_t>(facts.outcome)];
        if (observer_) [[unlikely]] {
            notify(facts);
        }
    }

    // Per address, in the order the addresses were first used.
    [[nodiscard]] std::vector<LinkCounters> counters() const;

private:
    struct Tally {
        std::uint8_t address = 0;
        std::uint64_t attempts = 0;
        std::uint64_t retries = 0;
        std::array<std::uint64_t, 8> outcomes{};  // by AttemptOutcome
    };

    void find_tally(std::uint8_t address);
    void notify(const AttemptFacts& facts);

    ExchangeObserver observer_;
    std::string port_;
    std::optional<std::chrono::steady_clock::time_point> first_;
    std::vector<Tally> tallies_;
    std::size_t current_ = 0;  // the address of the last attempt: most attempts go where the last one went
};

// The outcome of a reply read that failed, from its error and how many
// bytes of the reply had come.
AttemptOutcome failed_read_outcome(const Error& failure, std::size_t bytes_received);

// Text as one field of a trace line (a port name, an error's text): every
// byte outside printable ASCII, a space, '%', a quote or a backslash as %XX,
// "-" for no text. Each byte comes back from %XX alone.
std::string escaped_field(const std::string& text);

// The request bytes of a write (address, command, values, CRC) or of a read
// (address, command), as the link puts them on the line.
std::vector<std::uint8_t> request_bytes(std::uint8_t address, std::uint8_t command,
                                        std::span<const std::uint32_t> values, bool write);

}  // namespace torquill
