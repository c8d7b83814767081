// What each platform gives the serial port: a few primitives on one open
// device, with no rule of the link in them. The rules (how long a reply is
// awaited, silence against a reply cut short, an unfinished write) are
// written once above them, in DevicePort (device_port.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "torquill/result.h"

namespace torquill {

class SerialDevice {
public:
    enum class Wait {
        ready,        // input is there (or the line hung up: the read then tells)
        timed_out,    // nothing yet; the time may also have been cut short
        cancelled,    // interrupt() was called
        interrupted,  // the program's interruption check asked the wait to end
    };

    SerialDevice() = default;
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;
    // Closes the device.
    virtual ~SerialDevice() = default;

    // Waits at most `milliseconds` for input. Returning sooner is allowed:
    // the caller waits again for what is left of its deadline.
    virtual Result<Wait> wait_for_input(std::uint32_t milliseconds) = 0;
    // Moves what has arrived into `bytes`, up to its size, without waiting;
    // 0 when nothing has.
    virtual Result<std::size_t> read_available(std::span<std::uint8_t> bytes) = 0;
    // Hands `bytes` to the driver, waiting at most `milliseconds` for it to
    // take any; returns how many it took (0: none in that time).
    virtual Result<std::size_t> write(std::span<const std::uint8_t> bytes, std::uint32_t milliseconds) = 0;
    // Whether bytes handed over earlier have still not left the port.
    virtual bool output_queued() = 0;
    // Drops every byte received and not yet read.
    virtual Status discard_input() = 0;

    // From any thread: every wait ends with Wait::cancelled (a write with an
    // `interrupted` error) until clear_interrupt().
    virtual void interrupt() noexcept = 0;
    virtual void clear_interrupt() noexcept = 0;
};

}  // namespace torquill
