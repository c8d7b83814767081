#include "trace_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace torquill::module {

namespace {

constexpr const char* variable = "TORQUILL_TRACE";

// The variable as Python sees it (os.environ), so that a program may set it
// before it makes its Torquill. A new reference, or null with no exception
// when it is unset; null with an exception when reading it failed.
PyObject* environment_value() {
    PyObject* os = PyImport_ImportModule("os");
    if (os == nullptr) {
        return nullptr;
    }
    PyObject* environment = PyObject_GetAttrString(os, "environ");
    Py_DECREF(os);
    if (environment == nullptr) {
        return nullptr;
    }
    PyObject* value = PyMapping_GetItemString(environment, variable);
    Py_DECREF(environment);
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_KeyError) != 0) {
        PyErr_Clear();
    }
    return value;
}

std::FILE* open_for_appending(PyObject* path) {
#ifdef _WIN32
    wchar_t* wide = PyUnicode_AsWideCharString(path, nullptr);
    if (wide == nullptr) {
        return nullptr;
    }
    std::FILE* file = _wfopen(wide, L"ab");
    PyMem_Free(wide);
    return file;
#else
    PyObject* encoded = PyUnicode_EncodeFSDefault(path);
    if (encoded == nullptr) {
        return nullptr;
    }
    char* bytes = nullptr;
    Py_ssize_t length = 0;
    std::FILE* file = nullptr;
    if (PyBytes_AsStringAndSize(encoded, &bytes, &length) == 0) {
        if (std::strlen(bytes) != static_cast<std::size_t>(length)) {
            errno = EINVAL;  // a NUL would cut the name short
        } else {
            file = std::fopen(bytes, "ab");
        }
    }
    Py_DECREF(encoded);
    return file;
#endif
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

long process_id() {
#ifdef _WIN32
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

}  // namespace

TraceFile::TraceFile(std::FILE* file, bool owned, std::string port)
    : file_(file), owned_(owned), port_(std::move(port)), pid_(process_id()) {
    ExchangeRecord named;
    named.port = port_;
    // The port field as the records spell it; a time stamp then counts from the first record.
    const std::string line = trace_line(named);
    const std::size_t from = line.find(" port=") + 1;
    put("# trace " + line.substr(from, line.find(' ', from) - from) + " opened=" + utc_now() +
        " pid=" + std::to_string(process_id()));
}

TraceFile::~TraceFile() {
    if (owned_) {
        std::fclose(file_);
    }
}

void TraceFile::put(const std::string& line) {
    // A forked child's copy of the object: its lines would repeat the
    // parent's (the counters above all, which readers add up).
    if (process_id() != pid_) {
        return;
    }
    // A failed write is not the program's failure: the trace is only a witness.
    if (file_ == nullptr) {
        // Python's own standard error, wherever the program or its shell sent
        // it; a line holds no NUL, and goes in pieces below the call's limit.
        const std::string whole = line + "\n";
        for (std::size_t at = 0; at < whole.size(); at += 900) {
            PySys_WriteStderr("%.900s", whole.c_str() + at);
        }
        return;
    }
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

void TraceFile::write(const ExchangeRecord& record) { put(trace_line(record)); }

void TraceFile::write_counters(const std::vector<LinkCounters>& counters) {
    for (const LinkCounters& each : counters) {
        put(counters_line(port_, each));
    }
}

bool trace_from_environment(const std::string& port, std::shared_ptr<TraceFile>& trace) {
    trace.reset();
    PyObject* value = environment_value();
    if (value == nullptr) {
        return PyErr_Occurred() == nullptr;
    }
    if (PyUnicode_Check(value) == 0 || PyUnicode_GetLength(value) == 0) {
        const bool empty = PyUnicode_Check(value) != 0;
        Py_DECREF(value);
        if (!empty) {
            PyErr_SetString(PyExc_RuntimeError, "TORQUILL_TRACE must be a file name or -");
        }
        return empty;
    }
    if (PyUnicode_CompareWithASCIIString(value, "-") == 0) {
        Py_DECREF(value);
        trace = std::make_shared<TraceFile>(nullptr, false, port);
        return true;
    }
    errno = 0;
    std::FILE* file = open_for_appending(value);
    if (file == nullptr) {
        if (PyErr_Occurred() == nullptr) {
            const int code = errno != 0 ? errno : EINVAL;
            // The text from os.strerror, under the interpreter lock: C's strerror may share a buffer between threads.
            PyObject* os = PyImport_ImportModule("os");
            PyObject* reason = os != nullptr ? PyObject_CallMethod(os, "strerror", "i", code) : nullptr;
            Py_XDECREF(os);
            if (reason != nullptr) {
                PyErr_Format(PyExc_RuntimeError, "cannot open the trace file %R named by TORQUILL_TRACE: %S", value,
                             reason);
                Py_DECREF(reason);
            }
        }
        Py_DECREF(value);
        return false;
    }
    Py_DECREF(value);
    trace = std::make_shared<TraceFile>(file, true, port);
    return true;
}

}  // namespace torquill::module
