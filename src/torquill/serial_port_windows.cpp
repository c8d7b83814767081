// The serial-port facility on Windows: COM ports through the Win32 file and
// communications calls, as the primitives under the port's shared rules
// (device_port.h). The handle is opened for overlapped I/O only so that a
// read or write can be waited for beside the cancel event; each primitive
// still waits for its own transfer's completion.
#include "serial_port_windows.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <utility>

#include "device_port.h"
#include "handle_guard.h"
#include "serial_port.h"

namespace torquill {

namespace windows {

namespace {

// Unicode's White_Space characters, all of them in the Basic Multilingual Plane.
bool is_white_space(wchar_t unit) {
    return (unit >= 0x09 && unit <= 0x0D) || unit == 0x20 || unit == 0x85 || unit == 0xA0 || unit == 0x1680 ||
           (unit >= 0x2000 && unit <= 0x200A) || unit == 0x2028 || unit == 0x2029 || unit == 0x202F ||
           unit == 0x205F || unit == 0x3000;
}

std::string os_error_prefix(DWORD code) { return "OS Error " + std::to_string(code); }

}  // namespace

std::optional<std::wstring> device_path(const std::string& name) {
    std::wstring path = L"\\\\.\\";
    if (name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    if (name.empty()) {
        return path;
    }
    if (name.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    const int size = static_cast<int>(name.size());
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), size, nullptr, 0);
    if (units <= 0) {
        return std::nullopt;
    }
    const std::size_t prefix = path.size();
    path.resize(prefix + static_cast<std::size_t>(units));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), size, path.data() + prefix, units) != units) {
        return std::nullopt;
    }
    return path;
}

void apply_line_settings(DCB& dcb, std::uint32_t baud_rate) {
    dcb.BaudRate = baud_rate;
    // The flags word becomes its old value AND 0xFFFF8080 (fTXContinueOnXoff
    // and fDummy2 kept), OR 1 (fBinary).
    dcb.fBinary = 1;
    dcb.fParity = 0;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = 0;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.ErrorChar = 0x00;
    dcb.EofChar = 0x1A;
}

COMMTIMEOUTS port_timeouts(std::uint32_t timeout_ms) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    if (timeout_ms == 0) {
        // The two MAXDWORD values want a constant between 0 and MAXDWORD;
        // with 0 their meaning is undefined. MAXDWORD with both totals at 0
        // is the documented "return at once with what is there". A write
        // constant of 0 would mean no limit at all: 1 ms is the least.
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = 0;
        timeouts.WriteTotalTimeoutConstant = 1;
        return timeouts;
    }
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = timeout_ms;
    timeouts.WriteTotalTimeoutConstant = timeout_ms;
    return timeouts;
}

SystemCalls& system_calls() {
    static SystemCalls calls = {&::CreateFileW,     &::CloseHandle,        &::GetCommState, &::SetCommState,
                                &::EscapeCommFunction, &::SetCommTimeouts, &::PurgeComm,    &::ReadFile,
                                &::WriteFile,       &::GetLastError,       &::FormatMessageW,
                                &::ClearCommError,  &::SetLastError,       &::CreateEventW, &::SetEvent,
                                &::ResetEvent,      &::WaitForSingleObject, &::WaitForMultipleObjects,
                                &::CancelIoEx,      &::GetOverlappedResult};
    return calls;
}

bool is_timeout_code(DWORD code) {
    // ERROR_SEM_TIMEOUT, WAIT_TIMEOUT, ERROR_DRIVER_CANCEL_TIMEOUT,
    // ERROR_OPERATION_ABORTED, ERROR_SERVICE_REQUEST_TIMEOUT,
    // ERROR_COUNTER_TIMEOUT, ERROR_TIMEOUT, ERROR_RESOURCE_CALL_TIMED_OUT,
    // ERROR_CTX_MODEM_RESPONSE_TIMEOUT, ERROR_CTX_CLIENT_QUERY_TIMEOUT,
    // ERROR_DS_TIMELIMIT_EXCEEDED, DNS_ERROR_RECORD_TIMED_OUT,
    // ERROR_IPSEC_IKE_TIMED_OUT, WSAETIMEDOUT, ERROR_RUNLEVEL_SWITCH_TIMEOUT,
    // ERROR_RUNLEVEL_SWITCH_AGENT_TIMEOUT.
    static constexpr std::array<DWORD, 17> codes = {121,  258,  594,  995,   1053,  1121,  1460,  5910, 7012,
                                                    7040, 8014, 8226, 9705, 10060, 13805, 15402, 15403};
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::string message_from_utf16(DWORD code, std::wstring_view text, Strip strip) {
    while (!text.empty() && is_white_space(text.back())) {
        text.remove_suffix(1);
    }
    while (strip == Strip::both_ends && !text.empty() && is_white_space(text.front())) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return {};
    }
    const int units = static_cast<int>(text.size());  // at most the 2048 of the lookup
    const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), units, nullptr, 0, nullptr,
                                          nullptr);
    std::string message(bytes > 0 ? static_cast<std::size_t>(bytes) : 0, '\0');
    if (bytes <= 0 || WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), units, message.data(), bytes,
                                          nullptr, nullptr) != bytes) {
        return os_error_prefix(code) + " (FormatMessageW() returned invalid UTF-16)";
    }
    return message;
}

std::string system_message(DWORD code, Strip strip) {
    constexpr DWORD language = 0x0800;  // MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT)
    std::array<wchar_t, 2048> buffer{};
    const SystemCalls& calls = system_calls();
    const DWORD length = calls.format_message(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                              code, language, buffer.data(), static_cast<DWORD>(buffer.size()),
                                              nullptr);
    if (length == 0) {
        const DWORD failure = calls.get_last_error();
        return os_error_prefix(code) + " (FormatMessageW() returned error " + std::to_string(failure) + ")";
    }
    const std::wstring_view text(buffer.data(), std::min<std::size_t>(length, buffer.size()));
    return message_from_utf16(code, text.substr(0, text.find(L'\0')), strip);
}

}  // namespace windows

namespace {

using windows::Strip;
using windows::system_calls;
using windows::system_message;

// Opening and clearing report the system's text alone; reads and writes add
// the code, as in "The handle is invalid. (os error 6)".
std::error_code system_code(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

Error system_error(DWORD code) {
    return Error(system_message(code), Error::Kind::port_failed, system_code(code));
}

Error os_error(DWORD code, Error::Kind kind = Error::Kind::port_failed) {
    return Error(system_message(code, Strip::end) + " (os error " + std::to_string(code) + ")", kind,
                 system_code(code));
}

Error read_error(DWORD code) {
    return os_error(code, windows::is_timeout_code(code) ? Error::Kind::timed_out : Error::Kind::port_failed);
}

// One ReadFile or WriteFile moves at most a DWORD's worth of bytes.
DWORD chunk(std::size_t size) { return static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD)); }

// A COM port's handle with two manual-reset events of its own: the cancel
// event, which interrupt() sets, and the completion event of the transfer in
// progress. Every call goes through the table of system calls.
class WindowsDevice final : public SerialDevice {
public:
    WindowsDevice(HANDLE handle, HANDLE cancel_event, HANDLE io_event, std::uint32_t timeout_ms)
        : handle_(handle), cancel_event_(cancel_event), io_event_(io_event), timeout_ms_(timeout_ms) {}

    ~WindowsDevice() override {
        const windows::SystemCalls& calls = system_calls();
        // Bytes the device never took are dropped, so that closing never
        // waits for a device that stopped reading.
        calls.purge_comm(handle_, PURGE_TXCLEAR);
        calls.close_handle(handle_);
        calls.close_handle(cancel_event_);
        calls.close_handle(io_event_);
    }

    void interrupt() noexcept override { system_calls().set_event(cancel_event_); }
    void clear_interrupt() noexcept override { system_calls().reset_event(cancel_event_); }

    Status discard_input() override {
        has_lookahead_ = false;
        if (system_calls().purge_comm(handle_, PURGE_RXABORT | PURGE_RXCLEAR) == 0) {
            return system_error(system_calls().get_last_error());
        }
        return {};
    }

    // The wait is a read of one byte, kept until read_available hands it
    // over: the port's time-outs end it at its first byte, and so does a
    // driver that waits for the whole of a read (Wine's), since one byte is
    // all it asks for. It waits `milliseconds` at most; the driver may end it
    // sooner, after its own time-out.
    Result<Wait> wait_for_input(std::uint32_t milliseconds) override {
        if (has_lookahead_) {
            return Wait::ready;
        }
        DWORD got = 0;
        switch (transfer(Direction::read, &lookahead_, 1, got, milliseconds)) {
            case Transfer::cancelled: return Wait::cancelled;
            case Transfer::failed: return read_error(system_calls().get_last_error());
            case Transfer::done: break;
        }
        if (got == 0) {
            return Wait::timed_out;
        }
        has_lookahead_ = true;
        return Wait::ready;
    }

    // The byte the wait read, then as many as the driver says it holds: a
    // read of no more than that returns at once.
    Result<std::size_t> read_available(std::span<std::uint8_t> bytes) override {
        std::size_t moved = 0;
        if (has_lookahead_ && !bytes.empty()) {
            bytes[0] = lookahead_;
            has_lookahead_ = false;
            moved = 1;
        }
        const std::span<std::uint8_t> rest = bytes.subspan(moved);
        DWORD errors = 0;
        COMSTAT status{};
        const windows::SystemCalls& calls = system_calls();
        if (rest.empty() || calls.clear_comm_error(handle_, &errors, &status) == 0 || status.cbInQue == 0) {
            return moved;
        }
        DWORD got = 0;
        const Transfer read =
            transfer(Direction::read, rest.data(), std::min(chunk(rest.size()), status.cbInQue), got, timeout_ms_);
        if (read == Transfer::failed && moved == 0) {
            return read_error(calls.get_last_error());
        }
        // A failure after the byte in hand comes again at the next call; a
        // cancel is seen by the next wait.
        return moved + (read == Transfer::done ? got : 0);
    }

    Result<std::size_t> write(std::span<const std::uint8_t> bytes, std::uint32_t milliseconds) override {
        DWORD written = 0;
        // A millisecond past the write's time-out the transfer is cancelled
        // and ends with what it moved: not every driver (Wine's) applies the
        // time-outs to an overlapped transfer.
        const DWORD backstop = milliseconds < MAXDWORD - 1 ? static_cast<DWORD>(milliseconds) + 1 : MAXDWORD - 1;
        switch (transfer(Direction::write, const_cast<std::uint8_t*>(bytes.data()), chunk(bytes.size()), written,
                         backstop)) {
            case Transfer::cancelled: return port_errors::cancelled();
            case Transfer::failed: return os_error(system_calls().get_last_error());
            case Transfer::done: break;
        }
        return std::size_t{written};
    }

    // The count is compared with zero, never turned into a time.
    bool output_queued() override {
        DWORD errors = 0;
        COMSTAT status{};
        return system_calls().clear_comm_error(handle_, &errors, &status) != 0 && status.cbOutQue > 0;
    }

private:
    enum class Direction { read, write };
    enum class Transfer { done, failed, cancelled };

    // One ReadFile or WriteFile, waited for until it completes (the port's
    // time-outs end it), the cancel event is set, or `wait_ms` have passed;
    // in the last two cases it is cancelled and waited for again, and ends
    // with what it moved. `failed` leaves its code for GetLastError.
    Transfer transfer(Direction direction, std::uint8_t* data, DWORD size, DWORD& done, DWORD wait_ms) {
        const windows::SystemCalls& calls = system_calls();
        done = 0;
        if (calls.wait_for_single_object(cancel_event_, 0) == WAIT_OBJECT_0) {
            return Transfer::cancelled;
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = io_event_;
        const BOOL completed = direction == Direction::read
                                   ? calls.read_file(handle_, data, size, &done, &overlapped)
                                   : calls.write_file(handle_, data, size, &done, &overlapped);
        if (completed != 0) {
            return Transfer::done;
        }
        if (calls.get_last_error() != ERROR_IO_PENDING) {
            return Transfer::failed;
        }
        const HANDLE events[2] = {io_event_, cancel_event_};
        const DWORD woken = calls.wait_for_multiple_objects(2, events, FALSE, wait_ms);
        const bool cancelled = woken == WAIT_OBJECT_0 + 1;
        if (woken != WAIT_OBJECT_0) {
            calls.cancel_io_ex(handle_, &overlapped);
        }
        if (calls.get_overlapped_result(handle_, &overlapped, &done, TRUE) == 0) {
            const DWORD code = calls.get_last_error();
            if (code == ERROR_OPERATION_ABORTED && woken != WAIT_OBJECT_0) {
                done = 0;  // ended by this side's cancel, with nothing moved
                return cancelled ? Transfer::cancelled : Transfer::done;
            }
            calls.set_last_error(code);
            return Transfer::failed;
        }
        if (cancelled && done == 0) {
            return Transfer::cancelled;
        }
        // Bytes that came as the cancel did are kept; the next call sees the cancel.
        return Transfer::done;
    }

    HANDLE handle_;
    HANDLE cancel_event_;  // set by interrupt(): every wait ends until it is reset
    HANDLE io_event_;      // completion of the transfer in progress
    std::uint32_t timeout_ms_;
    std::uint8_t lookahead_ = 0;  // the byte a wait read, while has_lookahead_
    bool has_lookahead_ = false;
};

struct DeviceHandle {
    using Handle = HANDLE;
    static HANDLE none() { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE handle) { system_calls().close_handle(handle); }
};
using DeviceGuard = HandleGuard<DeviceHandle>;

// The code of a set-up call that failed: the last error, or a real code's
// text when the driver left none.
DWORD failure_code() {
    const DWORD code = system_calls().get_last_error();
    return code != ERROR_SUCCESS ? code : windows::unexplained_failure;
}

// Applies the line settings, raises DTR and sets the time-outs; returns 0 or
// the (never 0) system error code of the failing step, taken before any other call.
DWORD configure(HANDLE handle, std::uint32_t baud_rate, std::uint32_t timeout_ms) {
    static_assert(sizeof(DCB) == 28);
    const windows::SystemCalls& calls = system_calls();
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    if (calls.get_comm_state(handle, &dcb) == 0) {
        return failure_code();
    }
    windows::apply_line_settings(dcb, baud_rate);
    if (calls.set_comm_state(handle, &dcb) == 0) {
        return failure_code();
    }
    // DTR goes on once the line settings are in force; RTS stays off.
    if (calls.escape_comm_function(handle, SETDTR) == 0) {
        return failure_code();
    }
    COMMTIMEOUTS timeouts = windows::port_timeouts(timeout_ms);
    if (calls.set_comm_timeouts(handle, &timeouts) == 0) {
        return failure_code();
    }
    return ERROR_SUCCESS;
}

}  // namespace

Result<std::unique_ptr<DevicePort>> open_device_port(const std::string& name, std::uint32_t baud_rate,
                                                     std::uint32_t timeout_ms) {
    const std::optional<std::wstring> path = windows::device_path(name);
    if (!path) {
        return system_error(ERROR_INVALID_NAME);
    }
    // Share mode 0: nobody else can open the port while this handle lives.
    HANDLE handle = system_calls().create_file(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return system_error(system_calls().get_last_error());
    }
    DeviceGuard guard(handle);
    if (const DWORD failure = configure(handle, baud_rate, timeout_ms); failure != ERROR_SUCCESS) {
        return system_error(failure);
    }
    const windows::SystemCalls& calls = system_calls();
    HANDLE cancel_event = calls.create_event(nullptr, TRUE, FALSE, nullptr);
    HANDLE io_event = cancel_event != nullptr ? calls.create_event(nullptr, TRUE, FALSE, nullptr) : nullptr;
    if (io_event == nullptr) {
        const DWORD code = calls.get_last_error();
        if (cancel_event != nullptr) {
            calls.close_handle(cancel_event);
        }
        return system_error(code);
    }
    auto device = std::make_unique<WindowsDevice>(guard.release(), cancel_event, io_event, timeout_ms);
    return std::make_unique<DevicePort>(std::move(device), baud_rate, timeout_ms);
}

}  // namespace torquill
