// A failure of the port, the line or the controller, as a value: its kind,
// for a program to act on, and its text, an outermost message above the
// causes beneath it, for people. No failure of the line is thrown.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "torquill/export.h"

namespace torquill {

enum class ErrorKind : std::uint8_t {
    // The controller stayed silent: no byte of a reply came within the
    // time-out, or no write was acknowledged in any of its attempts
    // ("timeout after N"). The line and the port still work; the controller
    // may be unpowered, at another address or at another baud rate.
    timed_out,
    // A reply came but its CRC does not match ("crc mismatch during
    // reading"): noise on the line. The next exchange may well succeed.
    damaged_reply,
    // The port failed during an exchange: the device vanished (a USB
    // adapter unplugged, a pseudo-terminal's other end closed) or the system
    // refused the read or write. The Controller is of no further use; open
    // a new one to reconnect.
    port_failed,
    // Controller::open could not open or set up the port: no such device,
    // in use by another program, no permission, or a baud rate the device
    // does not take.
    open_failed,
    // The interruption check (install_interruption_check) ended a wait.
    interrupted,
};

class TORQUILL_API Error {
public:
    using Kind = ErrorKind;

    // Made by the library. Without a kind it is a port failure: the system's
    // own errors are made that way.
    explicit Error(std::string message, Kind kind = Kind::port_failed)
        : messages_{std::move(message)}, kind_(kind) {}

    // Puts `message` in front; the previous error becomes its first cause.
    // The kind stays, unless another is given.
    [[nodiscard]] Error context(std::string message) &&;
    [[nodiscard]] Error context(std::string message, Kind kind) &&;

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] bool timed_out() const { return kind_ == Kind::timed_out; }
    // A wait ended because the interruption check asked for it: no exchange
    // repeats after it.
    [[nodiscard]] bool interrupted() const { return kind_ == Kind::interrupted; }

    // The outermost message, and the causes beneath it, outermost first.
    [[nodiscard]] const std::string& message() const { return messages_.front(); }
    [[nodiscard]] std::vector<std::string> causes() const { return {messages_.begin() + 1, messages_.end()}; }

    // The message, then "Caused by:" and the causes, laid out for people:
    // the text the Python module's RuntimeError carries.
    [[nodiscard]] std::string render() const;

private:
    std::vector<std::string> messages_;  // outermost first
    Kind kind_;
};

// The kind's name as written above ("timed_out", "damaged_reply", ...).
TORQUILL_API const char* to_string(ErrorKind kind) noexcept;

}  // namespace torquill
