// The serial-port facility: the few operations the controller link needs of
// the operating system. The rules a port keeps (device_port.h) are written
// once over a few primitives that each platform gives (serial_device.h,
// serial_port_posix.cpp, serial_port_windows.cpp); `open_port` picks them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "deadline.h"
#include "torquill/result.h"

namespace torquill {

// An open, configured serial device. Failures carry the system's text; a read
// that saw no byte within the port's time-out fails with "Operation timed out"
// and `Error::timed_out()`.
class SerialPort {
public:
    SerialPort() = default;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    // Closes the device.
    virtual ~SerialPort() = default;

    // Drops every byte received and not yet read.
    virtual Status discard_input() = 0;
    // Hands all of `bytes` to the device, repeating the write for the rest;
    // a write that takes no byte within the time-out fails with
    // "failed to write whole buffer".
    virtual Status send_all(std::span<const std::uint8_t> bytes) = 0;
    // Fills all of `bytes`. Each pause longer than the time-out ends the read
    // with "Operation timed out"; what was read before it stays at the front
    // of `bytes`, and bytes_received() tells how much that was.
    virtual Status receive_exact(std::span<std::uint8_t> bytes) = 0;

    // Waits until `deadline`, dropping whatever arrives meanwhile: a reply
    // still on its way to an earlier request is never read as a later
    // one's. The wait ends early only when interrupted. This one reads a
    // byte at a time and may pass the deadline by one time-out.
    virtual Status discard_until(const Deadline& deadline) {
        while (!deadline.passed()) {
            std::uint8_t dropped = 0;
            Status got = receive_exact({&dropped, 1});
            if (!got.ok() && !got.error().timed_out()) {
                return got;
            }
        }
        return {};
    }

    // From any thread: the wait in progress, and every later one until
    // clear_interrupt(), ends at once with ErrorKind::interrupted.
    virtual void interrupt() noexcept {}
    virtual void clear_interrupt() noexcept {}

    // Every byte receive_exact has handed over since opening, those of failed
    // reads included: the trace tells a reply cut short from silence by it.
    [[nodiscard]] std::uint64_t bytes_received() const { return bytes_received_; }
    // When the last send_all handed its bytes over (or gave up): the link
    // counts a late reply's window from it. The ports read the clock there
    // for the reply's own deadline anyway.
    [[nodiscard]] LinkTime handed_over() const { return handed_over_; }

protected:
    void count_received(std::size_t count) { bytes_received_ += count; }
    void note_handed_over(LinkTime when) { handed_over_ = when; }

private:
    std::uint64_t bytes_received_ = 0;
    LinkTime handed_over_{};
};

// Opens `name` exclusively for reading and writing at `baud_rate`, 8 data
// bits, no parity, one stop bit, no flow control, DTR on and RTS off, with
// read and write time-outs of `timeout_ms` milliseconds. On failure nothing
// stays open and the error carries the system's message.
Result<std::unique_ptr<SerialPort>> open_port(const std::string& name, std::uint32_t baud_rate,
                                              std::uint32_t timeout_ms);

}  // namespace torquill
