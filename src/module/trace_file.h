// The trace a Python program switches on without changing its code: when the
// environment variable TORQUILL_TRACE names a file (or "-" for standard
// error, Python's sys.stderr) as a Torquill opens its port, every attempt on
// the line is appended to it as one line, and the link counters when the
// object is released.
#pragma once

#include "python.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "torquill/trace.h"

namespace torquill::module {

class TraceFile {
public:
    TraceFile(std::FILE* file, bool owned, std::string port);
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;
    ~TraceFile();

    // One line each, written and flushed at once: a reader following the
    // file sees whole lines, as soon as they happen.
    void write(const ExchangeRecord& record);
    void write_counters(const std::vector<LinkCounters>& counters);

private:
    void put(const std::string& line);

    std::FILE* file_;  // null: sys.stderr
    bool owned_;
    std::string port_;
    long pid_;  // the process that opened the trace: a forked child writes nothing to it
};

// The trace TORQUILL_TRACE asks for, for a Torquill on `port`: null in
// `trace` when the variable is unset or empty. False, with a Python
// exception set, when the file cannot be opened.
bool trace_from_environment(const std::string& port, std::shared_ptr<TraceFile>& trace);

}  // namespace torquill::module
