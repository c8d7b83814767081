#include "trace_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "exchange_trace.h"

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace torquill::module {

namespace {

constexpr const char* variable = "TORQUILL_TRACE";
// The format of the lines, on every `# trace` line: 2 escapes error texts as
// port names are escaped (version 1, with no version field, quoted them).
constexpr const char* format_version = "2";
constexpr const char* descriptor_prefix = "fd:";
#ifndef _WIN32
// A line to a descriptor goes in one write of at most this many bytes,
// which a pipe takes whole or not at all.
constexpr std::size_t atomic_write = PIPE_BUF;
#endif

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

// RuntimeError "<what> named by TORQUILL_TRACE: <reason>", the reason from
// os.strerror under the interpreter lock (C's strerror may share a buffer
// between threads), or `reason` when it is given.
void raise_trace_error(const char* what, PyObject* value, int code, const char* reason = nullptr) {
    PyObject* text = nullptr;
    if (reason != nullptr) {
        text = PyUnicode_FromString(reason);
    } else {
        PyObject* os = PyImport_ImportModule("os");
        text = os != nullptr ? PyObject_CallMethod(os, "strerror", "i", code != 0 ? code : EINVAL) : nullptr;
        Py_XDECREF(os);
    }
    if (text != nullptr) {
        PyErr_Format(PyExc_RuntimeError, "%s %R named by TORQUILL_TRACE: %S", what, value, text);
        Py_DECREF(text);
    }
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

// The variable's text as UTF-8 (a name that is not UTF-8 is no "fd:N").
std::string utf8_text(PyObject* value) {
    PyObject* encoded = PyUnicode_AsUTF8String(value);
    if (encoded == nullptr) {
        PyErr_Clear();
        return {};
    }
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    std::string text;
    if (PyBytes_AsStringAndSize(encoded, &bytes, &size) == 0) {
        text.assign(bytes, static_cast<std::size_t>(size));
    } else {
        PyErr_Clear();
    }
    Py_DECREF(encoded);
    return text;
}

bool names_descriptor(const std::string& text) { return text.rfind(descriptor_prefix, 0) == 0; }

// The N of "fd:N", or -1 when the text after "fd:" is not a descriptor number.
[[maybe_unused]] int descriptor_number(const std::string& text) {
    const std::string digits = text.substr(std::strlen(descriptor_prefix));
    if (digits.empty() || digits.size() > 9) {
        return -1;
    }
    int number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return -1;
        }
        number = number * 10 + (c - '0');
    }
    return number;
}

#ifdef _WIN32

TraceFile::Handle open_path(PyObject* path) {
    wchar_t* wide = PyUnicode_AsWideCharString(path, nullptr);
    if (wide == nullptr) {
        return nullptr;
    }
    std::FILE* file = _wfopen(wide, L"ab");
    PyMem_Free(wide);
    return file;
}

bool names_fifo(PyObject*) { return false; }

#else

// Opened without waiting: a FIFO with no reader fails at once (ENXIO)
// instead of blocking until one comes, the interpreter lock held. Writes
// then wait for a slow reader, as writes to a file do.
int open_path(PyObject* path) {
    PyObject* encoded = PyUnicode_EncodeFSDefault(path);
    if (encoded == nullptr) {
        return -1;
    }
    char* bytes = nullptr;
    Py_ssize_t length = 0;
    int fd = -1;
    if (PyBytes_AsStringAndSize(encoded, &bytes, &length) == 0) {
        if (std::strlen(bytes) != static_cast<std::size_t>(length)) {
            errno = EINVAL;  // a NUL would cut the name short
        } else {
            fd = ::open(bytes, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd >= 0) {
                const int flags = ::fcntl(fd, F_GETFL);
                if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
                    const int code = errno;
                    ::close(fd);
                    fd = -1;
                    errno = code;
                }
            }
        }
    }
    Py_DECREF(encoded);
    return fd;
}

// Whether `path` is a FIFO: ENXIO also comes from a device that is not
// there (/dev/tty without a controlling terminal).
bool names_fifo(PyObject* path) {
    PyObject* encoded = PyUnicode_EncodeFSDefault(path);
    if (encoded == nullptr) {
        PyErr_Clear();
        return false;
    }
    struct stat status {};
    const bool fifo = ::stat(PyBytes_AsString(encoded), &status) == 0 && S_ISFIFO(status.st_mode);
    Py_DECREF(encoded);
    return fifo;
}

constexpr int read_only = -2;

// A descriptor of its own on what `number` refers to, that never waits.
// For a socket a copy, written with a flag that does not wait; on Linux a
// new open file description through /proc, whose flags are its own;
// elsewhere a copy of the descriptor, whose description, shared with
// `number`, is then set not to wait.
int open_descriptor(int number, bool& socket) {
    socket = false;
    const int flags = ::fcntl(number, F_GETFL);
    if (flags == -1) {
        return -1;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        return read_only;
    }
    struct stat status {};
    if (::fstat(number, &status) == 0 && S_ISSOCK(status.st_mode)) {
        socket = true;
        return ::fcntl(number, F_DUPFD_CLOEXEC, 0);
    }
#ifdef __linux__
    const std::string self = "/proc/self/fd/" + std::to_string(number);
    int fd = ::open(self.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) == 0 && ::fstat(number, &named) == 0 && opened.st_dev == named.st_dev &&
            opened.st_ino == named.st_ino) {
            return fd;
        }
        ::close(fd);
    }
#endif
    fd = ::fcntl(number, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        const int code = errno;
        ::close(fd);
        fd = -1;
        errno = code;
    }
    return fd;
}

// While it lives, a write to a pipe or FIFO whose reader has gone fails with
// EPIPE instead of killing the program with SIGPIPE (a program may have put
// SIGPIPE back to its default, and a trace must not end it mid-exchange).
class PipeSignalHeld {
public:
    PipeSignalHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        held_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;
    ~PipeSignalHeld() {
        if (!held_) {
            return;
        }
        const int code = errno;
        // Not blocked before: a SIGPIPE pending now came from the write.
        sigset_t pending;
        sigemptyset(&pending);
        if (code == EPIPE && sigismember(&previous_, SIGPIPE) == 0 && sigpending(&pending) == 0 &&
            sigismember(&pending, SIGPIPE) == 1) {
            int taken = 0;
            sigwait(&pipe_, &taken);  // pending: returns at once
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        errno = code;
    }

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool held_ = false;
};

#endif

PyObject* standard_error() {
    PyObject* stream = PySys_GetObject("stderr");  // borrowed
    return stream == Py_None ? nullptr : stream;
}

}  // namespace

TraceFile::TraceFile(Kind kind, Handle handle, std::string port)
    : kind_(kind), handle_(handle), port_(std::move(port)), pid_(process_id()) {}

TraceFile::~TraceFile() {
#ifdef _WIN32
    if (kind_ == Kind::file) {
        std::fclose(handle_);
    }
#else
    if (kind_ != Kind::standard_error) {
        ::close(handle_);
    }
#endif
}

bool TraceFile::write_opening() {
    return put("# trace version=" + std::string(format_version) + " port=" + escaped_field(port_) +
               " opened=" + utc_now() + " pid=" + std::to_string(process_id()));
}

bool TraceFile::put(const std::string& line) {
    // A forked child's copy of the object: its lines would repeat the
    // parent's (the counters above all, which readers add up).
    if (process_id() != pid_) {
        return true;
    }
    // A failed write is not the program's failure: the trace is only a
    // witness. The lines it could not write are counted.
    std::string whole = line;
    whole += '\n';
    if (kind_ == Kind::standard_error) {
        kept_ += whole;
        return true;
    }
#ifdef _WIN32
    const bool written = std::fwrite(whole.data(), 1, whole.size(), handle_) == whole.size() &&
                         std::fflush(handle_) == 0;
#else
    bool written = false;
    if ((kind_ == Kind::descriptor || kind_ == Kind::socket) && whole.size() > atomic_write) {
        errno = EMSGSIZE;  // it would go in pieces, and a reader see half a line
    } else {
        const PipeSignalHeld held;
        std::size_t at = 0;
        while (at < whole.size()) {
            const ssize_t count = kind_ == Kind::socket
                                      ? ::send(handle_, whole.data() + at, whole.size() - at, MSG_DONTWAIT)
                                      : ::write(handle_, whole.data() + at, whole.size() - at);
            if (count <= 0) {
                break;  // EAGAIN: the reader is behind; EINTR: a signal wants the program now
            }
            at += static_cast<std::size_t>(count);
        }
        written = at == whole.size();
    }
#endif
    if (!written) {
        ++dropped_;
    }
    return written;
}

void TraceFile::write(const ExchangeRecord& record) { put(trace_line(record)); }

void TraceFile::write_counters(const std::vector<LinkCounters>& counters) {
    for (const LinkCounters& each : counters) {
        put(counters_line(port_, each) + " dropped=" + std::to_string(dropped_));
    }
}

bool TraceFile::write_kept_lines() {
    std::string lines;
    lines.swap(kept_);  // another call may keep lines while this one writes
    PyObject* stream = standard_error();
    if (stream == nullptr) {
        return true;
    }
    Py_INCREF(stream);  // the write may replace sys.stderr
    // The lines are ASCII: every byte of a port or an error text is escaped.
    PyObject* written = PyObject_CallMethod(stream, "write", "s#", lines.data(), static_cast<Py_ssize_t>(lines.size()));
    if (written != nullptr) {
        Py_DECREF(written);
        written = PyObject_CallMethod(stream, "flush", nullptr);
    }
    Py_DECREF(stream);
    if (written != nullptr) {
        Py_DECREF(written);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_Exception) != 0) {
        PyErr_Clear();
        return true;
    }
    return false;
}

PyObject* finish_call(TraceFile* trace, PyObject* result) {
    if (trace == nullptr || !trace->has_kept_lines()) {
        return result;
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (trace->write_kept_lines()) {
        PyErr_Restore(type, value, traceback);
        return result;
    }
    // A signal handler raised while the lines were written: as if it had
    // raised just after the call returned.
    Py_XDECREF(result);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return nullptr;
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
            PyErr_SetString(PyExc_RuntimeError, "TORQUILL_TRACE must be a file name, - or fd:N");
        }
        return empty;
    }
    std::shared_ptr<TraceFile> opened;
    if (PyUnicode_CompareWithASCIIString(value, "-") == 0) {
        opened = std::make_shared<TraceFile>(TraceFile::Kind::standard_error, TraceFile::Handle{}, port);
    } else if (const std::string text = utf8_text(value); names_descriptor(text)) {
#ifdef _WIN32
        raise_trace_error("the descriptor", value, 0, "descriptors are not available on Windows: name a file or -");
        Py_DECREF(value);
        return false;
#else
        const int number = descriptor_number(text);
        if (number < 0) {
            raise_trace_error("the descriptor", value, 0, "fd: needs a descriptor number, as in fd:3");
            Py_DECREF(value);
            return false;
        }
        errno = 0;
        bool socket = false;
        const int fd = open_descriptor(number, socket);
        if (fd < 0) {
            const int code = errno;
            raise_trace_error("cannot write to the descriptor", value, code,
                              fd == read_only ? "it is open for reading only"
                              : code == EBADF ? "no such descriptor is open" : nullptr);
            Py_DECREF(value);
            return false;
        }
        opened = std::make_shared<TraceFile>(socket ? TraceFile::Kind::socket : TraceFile::Kind::descriptor, fd,
                                             port);
#endif
    } else {
        errno = 0;
        const TraceFile::Handle handle = open_path(value);
#ifdef _WIN32
        const bool failed = handle == nullptr;
#else
        const bool failed = handle < 0;
#endif
        if (failed) {
            if (PyErr_Occurred() == nullptr) {
                const int code = errno;
                raise_trace_error("cannot open the trace file", value, code,
                                  code == ENXIO && names_fifo(value) ? "it is a FIFO that no process has open for reading"
                                                                     : nullptr);
            }
            Py_DECREF(value);
            return false;
        }
        opened = std::make_shared<TraceFile>(TraceFile::Kind::file, handle, port);
    }
    errno = 0;
    if (!opened->write_opening() && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // /dev/full, a file on a full disk, a pipe whose reader has gone
        raise_trace_error("cannot write to the trace", value, errno != 0 ? errno : EIO);
        Py_DECREF(value);
        return false;
    }
    Py_DECREF(value);
    if (!opened->write_kept_lines()) {
        return false;
    }
    trace = std::move(opened);
    return true;
}

}  // namespace torquill::module
