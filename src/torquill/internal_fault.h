// A consistency check inside the system that failed: a bug, never a problem
// with the caller's input or the line. It is the only thing thrown inside the
// core; the module's fault boundary reports it and raises it in Python.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace torquill {

class InternalFault : public std::logic_error {
public:
    explicit InternalFault(const std::string& message,
                           std::source_location where = std::source_location::current())
        : std::logic_error(message), where_(where) {}

    [[nodiscard]] const std::source_location& where() const { return where_; }

private:
    std::source_location where_;
};

}  // namespace torquill
