// The link to the controller: one open serial port, the running CRC of the
// packet in progress and the number of attempts a write may make.
//
// Every exchange starts by discarding unread input. That alone cannot keep a
// reply that is still on its way out of the next exchange: after an exchange
// that ended without its own answer (silence, a damaged or wrong reply, a
// cancel, a port error, or a write acknowledged only after a repeat), the
// next request waits until twice the time-out and the wire time have passed
// since the last request went out, and what arrives until then is dropped.
// An exchange that got its answer at once costs the next one nothing. A request is framed whole (address, command, values,
// CRC) in a buffer on the stack and handed to the port in one write: on a USB
// adapter each write is a transfer of its own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "duration.h"
#include "exchange_trace.h"
#include "poisoning_mutex.h"
#include "torquill/result.h"
#include "serial_port.h"

namespace torquill {

// The values of one reply, each zero-extended to 32 bits.
class ReplyWords {
public:
    static constexpr std::size_t capacity = 8;

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::uint32_t operator[](std::size_t index) const { return words_.at(index); }
    void push_back(std::uint32_t word) { words_.at(size_++) = word; }

private:
    std::array<std::uint32_t, capacity> words_{};
    std::size_t size_ = 0;
};

// What the link needs to know of the line to tell how long a reply to a
// request may still come: the port's time-out and its rate. A rate of 0
// (ports made by tests) keeps no such wait.
struct LineTiming {
    std::uint32_t timeout_ms = 0;
    std::uint32_t baud_rate = 0;
};

class Connection {
public:
    Connection(std::unique_ptr<SerialPort> port, std::uint8_t retries, LineTiming timing = {});

    // Discards unread input, then restarts the CRC.
    Status start_packet();
    // Sends the address and the command in one write, folding both into the CRC.
    Status send_header(std::uint8_t address, std::uint8_t command);

    // Sends a command that changes the controller and waits for its
    // acknowledgement 0xFF, sending the whole packet again after silence or
    // any other byte, `retries` attempts in all; then "timeout after N".
    // Only the acknowledgement read is repeated: any other failure ends the
    // exchange at once.
    Status write_command(std::uint8_t address, std::uint8_t command, std::span<const std::uint32_t> values);

    // Asks for values of the given byte sizes (1, 2 or 4 each) and checks the
    // reply's CRC, which continues the CRC of the request. One attempt only.
    // The whole reply is asked of the port in one receive_exact: on a line
    // where it comes together that is one wait and one read.
    Result<ReplyWords> read_command(std::uint8_t address, std::uint8_t command,
                                    std::span<const std::uint8_t> sizes);

    // Fills `bytes` from the port and folds them into the CRC; on failure the
    // CRC is unchanged. `received` tells how many bytes came, a failed
    // read's included.
    Status read_bytes(std::span<std::uint8_t> bytes);
    Status read_bytes(std::span<std::uint8_t> bytes, std::size_t& received);

    // From any thread, without the port's lock (a call may hold it): see
    // SerialPort::interrupt.
    void interrupt() noexcept { interruptible_->interrupt(); }
    void clear_interrupt() noexcept { interruptible_->clear_interrupt(); }

    [[nodiscard]] std::uint16_t crc() const { return crc_; }
    [[nodiscard]] std::uint8_t retries() const { return retries_; }

    // Counts each attempt's outcome and hands its record to the observer, if any.
    [[nodiscard]] LinkRecorder& recorder() { return recorder_; }
    [[nodiscard]] const LinkRecorder& recorder() const { return recorder_; }

private:
    using GuardedPort = PoisoningMutex<std::unique_ptr<SerialPort>>;

    // A whole reply as it came: the values and the CRC.
    struct ReplyBuffer {
        std::array<std::uint8_t, ReplyWords::capacity * 255 + 2> bytes;  // only the first `size` are set
        std::size_t size = 0;
    };

    // start_packet, then the whole request; the first failure ends it.
    Status send_write_request(std::uint8_t address, std::uint8_t command, std::span<const std::uint32_t> values);
    // One read exchange: the words, and in `outcome` how it ended.
    Result<ReplyWords> read_attempt(std::uint8_t address, std::uint8_t command, std::span<const std::uint8_t> sizes,
                                    ReplyBuffer& reply, bool& request_sent, AttemptOutcome& outcome);
    Status receive(std::span<std::uint8_t> bytes, std::size_t& received);

    Status send(std::span<const std::uint8_t> bytes);
    [[nodiscard]] Error attempts_exhausted() const;

    // Before an exchange's first request: waits out a reply that may still
    // come to an earlier exchange's, dropping what arrives.
    Status let_late_reply_pass();
    // After an exchange: `answered` when it got its own answer to its only
    // request, so that no later reply can come; otherwise a reply of
    // `reply_size` bytes may still come to the last request sent.
    void settle(bool answered, std::size_t reply_size);

    std::unique_ptr<GuardedPort> port_;  // the lock cannot move; the Connection can
    SerialPort* interruptible_;          // the port inside port_, for interrupt() alone
    std::uint16_t crc_ = 0;
    std::uint8_t retries_;
    LineTiming timing_;
    bool request_out_ = false;        // this exchange has handed a request over (or tried to)
    std::size_t last_request_size_ = 0;
    LinkTime last_request_at_{};
    bool late_reply_possible_ = false;  // until late_reply_until_
    Deadline late_reply_until_;
    LinkRecorder recorder_;
};

// Opens `port_name` with the controller's line settings and read and write
// time-outs of `timeout`. On failure the error's message lists the values
// used and its cause is the port's failure.
Result<Connection> open_connection(const std::string& port_name, std::uint32_t baud_rate, Duration timeout,
                                   std::uint8_t retries);

// The fewest of 1, 2 or 4 bytes that hold `value`, big-endian, written into
// `scratch`.
std::span<const std::uint8_t> encode_value(std::uint32_t value, std::array<std::uint8_t, 4>& scratch);

}  // namespace torquill
