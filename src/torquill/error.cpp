/*
 * Gathers a failure's messages as it travels outward and renders them as text. Each added context
 * becomes the new message and pushes the former one to the front of the causes, so rendering runs
 * from the newest message to the oldest. The kind travels beside the text, and an error category
 * offers it to std::error_code users by name and as a portable condition.
 */
#include "torquill/error.h"

#include <string_view>

namespace torquill {

Error Error::context(std::string message) && {
    // The old message must be moved out before the next line overwrites it. "A" given context "B",
    // then "C", ends as message "C" with causes "B", "A".
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::move(message);
    return std::move(*this);
}

Error Error::context(std::string message, Kind kind) && {
    kind_ = kind;
    return std::move(*this).context(std::move(message));
}

const char* to_string(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::timed_out: return "timed_out";
        case ErrorKind::damaged_reply: return "damaged_reply";
        case ErrorKind::port_failed: return "port_failed";
        case ErrorKind::open_failed: return "open_failed";
        case ErrorKind::interrupted: return "interrupted";
        case ErrorKind::invalid_argument: return "invalid_argument";
        case ErrorKind::not_open: return "not_open";
        case ErrorKind::busy: return "busy";
    }
    // Reached only by a value that is no enumerator, which Category::message can pass since it
    // casts whatever int it gets.
    return "unknown";
}

namespace {

class Category final : public std::error_category {
public:
    [[nodiscard]] const char* name() const noexcept override { return "torquill"; }
    [[nodiscard]] std::string message(int value) const override {
        return to_string(static_cast<ErrorKind>(value));
    }
    // The kinds that match a portable condition, so that
    // `kind_code() == std::errc::timed_out` reads as expected.
    [[nodiscard]] std::error_condition default_error_condition(int value) const noexcept override {
        switch (static_cast<ErrorKind>(value)) {
            case ErrorKind::timed_out: return std::errc::timed_out;
            case ErrorKind::interrupted: return std::errc::operation_canceled;
            case ErrorKind::invalid_argument: return std::errc::invalid_argument;
            case ErrorKind::busy: return std::errc::device_or_resource_busy;
            default: return {value, *this};
        }
    }
};

}  // namespace

const std::error_category& error_category() noexcept {
    // Categories compare by address, so the whole program must share this one object.
    static const Category category;
    return category;
}

namespace {

// Appends `text`, putting `indent` after each line feed inside it.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    for (char c : text) {
        out += c;
        if (c == '\n') {
            out += indent;
        }
    }
}

}  // namespace

std::string Error::render() const {
    std::string out = message_;
    if (causes_.empty()) {
        return out;
    }
    out += "\n\nCaused by:";
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        out += '\n';
        if (causes_.size() == 1) {
            out += "    ";
            append_indented(out, causes_[i], "    ");
        } else {
            std::string number = std::to_string(i);
            // Right-aligns the number in five columns; with ": " that makes seven, the indent
            // given to continuation lines. The size check keeps the unsigned subtraction from
            // wrapping.
            out.append(number.size() < 5 ? 5 - number.size() : 0, ' ');
            out += number;
            out += ": ";
            append_indented(out, causes_[i], "       ");
        }
    }
    return out;
}

}  // namespace torquill
