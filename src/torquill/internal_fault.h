// A consistency check inside the system that failed: a bug, never a problem
// with the caller's input or the line. It is the only thing thrown inside the
// core; the module's fault boundary reports it and raises it in Python.
#pragma once

#include <stdexcept>
#include <string>

namespace torquill {

// Where a fault was raised. std::source_location would do, but clang before
// 15 cannot compile libstdc++'s; the builtins behind it are older than that.
struct SourcePlace {
    const char* file = "";
    unsigned line = 0;

    static SourcePlace here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        return {file, line};
    }
    [[nodiscard]] const char* file_name() const { return file; }
    [[nodiscard]] unsigned line_number() const { return line; }
};

class InternalFault : public std::logic_error {
public:
    explicit InternalFault(const std::string& message, SourcePlace where = SourcePlace::here())
        : std::logic_error(message), where_(where) {}

    [[nodiscard]] const SourcePlace& where() const { return where_; }

private:
    SourcePlace where_;
};

}  // namespace torquill
