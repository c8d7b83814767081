// A failure of the port, the line or the controller, or an argument refused
// before anything was sent, as a value: its kind, for a program to act on;
// the system's own error code where there is one; and its text, an
// outermost message above the causes beneath it, for people. No failure of
// the line is thrown.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "torquill/export.h"

namespace torquill {

enum class ErrorKind : std::uint8_t {
    // The controller stayed silent: no byte of a reply came within the
    // time-out, or no write was acknowledged in any of its attempts
    // ("timeout after N"). The line and the port still work; the controller
    // may be unpowered, at another address or at another baud rate.
    timed_out = 1,
    // A reply came but is not whole: its CRC does not match ("crc mismatch
    // during reading"), or it stopped after some of its bytes ("Operation
    // timed out"): noise on the line. The next exchange may well succeed.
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
    // Controller::cancel, or the interruption check, ended the call.
    interrupted,
    // An argument outside its range (a speed of 200, an address of 300):
    // refused before anything was sent.
    invalid_argument,
    // The Controller has no port: it was moved from.
    not_open,
    // Another call on the same Controller was still in progress (from
    // another thread): this one was refused at once and sent nothing.
    busy,
};

// The kinds as error codes of the library's own category ("torquill").
TORQUILL_API const std::error_category& error_category() noexcept;
inline std::error_code make_error_code(ErrorKind kind) noexcept {
    return {static_cast<int>(kind), error_category()};
}

class TORQUILL_API Error {
public:
    using Kind = ErrorKind;

    // Made by the library, with the kind that tells a program what to do;
    // `cause` is the system's own error where there is one.
    explicit Error(std::string message, Kind kind, std::error_code cause = {}) noexcept
        : message_(std::move(message)), kind_(kind), cause_(cause) {}

    // A moved-from Error keeps its kind and codes and has an empty message
    // and no causes: reading it is safe, and tells nothing more.
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;
    Error(Error&& other) noexcept
        : message_(std::move(other.message_)), causes_(std::move(other.causes_)), kind_(other.kind_),
          cause_(other.cause_) {
        other.message_.clear();
        other.causes_.clear();
    }
    Error& operator=(Error&& other) noexcept {
        if (this != &other) {
            message_ = std::move(other.message_);
            causes_ = std::move(other.causes_);
            kind_ = other.kind_;
            cause_ = other.cause_;
            other.message_.clear();
            other.causes_.clear();
        }
        return *this;
    }
    ~Error() = default;

    // Puts `message` in front; the previous message becomes the first cause.
    // The kind and the system's code stay, unless another kind is given.
    [[nodiscard]] Error context(std::string message) &&;
    [[nodiscard]] Error context(std::string message, Kind kind) &&;

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] bool timed_out() const noexcept { return kind_ == Kind::timed_out; }
    // The call was cancelled: no exchange repeats after it.
    [[nodiscard]] bool interrupted() const noexcept { return kind_ == Kind::interrupted; }

    // The system's error behind this one (errno, or GetLastError on Windows,
    // in std::system_category()) where there is one, compared with
    // std::errc values as usual (`code() == std::errc::permission_denied`);
    // otherwise the kind's own code, kind_code().
    [[nodiscard]] std::error_code code() const noexcept { return cause_ ? cause_ : kind_code(); }
    // The system's error alone: empty (false) when there is none.
    [[nodiscard]] std::error_code system_code() const noexcept { return cause_; }
    // The kind as an error code of the library's category.
    [[nodiscard]] std::error_code kind_code() const noexcept { return make_error_code(kind_); }

    // The outermost message, and the causes beneath it, outermost first:
    // references into this Error, valid while it lives unchanged. Of a
    // temporary Error they are handed out by value, so that
    // `const std::string& m = result.error().message();` holds its own copy.
    [[nodiscard]] const std::string& message() const& noexcept { return message_; }
    [[nodiscard]] std::string message() && noexcept { return std::move(message_); }
    [[nodiscard]] const std::vector<std::string>& causes() const& noexcept { return causes_; }
    [[nodiscard]] std::vector<std::string> causes() && noexcept { return std::move(causes_); }

    // The message, then "Caused by:" and the causes, laid out for people:
    // the text the Python module's RuntimeError carries.
    [[nodiscard]] std::string render() const;

    // The same kind, codes and messages.
    friend bool operator==(const Error& a, const Error& b) noexcept {
        return a.kind_ == b.kind_ && a.cause_ == b.cause_ && a.message_ == b.message_ && a.causes_ == b.causes_;
    }
    friend bool operator!=(const Error& a, const Error& b) noexcept { return !(a == b); }

private:
    std::string message_;
    std::vector<std::string> causes_;  // outermost first
    Kind kind_;
    std::error_code cause_;
};

// The kind's name as written above ("timed_out", "damaged_reply", ...).
TORQUILL_API const char* to_string(ErrorKind kind) noexcept;

}  // namespace torquill

namespace std {
template <>
struct is_error_code_enum<torquill::ErrorKind> : true_type {};
}  // namespace std
