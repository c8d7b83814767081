// The pieces of the Windows serial-port facility that are fixed values, kept
// apart from the device calls so that tests can check them one by one.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torquill::windows {

// `\\.\` followed by the name unchanged, in UTF-16; nothing when the name is
// not valid UTF-8 or holds a NUL (which would cut the path short).
std::optional<std::wstring> device_path(const std::string& name);

// The line settings written over the port's current DCB: 8N1, binary, no flow
// control, DTR and RTS under the program's control (both off here; DTR is
// raised afterwards). fTXContinueOnXoff, fDummy2, XonLim, XoffLim, EvtChar and
// the reserved words keep the values the driver reported.
void apply_line_settings(DCB& dcb, std::uint32_t baud_rate);

// A read returns at once with what is there, else at the first byte, else
// after `timeout_ms` with nothing; a write may take `timeout_ms` in all. For
// 0 ms a read returns at once with what is there, and a write may take 1 ms.
COMMTIMEOUTS port_timeouts(std::uint32_t timeout_ms);

// The system calls the port makes, all through this table, so that a test
// can stand in for a driver (tests/cpp/serial_port_windows_test.cpp). The
// port uses the table that `system_calls()` returns at the time of each call.
struct SystemCalls {
    decltype(&::CreateFileW) create_file;
    decltype(&::CloseHandle) close_handle;
    decltype(&::GetCommState) get_comm_state;
    decltype(&::SetCommState) set_comm_state;
    decltype(&::EscapeCommFunction) escape_comm_function;
    decltype(&::SetCommTimeouts) set_comm_timeouts;
    decltype(&::PurgeComm) purge_comm;
    decltype(&::ReadFile) read_file;
    decltype(&::WriteFile) write_file;
    decltype(&::GetLastError) get_last_error;
    decltype(&::FormatMessageW) format_message;
    decltype(&::ClearCommError) clear_comm_error;
    // The overlapped transfers, their waits and the cancel.
    decltype(&::SetLastError) set_last_error;
    decltype(&::CreateEventW) create_event;
    decltype(&::SetEvent) set_event;
    decltype(&::ResetEvent) reset_event;
    decltype(&::WaitForSingleObject) wait_for_single_object;
    decltype(&::WaitForMultipleObjects) wait_for_multiple_objects;
    decltype(&::CancelIoEx) cancel_io_ex;
    decltype(&::GetOverlappedResult) get_overlapped_result;
};

// The Win32 functions themselves, unless a test has put others in.
SystemCalls& system_calls();

// The code a set-up step's failure reports when the driver left no error
// code behind (ERROR_GEN_FAILURE: "A device attached to the system is not
// functioning."): a failed call is a failure whatever the last error says.
inline constexpr DWORD unexplained_failure = ERROR_GEN_FAILURE;

// The system error codes of a failed read that count as a time-out, so that
// the acknowledged write tries again instead of giving up.
bool is_timeout_code(DWORD code);

// Opening and clearing strip the system's text at both ends; reads and
// writes, which add " (os error N)", only at its end.
enum class Strip { both_ends, end };

// The system's text for `code` in the system's default language; for a code
// the system has no text for, "OS Error N (FormatMessageW() returned error M)".
std::string system_message(DWORD code, Strip strip = Strip::both_ends);

// `text` (as FormatMessageW left it, up to its first NUL) in UTF-8 with white
// space stripped; "OS Error N (FormatMessageW() returned invalid UTF-16)" when
// it cannot be decoded.
std::string message_from_utf16(DWORD code, std::wstring_view text, Strip strip = Strip::both_ends);

}  // namespace torquill::windows
