/*
 * Turns each attempt at an exchange into a record for an observer, and records and counters into
 * single lines of text. The recorder keeps one tally per device address, from which the counters
 * are copied out, and builds its records from the facts of an attempt, recreating the request's
 * bytes from its address, command and values. The formatting functions hold no state and write
 * space-separated key=value fields, in which "-" marks an empty one.
 */
#include "exchange_trace.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "connection.h"
#include "crc16.h"

namespace torquill {

// These words become the outcome field of a trace line, so they must stay free of spaces, and
// changing one changes the format.
const char* to_string(AttemptOutcome outcome) noexcept {
    switch (outcome) {
        case AttemptOutcome::acknowledged: return "ack";
        case AttemptOutcome::value: return "value";
        case AttemptOutcome::wrong_acknowledgement: return "wrong_ack";
        case AttemptOutcome::timed_out: return "timeout";
        case AttemptOutcome::cut_short: return "cut_short";
        case AttemptOutcome::crc_mismatch: return "crc_mismatch";
        case AttemptOutcome::port_error: return "port_error";
        case AttemptOutcome::interrupted: return "interrupted";
    }
    return "unknown";
}

AttemptOutcome failed_read_outcome(const Error& failure, std::size_t bytes_received) {
    // Checked first, so that an interrupted read is reported as such even when some bytes had
    // arrived.
    if (failure.interrupted()) {
        return AttemptOutcome::interrupted;
    }
    // A reply that stopped after some of its bytes comes back damaged, with
    // the time-out's text: either way, the bytes received tell which it was.
    if (failure.timed_out() || failure.kind() == ErrorKind::damaged_reply) {
        return bytes_received == 0 ? AttemptOutcome::timed_out : AttemptOutcome::cut_short;
    }
    return AttemptOutcome::port_error;
}

std::vector<std::uint8_t> request_bytes(std::uint8_t address, std::uint8_t command,
                                        std::span<const std::uint32_t> values, bool write) {
    std::vector<std::uint8_t> bytes = {address, command};
    // A read request is the address and command alone; values and CRC are added only for a write.
    if (!write) {
        return bytes;
    }
    for (const std::uint32_t value : values) {
        std::array<std::uint8_t, 4> scratch{};
        const auto encoded = encode_value(value, scratch);
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
    // The CRC covers the address and command too, since they already stand in front of the values.
    // Address 0 and command 1 with no values give 0x1021, appended as 0x10, 0x21. With the high
    // byte first, folding the CRC's own two bytes in as well would bring the result to 0.
    std::uint16_t crc = 0;
    for (const std::uint8_t byte : bytes) {
        crc = crc16_fold(crc, byte);
    }
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    bytes.push_back(static_cast<std::uint8_t>(crc));
    return bytes;
}

// Makes current_ the index of this address's tally, adding a zeroed one the first time the address
// is seen. An index stays valid when push_back reallocates the vector, where a pointer or iterator
// would not. Tallies are never reordered here, so counters() lists addresses in the order they
// first appeared.
void LinkRecorder::find_tally(std::uint8_t address) {
    const auto found = std::find_if(tallies_.begin(), tallies_.end(),
                                    [&](const Tally& tally) { return tally.address == address; });
    if (found != tallies_.end()) {
        current_ = static_cast<std::size_t>(found - tallies_.begin());
        return;
    }
    Tally fresh;
    fresh.address = address;
    tallies_.push_back(fresh);
    current_ = tallies_.size() - 1;
}

std::vector<LinkCounters> LinkRecorder::counters() const {
    std::vector<LinkCounters> all;
    for (const Tally& tally : tallies_) {
        // The enumerator's value is the index into the tally's outcomes, so every AttemptOutcome
        // must lie within that array. Successful outcomes (acknowledged, value) are not copied out
        // by name.
        const auto outcomes = [&](AttemptOutcome outcome) { return tally.outcomes[static_cast<std::size_t>(outcome)]; };
        LinkCounters counters;
        counters.address = tally.address;
        counters.attempts = tally.attempts;
        counters.retries = tally.retries;
        counters.timeouts = outcomes(AttemptOutcome::timed_out);
        counters.crc_mismatches = outcomes(AttemptOutcome::crc_mismatch);
        counters.cut_short = outcomes(AttemptOutcome::cut_short);
        counters.wrong_acknowledgements = outcomes(AttemptOutcome::wrong_acknowledgement);
        counters.port_errors = outcomes(AttemptOutcome::port_error);
        counters.interrupted = outcomes(AttemptOutcome::interrupted);
        all.push_back(counters);
    }
    return all;
}

void LinkRecorder::notify(const AttemptFacts& facts) {
    const auto now = std::chrono::steady_clock::now();
    // Times count from the first notification, whose record therefore has time 0. This reads the
    // steady clock directly, so a clock swapped in through link_clock() does not affect it.
    if (!first_) {
        first_ = now;
    }
    ExchangeRecord record;
    record.time = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *first_);
    record.port = port_;
    record.address = facts.address;
    record.command = facts.command;
    record.write = facts.write;
    record.attempt = facts.attempt;
    record.outcome = facts.outcome;
    // When no request went out, sent stays empty and the trace line shows "-".
    if (facts.request_sent) {
        record.sent = request_bytes(facts.address, facts.command, facts.values, facts.write);
    }
    record.received.assign(facts.received.begin(), facts.received.end());
    // Only these two outcomes carry the failure's text; for the others the outcome itself says
    // what happened.
    if (facts.failure != nullptr &&
        (facts.outcome == AttemptOutcome::port_error || facts.outcome == AttemptOutcome::interrupted)) {
        record.error = facts.failure->message();
    }
    // The record is a local of this call and is gone once notify returns.
    observer_(record);
}

namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        return "-";
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    // Two digits per byte, high half first, with no separator: 0x0A, 0xFF becomes "0AFF".
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

}  // namespace

// Text as one field of a line: a byte outside printable ASCII, a space, '%',
// a quote or a backslash is written %XX, so that fields split on spaces, no
// reader needs shell-like quoting, and no control byte reaches a terminal.
// "-" stands for no text, so a text that is "-" itself is escaped.
std::string escaped_field(const std::string& text) {
    if (text.empty()) {
        return "-";
    }
    if (text == "-") {
        return "%2D";
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string field;
    field.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte above 0x7F would be negative and the shift below would
        // index before the digits. As unsigned, the UTF-8 bytes of "é" become "%C3%A9", and "a b"
        // becomes "a%20b".
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '%' || c == '"' || c == '\'' || c == '\\') {
            field += '%';
            field += digits[byte >> 4];
            field += digits[byte & 0x0F];
        } else {
            field += c;
        }
    }
    return field;
}

std::string trace_line(const ExchangeRecord& record) {
    // Seconds with six decimals, anything below a microsecond dropped: 1,000,050,900 ns is
    // 1,000,050 microseconds and prints as "1.000050". The zero padding in %06lld keeps that from
    // reading "1.50". Even the largest 64-bit nanosecond count fits the 32-character buffer.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(record.time).count();
    std::array<char, 32> time{};
    std::snprintf(time.data(), time.size(), "%lld.%06lld", static_cast<long long>(micros / 1000000),
                  static_cast<long long>(micros % 1000000));
    std::string line = time.data();
    line += " port=" + escaped_field(record.port);
    // Address and command are decimal while sent and received are hexadecimal, so address=128 goes
    // with a sent field starting "80".
    line += " address=" + std::to_string(record.address);
    line += " command=" + std::to_string(record.command);
    line += record.write ? " exchange=write" : " exchange=read";
    line += " attempt=" + std::to_string(record.attempt);
    line += " outcome=";
    line += to_string(record.outcome);
    line += " sent=" + hex(record.sent);
    line += " received=" + hex(record.received);
    // The one optional field: it is left out rather than written as "-", and comes last so that
    // the fields before it keep their places.
    if (!record.error.empty()) {
        line += " error=" + escaped_field(record.error);
    }
    return line;
}

// The leading word "counters" tells this line from a trace line, which starts with a time. The
// port is escaped the same way in both, so lines of one port can be matched by that field.
std::string counters_line(const std::string& port, const LinkCounters& counters) {
    return "counters port=" + escaped_field(port) + " address=" + std::to_string(counters.address) +
           " attempts=" + std::to_string(counters.attempts) + " retries=" + std::to_string(counters.retries) +
           " timeouts=" + std::to_string(counters.timeouts) +
           " crc_mismatches=" + std::to_string(counters.crc_mismatches) +
           " cut_short=" + std::to_string(counters.cut_short) +
           " wrong_acks=" + std::to_string(counters.wrong_acknowledgements) +
           " port_errors=" + std::to_string(counters.port_errors) +
           " interrupted=" + std::to_string(counters.interrupted);
}

}  // namespace torquill
