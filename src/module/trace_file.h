// The trace a Python program switches on without changing its code: when the
// environment variable TORQUILL_TRACE is set as a Torquill opens its port,
// every attempt on the line goes to the trace as one line, and the link
// counters when the object is released. The variable names a file, "-" for
// Python's sys.stderr, or "fd:N" for an inherited descriptor N (POSIX).
//
// Nothing about the trace may hurt the program: opening never waits (a FIFO
// nobody reads is refused at once); a descriptor is written without waiting,
// a line that does not fit being dropped and counted; and the lines for
// sys.stderr, which may run Python code, are kept while a call holds its
// object and written once it has given the object back.
#pragma once

#include "python.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "torquill/trace.h"

namespace torquill::module {

class TraceFile {
public:
    // A socket is written with a flag that does not wait, so that the
    // program's own descriptor keeps its flags.
    enum class Kind { standard_error, file, descriptor, socket };

#ifdef _WIN32
    using Handle = std::FILE*;
#else
    using Handle = int;
#endif

    TraceFile(Kind kind, Handle handle, std::string port);
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;
    ~TraceFile();

    // One line each, written at once to a file or a descriptor (a reader
    // following it sees whole lines as they happen), kept for sys.stderr.
    void write(const ExchangeRecord& record);
    void write_counters(const std::vector<LinkCounters>& counters);

    // The `# trace` line. False with errno set when it could not be written
    // to a file or a descriptor: the destination takes no lines at all.
    bool write_opening();

    [[nodiscard]] bool has_kept_lines() const { return !kept_.empty(); }

    // Writes the kept lines to sys.stderr. False, with the exception set,
    // when the write raised one that is not an Exception (KeyboardInterrupt
    // from a signal handler, SystemExit): it belongs to the caller. An
    // Exception (a closed stream) only drops the lines.
    bool write_kept_lines();

private:
    bool put(const std::string& line);

    Kind kind_;
    Handle handle_;
    std::string port_;
    std::string kept_;
    std::uint64_t dropped_ = 0;  // lines that could not be written
    long pid_;  // the process that opened the trace: a forked child writes nothing to it
};

// The trace TORQUILL_TRACE asks for, for a Torquill on `port`: null in
// `trace` when the variable is unset or empty. False, with a Python
// exception set, when the destination cannot be opened or written.
bool trace_from_environment(const std::string& port, std::shared_ptr<TraceFile>& trace);

// After a call on an object with a trace has given the object back: writes
// the lines kept for sys.stderr. `result` is the call's (null with its
// exception set); the return value is what the call gives its caller,
// which is an exception from the write when one must not be lost.
PyObject* finish_call(TraceFile* trace, PyObject* result);

}  // namespace torquill::module
