// A failure below the Python surface: an outermost message and the ordered
// causes beneath it. Errors are values here; only the module turns them into
// exceptions.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace torquill {

class Error {
public:
    enum class Kind { other, timed_out, interrupted };

    explicit Error(std::string message, Kind kind = Kind::other)
        : messages_{std::move(message)}, kind_(kind) {}

    // Puts `message` in front; the previous error becomes its first cause.
    [[nodiscard]] Error context(std::string message) &&;

    [[nodiscard]] const std::string& message() const { return messages_.front(); }
    [[nodiscard]] std::vector<std::string> causes() const {
        return {messages_.begin() + 1, messages_.end()};
    }
    // Only a read that saw no byte within the port's time-out is `timed_out`;
    // the acknowledged write repeats its packet on that kind alone.
    [[nodiscard]] bool timed_out() const { return kind_ == Kind::timed_out; }
    // A wait ended because the interruption check asked for it (see
    // interruption.h): the caller's own exception is already pending, and no
    // exchange repeats after it.
    [[nodiscard]] bool interrupted() const { return kind_ == Kind::interrupted; }

    // The message, then "Caused by:" and the causes, laid out for people.
    [[nodiscard]] std::string render() const;

private:
    std::vector<std::string> messages_;  // outermost first
    Kind kind_;
};

}  // namespace torquill
