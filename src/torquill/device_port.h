// The serial port's rules, the same on every platform, over the primitives of
// one device (serial_device.h):
// - a request's reply is awaited until the time-out has passed after the
//   request's last byte can have left the port (its wire time at the line's
//   rate); each later pause gets the time-out of its own;
// - silence after some bytes is a reply cut short, not a silent line;
// - a reply's wait that brought nothing while the request is still queued in
//   the driver is an unfinished write (the device takes nothing), not silence;
// - a read returns as soon as the bytes asked for are in, however they came;
// - after interrupt() no write starts: the flag is the last thing a write
//   looks at before it hands bytes to the driver, and every wait watches the
//   device's own wake-up beside the line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "deadline.h"
#include "serial_device.h"
#include "serial_port.h"

namespace torquill {

class DevicePort final : public SerialPort {
public:
    DevicePort(std::unique_ptr<SerialDevice> device, std::uint32_t baud_rate, std::uint32_t timeout_ms);

    Status discard_input() override;
    Status send_all(std::span<const std::uint8_t> bytes) override;
    Status receive_exact(std::span<std::uint8_t> bytes) override;
    // What has come, at least one byte and at most bytes.size(), waiting
    // for the first one as receive_exact does (a request's reply from the
    // request's wire time on); a silence is timed_out or, while the request
    // is still queued, the unfinished write.
    Result<std::size_t> receive_some(std::span<std::uint8_t> bytes);
    // Each wait for the device from now on (the serial transport takes the
    // time-out its Controller hands it).
    void set_timeout(std::uint32_t timeout_ms) { timeout_ms_ = timeout_ms; }
    [[nodiscard]] std::uint32_t baud_rate() const { return baud_rate_; }
    Status discard_until(const Deadline& deadline) override;
    // No lock: safe in a signal handler (the flag, then the device's wake-up).
    void interrupt() noexcept override {
        interrupted_.store(true);
        device_->interrupt();
    }
    void clear_interrupt() noexcept override {
        interrupted_.store(false);
        device_->clear_interrupt();
    }

    [[nodiscard]] SerialDevice& device() { return *device_; }

private:
    // The end of a wait that did not bring input, as an error; none for
    // Wait::timed_out, which the caller judges against its deadline.
    static Status wait_failure(SerialDevice::Wait wait);

    std::unique_ptr<SerialDevice> device_;
    std::uint32_t baud_rate_;
    std::uint32_t timeout_ms_;
    bool reply_due_ = false;  // a request was sent and its reply not yet awaited
    Deadline reply_deadline_;
    std::atomic<bool> interrupted_{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "interrupt() must be safe in a signal handler");
};

// The platform's serial device under the port's rules: open_port (serial_port.h)
// as the DevicePort it is, which the serial transport wraps.
Result<std::unique_ptr<DevicePort>> open_device_port(const std::string& name, std::uint32_t baud_rate,
                                                     std::uint32_t timeout_ms);

// The texts the port's rules give, the same on every platform.
namespace port_errors {
Error timed_out();
// A reply that stopped after some of its bytes: damaged, though its text is the time-out's.
Error cut_short();
Error write_incomplete();
Error cancelled();
// Never shown by the module: it raises the exception of the check that ended the wait.
Error interrupted_by_signal();
}  // namespace port_errors

}  // namespace torquill
