#include "device_port.h"

#include <array>
#include <utility>

#include "wire_time.h"

namespace torquill {

namespace port_errors {
Error timed_out() { return Error("Operation timed out", Error::Kind::timed_out); }
Error cut_short() { return Error("Operation timed out", Error::Kind::damaged_reply); }
Error write_incomplete() { return Error("failed to write whole buffer", ErrorKind::port_failed); }
Error cancelled() { return Error("cancelled", Error::Kind::interrupted); }
Error interrupted_by_signal() { return Error("interrupted by a signal", Error::Kind::interrupted); }
}  // namespace port_errors

DevicePort::DevicePort(std::unique_ptr<SerialDevice> device, std::uint32_t baud_rate, std::uint32_t timeout_ms)
    : device_(std::move(device)), baud_rate_(baud_rate), timeout_ms_(timeout_ms) {}

Status DevicePort::wait_failure(SerialDevice::Wait wait) {
    switch (wait) {
        case SerialDevice::Wait::cancelled: return port_errors::cancelled();
        case SerialDevice::Wait::interrupted: return port_errors::interrupted_by_signal();
        case SerialDevice::Wait::ready:
        case SerialDevice::Wait::timed_out: break;
    }
    return {};
}

Status DevicePort::discard_input() {
    reply_due_ = false;
    if (interrupted_.load()) {
        return port_errors::cancelled();  // no attempt begins after a cancel
    }
    return device_->discard_input();
}

Status DevicePort::send_all(std::span<const std::uint8_t> bytes) {
    const std::size_t size = bytes.size();
    while (!bytes.empty()) {
        if (interrupted_.load()) {
            // Nothing of this write goes out after a cancel; a part already
            // taken may be on the line.
            if (bytes.size() < size) {
                note_handed_over(link_now());
            }
            return port_errors::cancelled();
        }
        Result<std::size_t> taken = device_->write(bytes, timeout_ms_);
        if (!taken.ok() || taken.value() == 0) {
            note_handed_over(link_now());  // part of the request may be on the line
            return taken.ok() ? Status(port_errors::write_incomplete()) : Status(std::move(taken.error()));
        }
        bytes = bytes.subspan(taken.value());
    }
    // The driver holds the bytes now; they still have their time on the wire
    // ahead of them.
    const LinkTime now = link_now();
    note_handed_over(now);
    reply_due_ = true;
    reply_deadline_ = Deadline(now + wire_time(size, baud_rate_) + std::chrono::milliseconds(timeout_ms_));
    return {};
}

Result<std::size_t> DevicePort::receive_some(std::span<std::uint8_t> bytes) {
    const bool awaiting_reply = std::exchange(reply_due_, false);
    const Deadline deadline =
        awaiting_reply ? reply_deadline_ : Deadline::after(std::chrono::milliseconds(timeout_ms_));
    if (bytes.empty()) {
        return std::size_t{0};
    }
    for (;;) {
        Result<SerialDevice::Wait> wait = device_->wait_for_input(deadline.milliseconds_left());
        if (!wait.ok()) {
            return std::move(wait.error());
        }
        if (Status failed = wait_failure(wait.value()); !failed.ok()) {
            return std::move(failed.error());
        }
        if (wait.value() == SerialDevice::Wait::timed_out) {
            if (!deadline.passed()) {
                continue;  // woken early: the rest of the wait
            }
            return awaiting_reply && device_->output_queued() ? port_errors::write_incomplete()
                                                              : port_errors::timed_out();
        }
        Result<std::size_t> got = device_->read_available(bytes);
        if (!got.ok() || got.value() > 0) {
            if (got.ok()) {
                count_received(got.value());
            }
            return got;
        }
    }
}

Status DevicePort::receive_exact(std::span<std::uint8_t> bytes) {
    const std::size_t wanted = bytes.size();
    while (!bytes.empty()) {
        Result<std::size_t> got = receive_some(bytes);
        if (!got.ok()) {
            if (bytes.size() < wanted && got.error().timed_out()) {
                return port_errors::cut_short();
            }
            return std::move(got.error());
        }
        bytes = bytes.subspan(got.value());
    }
    return {};
}

Status DevicePort::discard_until(const Deadline& deadline) {
    reply_due_ = false;
    std::array<std::uint8_t, 64> dropped{};
    // A line that fails (hung up, gone) can bring no reply: the wait ends,
    // and the exchange meets the failure in its own first call. A driver
    // that fails a wait for its own time-out has not failed: the wait goes on.
    while (!deadline.passed()) {
        Result<SerialDevice::Wait> wait = device_->wait_for_input(deadline.milliseconds_left());
        if (!wait.ok()) {
            if (wait.error().timed_out()) {
                continue;
            }
            return {};
        }
        if (Status failed = wait_failure(wait.value()); !failed.ok()) {
            return failed;
        }
        if (wait.value() == SerialDevice::Wait::ready && !device_->read_available(dropped).ok()) {
            return {};
        }
    }
    return {};
}

}  // namespace torquill

namespace torquill {

Result<std::unique_ptr<SerialPort>> open_port(const std::string& name, std::uint32_t baud_rate,
                                              std::uint32_t timeout_ms) {
    auto port = open_device_port(name, baud_rate, timeout_ms);
    if (!port.ok()) {
        return std::move(port.error());
    }
    return std::unique_ptr<SerialPort>(std::move(port.value()));
}

}  // namespace torquill
