#include "connection.h"

#include <utility>

#include "crc16.h"
#include "internal_fault.h"

namespace torquill {

std::span<const std::uint8_t> encode_value(std::uint32_t value, std::array<std::uint8_t, 4>& scratch) {
    scratch = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
               static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    // There is no three-byte width: 0xFF takes one byte, 0x1234 two (12 34), and 0x10000 goes out
    // as 00 01 00 00.
    const std::size_t width = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : 4;
    // The result points into the caller's scratch, so it lasts only as long as that array and
    // until the next call that reuses it.
    return std::span<const std::uint8_t>(scratch).last(width);
}

namespace {

// One request as it goes on the wire: address, command, the values in the
// widths their magnitudes give, then (for a write) the CRC, high byte first.
// The address, command and value bytes are folded into `crc` as they are put in.
class RequestPacket {
public:
    static constexpr std::size_t max_values = 8;

    // Holds the connection's CRC by reference, so building a packet changes the connection's state
    // at once, even if the packet is never sent. The caller must have reset the CRC first.
    RequestPacket(std::uint8_t address, std::uint8_t command, std::uint16_t& crc) : crc_(crc) {
        put(address);
        put(command);
    }

    void put_value(std::uint32_t value) {
        std::array<std::uint8_t, 4> scratch{};
        for (const std::uint8_t byte : encode_value(value, scratch)) {
            put(byte);
        }
    }

    // The CRC's bytes, which are not folded.
    void close() {
        bytes_[size_++] = static_cast<std::uint8_t>(crc_ >> 8);
        bytes_[size_++] = static_cast<std::uint8_t>(crc_);
    }

    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }

private:
    void put(std::uint8_t byte) {
        crc_ = crc16_fold(crc_, byte);
        bytes_[size_++] = byte;
    }

    // Room for the largest write: 2 header bytes, 8 values of 4 bytes and 2 CRC bytes, 36 in all.
    // Nothing here checks the bound; write_command refuses longer value lists before a packet is
    // built.
    std::array<std::uint8_t, 2 + 4 * max_values + 2> bytes_{};
    std::size_t size_ = 0;
    std::uint16_t& crc_;
};

}  // namespace

Connection::Connection(std::unique_ptr<SerialPort> port, std::uint8_t retries, LineTiming timing)
    : interruptible_(port.get()), retries_(retries), timing_(timing) {
    port_ = std::make_unique<GuardedPort>(std::move(port));
}

// If discarding fails, the CRC keeps its old value and the caller must give up the exchange.
Status Connection::start_packet() {
    Status cleared = port_->with_lock([](auto& port) { return port->discard_input(); });
    if (cleared.ok()) {
        crc_ = 0;
    }
    return cleared;
}

Status Connection::send(std::span<const std::uint8_t> bytes) {
    Status sent = port_->with_lock([this, bytes](auto& port) {
        Status status = port->send_all(bytes);
        last_request_at_ = port->handed_over();
        return status;
    });
    // A failed write may have put part of the request on the line, too.
    request_out_ = true;
    last_request_size_ = bytes.size();
    return sent;
}

Status Connection::let_late_reply_pass() {
    request_out_ = false;
    if (!late_reply_possible_) {
        return {};
    }
    Status waited = port_->with_lock([this](auto& port) { return port->discard_until(late_reply_until_); });
    if (waited.ok()) {
        late_reply_possible_ = false;
    }
    return waited;
}

void Connection::settle(bool answered, std::size_t reply_size) {
    if (answered || !request_out_ || timing_.baud_rate == 0) {
        if (answered) {
            late_reply_possible_ = false;
        }
        return;
    }
    // The controller may begin its reply up to twice the time-out after the
    // request can have reached it; the reply then takes its own wire time.
    const std::uint64_t wire_us = ((last_request_size_ + reply_size) * 10U * 1'000'000U + timing_.baud_rate - 1) /
                                  timing_.baud_rate;
    const auto window = 2 * std::chrono::milliseconds(timing_.timeout_ms) +
                        std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(wire_us));
    late_reply_until_ = Deadline(last_request_at_ + window);
    late_reply_possible_ = true;
}

Status Connection::send_header(std::uint8_t address, std::uint8_t command) {
    const RequestPacket header(address, command, crc_);
    return send(header.bytes());
}

// Names the configured limit, not a count of attempts made: with 3 retries the text is "timeout
// after 3", also when the last answer was a wrong byte, and with 0 it is returned without any
// attempt.
Error Connection::attempts_exhausted() const {
    return Error("timeout after " + std::to_string(retries_), Error::Kind::timed_out);
}

// Rebuilds the packet for each attempt: start_packet zeroes the CRC, so a repeated request carries
// the same bytes as the first.
Status Connection::send_write_request(std::uint8_t address, std::uint8_t command,
                                      std::span<const std::uint32_t> values) {
    if (Status started = start_packet(); !started.ok()) {
        return started;
    }
    RequestPacket packet(address, command, crc_);
    for (const std::uint32_t value : values) {
        packet.put_value(value);
    }
    packet.close();
    return send(packet.bytes());
}

Status Connection::write_command(std::uint8_t address, std::uint8_t command,
                                 std::span<const std::uint32_t> values) {
    if (values.size() > RequestPacket::max_values) {
        throw InternalFault("a write carried more values than a request can hold");
    }
    if (retries_ == 0) {
        return attempts_exhausted();
    }
    if (Status waited = let_late_reply_pass(); !waited.ok()) {
        return waited;
    }
    for (unsigned attempt = 1; attempt <= retries_; ++attempt) {
        Status status = send_write_request(address, command, values);
        const bool request_sent = status.ok();
        std::uint8_t acknowledgement = 0;
        std::size_t received = 0;
        AttemptOutcome outcome = AttemptOutcome::port_error;
        if (request_sent) {
            status = receive({&acknowledgement, 1}, received);
            if (status.ok()) {
                outcome = acknowledgement == 0xFF ? AttemptOutcome::acknowledged
                                                  : AttemptOutcome::wrong_acknowledgement;
            } else {
                outcome = failed_read_outcome(status.error(), received);
            }
        } else if (status.error().interrupted()) {
            outcome = AttemptOutcome::interrupted;
        }
        recorder_.record({address, command, attempt, outcome, values, true, request_sent,
                          {&acknowledgement, received}, status.ok() ? nullptr : &status.error()});
        if (outcome == AttemptOutcome::acknowledged) {
            // After a repeat the acknowledgement may be an earlier copy's
            // (it is this write's all the same), and the repeat's own may
            // still come.
            settle(attempt == 1, 1);
            return {};
        }
        // Only silence and a wrong byte are worth another attempt.
        if (!status.ok() && outcome != AttemptOutcome::timed_out) {
            settle(false, 1);
            return status;
        }
    }
    settle(false, 1);
    return attempts_exhausted();
}

// Takes the count from the port's running total, read under the same lock as the read itself, so a
// failed read still reports its partial bytes: a total going from 100 to 103 gives 3.
Status Connection::receive(std::span<std::uint8_t> bytes, std::size_t& received) {
    return port_->with_lock([&](auto& port) {
        const std::uint64_t before = port->bytes_received();
        Status status = port->receive_exact(bytes);
        received = static_cast<std::size_t>(port->bytes_received() - before);
        return status;
    });
}

namespace {

// Silence after some bytes of a reply is a damaged reply, not a silent
// controller; the text stays the port's.
Error cut_short_if_begun(Error error, bool begun) {
    if (begun && error.timed_out()) {
        return Error(error.message(), Error::Kind::damaged_reply, error.system_code());
    }
    return error;
}

}  // namespace

Status Connection::read_bytes(std::span<std::uint8_t> bytes) {
    std::size_t received = 0;
    return read_bytes(bytes, received);
}

// An empty request succeeds without touching the port. The CRC is folded only once all the bytes
// have arrived.
Status Connection::read_bytes(std::span<std::uint8_t> bytes, std::size_t& received) {
    received = 0;
    if (bytes.empty()) {
        return {};
    }
    Status status = receive(bytes, received);
    if (status.ok()) {
        for (const std::uint8_t byte : bytes) {
            crc_ = crc16_fold(crc_, byte);
        }
    }
    return status;
}

Result<ReplyWords> Connection::read_command(std::uint8_t address, std::uint8_t command,
                                            std::span<const std::uint8_t> sizes) {
    if (sizes.size() > ReplyWords::capacity) {
        throw InternalFault("a read asked for more values than a reply can hold");
    }
    if (retries_ == 0) {
        return attempts_exhausted();
    }
    if (Status waited = let_late_reply_pass(); !waited.ok()) {
        return std::move(waited.error());
    }
    ReplyBuffer reply;
    bool request_sent = false;
    AttemptOutcome outcome = AttemptOutcome::port_error;
    Result<ReplyWords> words = read_attempt(address, command, sizes, reply, request_sent, outcome);
    std::size_t reply_size = 2;
    for (const std::uint8_t size : sizes) {
        reply_size += size;
    }
    settle(words.ok(), reply_size);
    recorder_.record({address, command, 1, outcome, {}, false, request_sent,
                      std::span<const std::uint8_t>(reply.bytes.data(), reply.size),
                      words.ok() ? nullptr : &words.error()});
    return words;
}

Result<ReplyWords> Connection::read_attempt(std::uint8_t address, std::uint8_t command,
                                            std::span<const std::uint8_t> sizes, ReplyBuffer& reply,
                                            bool& request_sent, AttemptOutcome& outcome) {
    if (Status started = start_packet(); !started.ok()) {
        return std::move(started.error());
    }
    if (Status sent = send_header(address, command); !sent.ok()) {
        if (sent.error().interrupted()) {
            outcome = AttemptOutcome::interrupted;
        }
        return std::move(sent.error());
    }
    request_sent = true;
    // The whole reply is asked of the port at once (values and CRC: one
    // wait and one read when it comes together), up to the first size the
    // link cannot decode when there is one: those bytes are read, the CRC
    // is not.
    std::size_t wanted = 0;
    bool decodable = true;
    for (const std::uint8_t size : sizes) {
        wanted += size;
        if (size != 1 && size != 2 && size != 4) {
            decodable = false;
            break;
        }
    }
    const std::size_t crc_at = wanted;
    if (decodable) {
        wanted += 2;
    }
    std::size_t received = 0;
    Status read = receive(std::span<std::uint8_t>(reply.bytes).first(wanted), received);
    reply.size = received;
    if (!read.ok()) {
        outcome = failed_read_outcome(read.error(), reply.size);
        return cut_short_if_begun(std::move(read.error()), reply.size > 0);
    }
    ReplyWords words;
    std::size_t at = 0;
    for (const std::uint8_t size : sizes) {
        if (size != 1 && size != 2 && size != 4) {
            outcome = AttemptOutcome::crc_mismatch;  // a reply the link cannot check
            return Error("invalid value: " + std::to_string(size) + " needs to be 1, 2 or 4",
                         Error::Kind::damaged_reply);
        }
        std::uint32_t word = 0;
        for (const std::size_t end = at + size; at < end; ++at) {
            crc_ = crc16_fold(crc_, reply.bytes[at]);
            word = (word << 8) | reply.bytes[at];
        }
        words.push_back(word);
    }
    const std::uint16_t expected = crc_;
    crc_ = crc16_fold(crc16_fold(crc_, reply.bytes[crc_at]), reply.bytes[crc_at + 1]);
    if (((reply.bytes[crc_at] << 8) | reply.bytes[crc_at + 1]) != expected) {
        outcome = AttemptOutcome::crc_mismatch;
        return Error("crc mismatch during reading", Error::Kind::damaged_reply);
    }
    outcome = AttemptOutcome::value;
    return words;
}

namespace {

std::string opening_failure_message(const std::string& port_name, std::uint32_t baud_rate, Duration timeout,
                                    std::uint8_t retries) {
    // The wording, "while while" and "timout" included, is part of the interface:
    // callers match on it.
    return "error while while creating a new serialport using following values:\nport_name: " + port_name +
           "\nbaud_rate: " + std::to_string(baud_rate) + "\ntimout: " + format_duration(timeout) +
           "\nretries: " + std::to_string(retries);
}

}  // namespace

Result<Connection> open_connection(const std::string& port_name, std::uint32_t baud_rate, Duration timeout,
                                   std::uint8_t retries) {
    // Refused before the device is opened: a serial driver takes a rate of 0
    // as the order to hang the line up (DTR dropped), yet reports success.
    if (baud_rate == 0) {
        return Error("a baud rate of 0 hangs the line up: the rate must be above 0", ErrorKind::port_failed)
            .context(opening_failure_message(port_name, baud_rate, timeout, retries));
    }
    auto port = open_port(port_name, baud_rate, port_timeout_milliseconds(timeout));
    if (!port.ok()) {
        return std::move(port.error()).context(opening_failure_message(port_name, baud_rate, timeout, retries));
    }
    Connection connection(std::move(port.value()), retries, {port_timeout_milliseconds(timeout), baud_rate});
    connection.recorder().set_port_name(port_name);
    return connection;
}

}  // namespace torquill
