// What went over the line: a record of every attempt of every exchange,
// handed to an observer the program sets on a Controller, and counters of
// the link's faults per controller address that a program reads at any time.
//
//     controller.set_exchange_observer([](const torquill::ExchangeRecord& record) {
//         std::clog << torquill::trace_line(record) << '\n';
//     });
//
// The library never prints: with no observer set (the default) no record is
// made at all. The counters are kept either way. docs/trace.md describes the
// line format and how to read it for the common faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "torquill/export.h"

namespace torquill {

// How one attempt ended.
enum class AttemptOutcome : std::uint8_t {
    acknowledged,           // a write answered with 0xFF
    value,                  // a read's reply came whole and its CRC matches
    wrong_acknowledgement,  // a write answered with another byte: an echo, noise, a refusal
    timed_out,              // not one byte came within the time-out
    cut_short,              // part of a reply came, then nothing for the time-out
    crc_mismatch,           // a read's reply came whole but its CRC does not match
    port_error,             // the port failed (a vanished device, a refused read or write)
    interrupted,            // the interruption check ended the wait
};

// The outcome's name in a trace line: "ack", "value", "wrong_ack",
// "timeout", "cut_short", "crc_mismatch", "port_error", "interrupted".
TORQUILL_API const char* to_string(AttemptOutcome outcome) noexcept;

// One attempt: one request on the line and what came back.
struct ExchangeRecord {
    // When the attempt ended, since the first attempt recorded for this
    // Controller (0 for that one): monotonic.
    std::chrono::nanoseconds time{0};
    std::string port;
    std::uint8_t address = 0;
    std::uint8_t command = 0;
    // A write waits for an acknowledgement and may be repeated; a read is made once.
    bool write = false;
    // 1 for the first attempt of an exchange, 2 for its first repeat, ...
    unsigned attempt = 1;
    AttemptOutcome outcome = AttemptOutcome::value;
    // The request as it went out (empty when the port failed before taking
    // all of it), and every byte that came back, those of a reply cut short
    // included.
    std::vector<std::uint8_t> sent;
    std::vector<std::uint8_t> received;
    // The failure's text for port_error and interrupted; empty otherwise.
    std::string error;
};

// Receives each record on the calling thread, inside the call that made the
// exchange, right after the attempt. It must not call the Controller; an
// exception it throws ends the call and reaches the caller.
using ExchangeObserver = std::function<void(const ExchangeRecord&)>;

// The record as one trace line, without a line end:
//   0.012345 port=/dev/ttyACM0 address=128 command=16 exchange=read attempt=1 outcome=value sent=8010 received=0000010002A60F
TORQUILL_API std::string trace_line(const ExchangeRecord& record);

// What one controller address's exchanges met since the port was opened.
struct LinkCounters {
    std::uint8_t address = 0;
    std::uint64_t attempts = 0;         // requests sent, repeats included
    std::uint64_t retries = 0;          // repeats of a write after a failed attempt
    std::uint64_t timeouts = 0;         // attempts that got no byte back
    std::uint64_t crc_mismatches = 0;   // whole replies whose CRC did not match
    std::uint64_t cut_short = 0;        // replies that stopped part-way
    std::uint64_t wrong_acknowledgements = 0;
    std::uint64_t port_errors = 0;      // the port failed
    // Waits ended by the interruption check (Ctrl-C): the program's choice,
    // not a fault of the line, so counted here and in attempts alone.
    std::uint64_t interrupted = 0;
};

// The counters as one line, without a line end:
//   counters port=/dev/ttyACM0 address=128 attempts=412 retries=3 timeouts=2 crc_mismatches=1 cut_short=0 wrong_acks=1 port_errors=0 interrupted=0
TORQUILL_API std::string counters_line(const std::string& port, const LinkCounters& counters);

}  // namespace torquill
