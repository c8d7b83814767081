// The fixed values of the Windows serial port: device path, DCB, time-outs,
// time-out codes and system texts; and the port's handling of what a driver
// answers, with a stand-in driver put into the port's table of system calls.
// The port against a simulated controller is tested from Python (tests/windows).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <memory>
#include <optional>
#include <utility>
#include <chrono>
#include <vector>

#include "deadline.h"
#include "serial_port.h"
#include "serial_port_windows.h"

namespace torquill::windows {
namespace {

// Bit fields have no address, so the word is copied out whole; this lets a test compare all 32
// flags at once, the reserved ones included.
std::uint32_t flags_word(const DCB& dcb) {
    // The bit fields follow DCBlength and BaudRate as one 32-bit word.
    std::uint32_t word = 0;
    // Offset 8 is the two 4-byte members in front: DCBlength at 0 and BaudRate at 4. memcpy reads
    // the word without breaking the aliasing rules.
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&dcb) + 8, sizeof word);
    return word;
}

// The counterpart of flags_word: it presets the flags a driver might report, including reserved
// bits that have no convenient field to assign.
void set_flags_word(DCB& dcb, std::uint32_t word) {
    std::memcpy(reinterpret_cast<unsigned char*>(&dcb) + 8, &word, sizeof word);
}

TEST(LineSettings, KeepOnlyTheContinueAndReservedFlagsAndSetBinary) {
    // All ones and all zeros show which bits are cleared and which are set; 0x00007F7F holds just
    // the bits to be cleared, 0xFFFF8080 just those to be kept.
    for (const std::uint32_t before : {0xFFFFFFFFU, 0x00000000U, 0x12345678U, 0x00007F7FU, 0xFFFF8080U}) {
        DCB dcb{};
        dcb.DCBlength = sizeof(DCB);
        set_flags_word(dcb, before);
        apply_line_settings(dcb, 38400);
        // The mask keeps bit 7 (fTXContinueOnXoff) and bits 15 to 31 (reserved), and bit 0
        // (fBinary) is then set. So 0x12345678 becomes 0x12340001, and 0x00007F7F becomes 1.
        EXPECT_EQ(flags_word(dcb), (before & 0xFFFF8080U) | 1U) << std::hex << before;
    }
}

TEST(LineSettings, WriteTheTableAndKeepTheRest) {
    DCB dcb{};
    // A pattern that differs from each value the settings write, so a field that was left alone
    // can be told from one that was set.
    std::memset(&dcb, 0xA5, sizeof dcb);
    dcb.DCBlength = 28;
    apply_line_settings(dcb, 250000);
    // Pins the structure's size, on which the literal 28 above and the fixed offset in flags_word
    // rest.
    EXPECT_EQ(sizeof(DCB), 28U);
    EXPECT_EQ(dcb.DCBlength, 28U);
    EXPECT_EQ(dcb.BaudRate, 250000U);
    EXPECT_EQ(dcb.fBinary, 1U);
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
    EXPECT_EQ(dcb.ErrorChar, 0x00);
    EXPECT_EQ(dcb.EofChar, 0x1A);
    // As the driver reported them.
    EXPECT_EQ(dcb.wReserved, 0xA5A5);
    EXPECT_EQ(dcb.XonLim, 0xA5A5);
    EXPECT_EQ(dcb.XoffLim, 0xA5A5);
    // EvtChar is a plain char, which is signed on common Windows targets: without the cast 0xA5
    // would compare as -91, not 165.
    EXPECT_EQ(static_cast<unsigned char>(dcb.EvtChar), 0xA5);
    EXPECT_EQ(dcb.wReserved1, 0xA5A5);
}

// With interval and multiplier both MAXDWORD and a constant between 0 and MAXDWORD, Windows
// returns at once with the bytes already there, or else waits up to the constant for the first
// one.
TEST(Timeouts, ReadReturnsWhatIsThereOrTheFirstByteAndWritesGetTheSameLimit) {
    // 4294967294 is MAXDWORD - 1, the largest constant for which Windows defines this combination.
    for (const std::uint32_t t : {1U, 250U, 4294967294U}) {
        const COMMTIMEOUTS timeouts = port_timeouts(t);
        EXPECT_EQ(timeouts.ReadIntervalTimeout, 0xFFFFFFFFU);
        EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 0xFFFFFFFFU);
        EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, t);
        EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0U);
        EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, t);
    }
}

// The MAXDWORD multiplier is defined just for a constant above 0, so a limit of 0 needs a
// different combination instead of the usual one with t = 0.
TEST(Timeouts, ZeroMillisecondsReadsWhatIsThereAtOnceWithADefinedSetting) {
    // MAXDWORD with both read totals 0: the documented immediate return.
    const COMMTIMEOUTS timeouts = port_timeouts(0);
    EXPECT_EQ(timeouts.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 0U);
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 0U);
    EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0U);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 1U);  // 0 would be no limit
}

// The list is exact and not a range: 121 counts while 120 and 122 don't, and 258 counts while 259
// doesn't. A code added to is_timeout_code needs its place in the first list here.
TEST(TimeoutCodes, ExactlyTheListedCodesCountAsTimeOuts) {
    for (const DWORD code : std::initializer_list<DWORD>{121, 258, 594, 995, 1053, 1121, 1460, 5910, 7012, 7040, 8014, 8226, 9705, 10060, 13805,
                             15402, 15403}) {
        EXPECT_TRUE(is_timeout_code(code)) << code;
    }
    // Neighbours, and the failures of a vanished or refused device.
    for (const DWORD code : std::initializer_list<DWORD>{0, 1, 2, 5, 6, 22, 31, 50, 87, 120, 122, 259, 996, 1052, 1167, 1461, 10054, 10061,
                             15404}) {
        EXPECT_FALSE(is_timeout_code(code)) << code;
    }
}

TEST(DevicePath, IsThePrefixAndTheNameUnchanged) {
    EXPECT_EQ(device_path("COM3"), std::wstring(L"\\\\.\\COM3"));
    EXPECT_EQ(device_path("COM10"), std::wstring(L"\\\\.\\COM10"));
    // A name that already carries the prefix gets it a second time: the function doesn't look at
    // what the name holds.
    EXPECT_EQ(device_path("\\\\.\\COM1"), std::wstring(L"\\\\.\\\\\\.\\COM1"));
    EXPECT_EQ(device_path(""), std::wstring(L"\\\\.\\"));
    // UTF-8 in, UTF-16 out: the bytes C3 B6 become the one unit U+00F6, and the four bytes F0 9F
    // 98 80 become a surrogate pair.
    EXPECT_EQ(device_path("P\xC3\xB6rt\xF0\x9F\x98\x80"), std::wstring(L"\\\\.\\P\u00F6rt\U0001F600"));
    // The explicit length 6 keeps the NUL and the x in the string; without it the constructor
    // would stop at the NUL and test plain COM1. A wide path with a NUL inside would likewise end
    // there and name another device.
    EXPECT_FALSE(device_path(std::string("COM1\0x", 6)).has_value());
    // The byte FF occurs nowhere in valid UTF-8, so there is no path to give.
    EXPECT_FALSE(device_path("COM\xFF").has_value());
}

TEST(SystemMessage, IsStrippedAsEachCallerNeeds) {
    EXPECT_EQ(message_from_utf16(2, L"  \tThe system cannot find the file specified.\r\n"),
              "The system cannot find the file specified.");
    // Strip::end leaves the leading space alone, and the no-break space counts as white space just
    // as the line break does.
    EXPECT_EQ(message_from_utf16(2, L" Text\u00A0\r\n", Strip::end), " Text");
    EXPECT_EQ(message_from_utf16(2, L"K\u00F6nnte nicht\u3000"), "K\xC3\xB6nnte nicht");
    EXPECT_EQ(message_from_utf16(2, L"\r\n"), "");
    // D800 is the first half of a surrogate pair, but B follows in place of the second half. The
    // result is then the fallback text with the code, not the readable part of the message.
    const wchar_t lone_surrogate[] = {L'A', static_cast<wchar_t>(0xD800), L'B', 0};
    EXPECT_EQ(message_from_utf16(7, lone_surrogate), "OS Error 7 (FormatMessageW() returned invalid UTF-16)");
}

TEST(SystemMessage, ComesFromTheSystemOrSaysWhyNot) {
    // What holds in any language: a text was found, and it is stripped.
    for (const DWORD code : std::initializer_list<DWORD>{ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE}) {
        const std::string text = system_message(code);
        EXPECT_FALSE(text.empty()) << code;
        // rfind with position 0 can match at the very start only, so this says that the text does
        // not begin like the fallback messages.
        EXPECT_NE(text.rfind("OS Error ", 0), 0U) << text;
        // isspace is undefined for negative values, and bytes of non-ASCII letters are negative in
        // a signed char; hence the cast.
        EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back()))) << text;
        EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.front()))) << text;
    }
    EXPECT_NE(system_message(ERROR_FILE_NOT_FOUND), system_message(ERROR_ACCESS_DENIED));
    // 305419896 is 0x12345678 in decimal, and 317 is the code Windows gives when it has no text
    // for a message number.
    EXPECT_EQ(system_message(0x12345678), "OS Error 305419896 (FormatMessageW() returned error 317)");
}

// Runs on the real system calls, with no FakeDriver in place, so it relies on the machine having
// no COM199.
TEST(OpenPort, AMissingPortGivesTheSystemsTextForAFileNotFound) {
    auto port = open_port("COM199", 38400, 10);
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().message(), system_message(ERROR_FILE_NOT_FOUND));
    // The name for which device_path gives no path: the opening reports it as an invalid name, not
    // as a missing file.
    auto with_nul = open_port(std::string("COM1\0x", 6), 38400, 10);
    ASSERT_FALSE(with_nul.ok());
    EXPECT_EQ(with_nul.error().message(), system_message(ERROR_INVALID_NAME));
}

// A driver that answers from a script, put into the port's system calls for
// the life of the object, on a clock of its own: bytes arrive at given times,
// a read with nothing there is pending until a byte comes (or the driver's
// time-out, or a cancel), and waits move the clock instead of sleeping.
class FakeDriver {
public:
    // The table holds plain function pointers with no room for an object, so the static functions
    // below find their driver here. It follows that one FakeDriver at most may be alive at a time.
    static inline FakeDriver* current = nullptr;
    // An arbitrary value that is compared and never dereferenced; tests look for it in `closed`.
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x4C4));
    std::vector<std::string> calls;     // the set-up, purge and status calls, in order
    std::vector<HANDLE> closed;
    std::string failing_call;           // this call fails...
    DWORD failure_code = ERROR_SUCCESS;  // ...leaving this as the last error
    DWORD last_error = ERROR_SUCCESS;
    COMMTIMEOUTS timeouts{};
    DWORD purge_flags = 0;
    DWORD write_limit = MAXDWORD;       // the most one WriteFile takes
    std::vector<std::vector<std::uint8_t>> writes;
    std::deque<std::pair<std::chrono::milliseconds, std::uint8_t>> input;  // each byte and when it arrives
    // Unlike failing_call this is not a name but the code itself, and it fails each read until it
    // is set back to ERROR_SUCCESS.
    DWORD read_failure = ERROR_SUCCESS;
    DWORD text_code = 0;                // FormatMessageW gives `text` for this code
    std::wstring text;
    DWORD out_queue = 0;                // what ClearCommError reports as not yet sent
    // Wine's serial driver: a read completes only when all its bytes are
    // in, the time-outs do not end an overlapped read, and a cancelled
    // read's bytes are lost.
    bool whole_reads_only = false;
    std::optional<std::chrono::milliseconds> cancel_at;  // interrupt() from another thread then
    int pending_reads = 0;              // reads that went pending
    int cancels = 0;                    // CancelIoEx calls

    // The real table and clock are saved before anything is replaced, and `current` is set before
    // the fake functions go in, because they dereference it.
    FakeDriver() : saved_(system_calls()), saved_clock_(link_clock()) {
        current = this;
        // Deadlines and the port's waits must run on the same clock as the script, or the exact
        // end times the tests compare could not hold.
        link_clock() = &now;
        // The entries are matched to the members of SystemCalls by position, so a change in that
        // structure's order has to be repeated here.
        system_calls() = {&create_file, &close_handle, &get_comm_state, &set_comm_state, &escape,
                          &set_timeouts, &purge,       &read,           &write,          &get_last_error,
                          &format_message, &clear_comm_error, &set_last_error, &create_event, &set_event,
                          &reset_event, &wait_one,     &wait_many,      &cancel_io,      &overlapped_result};
    }
    // A copy would restore the saved table a second time, and `current` would still point at the
    // first object.
    FakeDriver(const FakeDriver&) = delete;
    FakeDriver& operator=(const FakeDriver&) = delete;
    // A port calls the table when it closes, so it has to go before its driver. The tests declare
    // the driver first, and locals are destroyed in reverse order.
    ~FakeDriver() {
        system_calls() = saved_;
        link_clock() = saved_clock_;
        current = nullptr;
    }

    // Time since the driver was made.
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_ - LinkTime{});
    }
    // Calls must come in order of time: arrived() counts from the front and stops at the first
    // byte still to come, so an earlier byte behind a later one would be held back.
    void arrive(std::chrono::milliseconds at, const std::vector<std::uint8_t>& bytes) {
        for (const std::uint8_t byte : bytes) {
            input.emplace_back(at, byte);
        }
    }

private:
    // One overlapped read from start to end: read() creates it, wait_many() or cancel_io()
    // finishes it, and overlapped_result() hands over its outcome and clears it. `buffer` belongs
    // to the caller and must live until then.
    struct Pending {
        std::uint8_t* buffer = nullptr;
        DWORD size = 0;
        DWORD done = 0;
        bool finished = false;
        bool aborted = false;
    };

    SystemCalls saved_;
    NowFunction saved_clock_;
    // Moved by wait_many() alone, so the other calls take no time at all.
    LinkTime clock_{};
    // Stands for the port's cancel event, whichever handle is passed. It stays set until
    // reset_event(), like an event that needs a manual reset.
    bool cancel_set_ = false;
    std::optional<Pending> pending_;

    static LinkTime now() noexcept { return current->clock_; }
    // A byte due exactly now counts as arrived. Nothing is removed, so the count also serves the
    // queue length in clear_comm_error().
    static std::size_t arrived() {
        std::size_t count = 0;
        while (count < current->input.size() && current->input[count].first <= current->elapsed()) {
            ++count;
        }
        return count;
    }
    static DWORD take(std::uint8_t* buffer, DWORD size) {
        DWORD got = 0;
        // The count is taken once before the loop, since each pop shortens the queue; it then ends
        // at the buffer's size or the arrived bytes, whichever is less.
        for (std::size_t there = arrived(); got < size && there > 0; --there) {
            buffer[got++] = current->input.front().second;
            current->input.pop_front();
        }
        return got;
    }
    static BOOL step(const char* name) {
        // The name is recorded before the failure is decided, so a failed call is in `calls` too,
        // as its last entry if nothing follows.
        current->calls.emplace_back(name);
        if (current->failing_call == name) {
            current->last_error = current->failure_code;
            return FALSE;
        }
        return TRUE;
    }
    static HANDLE WINAPI create_file(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
        return step("CreateFileW") ? current->handle : INVALID_HANDLE_VALUE;
    }
    static BOOL WINAPI close_handle(HANDLE handle) {
        // Closings go to a list of their own and not through step(), so they don't show up in the
        // call sequences that the tests compare.
        current->closed.push_back(handle);
        return TRUE;
    }
    static BOOL WINAPI get_comm_state(HANDLE, LPDCB) { return step("GetCommState"); }
    static BOOL WINAPI set_comm_state(HANDLE, LPDCB) { return step("SetCommState"); }
    static BOOL WINAPI escape(HANDLE, DWORD) { return step("EscapeCommFunction"); }
    static BOOL WINAPI set_timeouts(HANDLE, LPCOMMTIMEOUTS timeouts) {
        current->timeouts = *timeouts;
        return step("SetCommTimeouts");
    }
    static BOOL WINAPI purge(HANDLE, DWORD flags) {
        current->purge_flags = flags;
        // Just the bytes that have arrived are dropped: with bytes at 20 and 260 ms, a purge at
        // 100 ms leaves the second. A purge scripted to fail drops none.
        if ((flags & PURGE_RXCLEAR) != 0 && current->failing_call != "PurgeComm") {
            current->input.erase(current->input.begin(), current->input.begin() + static_cast<std::ptrdiff_t>(arrived()));
        }
        return step("PurgeComm");
    }
    static BOOL WINAPI read(HANDLE, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED) {
        *got = 0;
        if (current->read_failure != ERROR_SUCCESS) {
            current->last_error = current->read_failure;
            return FALSE;
        }
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        // An ordinary driver completes at once with what is there, Wine's when the whole request
        // can be filled. With 3 of 7 bytes in, the first gives 3 and the second goes pending.
        if (arrived() >= (current->whole_reads_only ? size : 1)) {
            *got = take(bytes, size);
            return TRUE;
        }
        ++current->pending_reads;
        current->pending_ = Pending{bytes, size};
        // This is how Windows reports an overlapped read that has started: FALSE, with
        // ERROR_IO_PENDING as the last error. Other codes mean that the read failed.
        current->last_error = ERROR_IO_PENDING;
        return FALSE;
    }
    // Writes complete at once and never go pending. Each successful call is stored separately,
    // even an empty one, so tests can see how the port split its data.
    static BOOL WINAPI write(HANDLE, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED) {
        if (current->failing_call == "WriteFile") {
            *written = 0;
            current->last_error = current->failure_code;
            return FALSE;
        }
        *written = std::min(size, current->write_limit);
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        current->writes.emplace_back(bytes, bytes + *written);
        return TRUE;
    }
    static DWORD WINAPI get_last_error() { return current->last_error; }
    static void WINAPI set_last_error(DWORD code) { current->last_error = code; }
    static BOOL WINAPI clear_comm_error(HANDLE, LPDWORD errors, LPCOMSTAT status) {
        *errors = 0;
        *status = COMSTAT{};
        // A count above 0 means that the request has not fully left, which lets the port tell a
        // stuck line from a silent controller.
        status->cbOutQue = current->out_queue;
        status->cbInQue = static_cast<DWORD>(arrived());
        return step("ClearCommError");
    }
    static HANDLE WINAPI create_event(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) {
        // The counter is shared by all drivers and starts above the port's handle value 0x4C4, so
        // an event in `closed` can't be mistaken for the port.
        static std::uintptr_t next = 0xE00;
        return reinterpret_cast<HANDLE>(next++);
    }
    static BOOL WINAPI set_event(HANDLE) {
        current->cancel_set_ = true;  // the only event the port sets
        return TRUE;
    }
    static BOOL WINAPI reset_event(HANDLE) {
        current->cancel_set_ = false;
        return TRUE;
    }
    // Asks whether a cancel is set and returns at once: the time limit is ignored and the clock
    // stays where it is.
    static DWORD WINAPI wait_one(HANDLE, DWORD) { return current->cancel_set_ ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
    // The pending read completes when its bytes are in or, unless the driver
    // is Wine's, after the port's read time-out; the cancel comes when the
    // script says; otherwise the wait runs out. The clock moves to whichever is first.
    static DWORD WINAPI wait_many(DWORD, const HANDLE*, BOOL, DWORD wait_ms) {
        FakeDriver& d = *current;
        const auto start = d.elapsed();
        auto end = start + std::chrono::milliseconds(wait_ms);
        DWORD woken = WAIT_TIMEOUT;
        if (d.pending_ && !d.pending_->finished) {
            // The read completes when the last byte it needs is in, so the time of input[needed -
            // 1] decides.
            const std::size_t needed = d.whole_reads_only ? d.pending_->size : 1;
            if (d.input.size() >= needed && d.input[needed - 1].first <= end) {
                // Bytes that came before the wait began have an earlier time; max keeps the clock
                // from running backwards.
                end = std::max(start, d.input[needed - 1].first);
                woken = WAIT_OBJECT_0;
            }
            const auto driver_timeout = start + std::chrono::milliseconds(d.timeouts.ReadTotalTimeoutConstant);
            // The strict comparison lets a byte win a tie: for a read started at 0 ms with a 100
            // ms time-out, a byte due at 100 ms is still delivered. With no byte the read
            // completes at 100 ms with a count of 0.
            if (!d.whole_reads_only && driver_timeout < end) {
                end = driver_timeout;
                woken = WAIT_OBJECT_0;
            }
        }
        // Checked last and with <=, so a cancel due at the same moment as the read or the limit
        // wins. It is cleared once used and so fires one time.
        if (d.cancel_at && *d.cancel_at <= end) {
            end = std::max(start, *d.cancel_at);
            d.cancel_at.reset();
            d.cancel_set_ = true;
            woken = WAIT_OBJECT_0 + 1;
        }
        // The clock must move before take(), which hands out just the bytes that have arrived by
        // the current time; otherwise the read would complete without the byte that woke it.
        d.clock_ = LinkTime{} + end;
        if (woken == WAIT_OBJECT_0 && d.pending_) {
            d.pending_->done = take(d.pending_->buffer, d.pending_->size);
            d.pending_->finished = true;
        }
        return woken;
    }
    static BOOL WINAPI cancel_io(HANDLE, LPOVERLAPPED) {
        ++current->cancels;
        // A read that has already finished is left alone, so its bytes still reach the caller
        // through overlapped_result().
        if (current->pending_ && !current->pending_->finished) {
            if (current->whole_reads_only) {
                // The bytes leave the queue but `done` stays 0, so nobody is told of them. On an
                // ordinary driver they stay queued for the next read.
                take(current->pending_->buffer, current->pending_->size);  // lost with the cancel
            }
            current->pending_->aborted = true;
            current->pending_->finished = true;
        }
        return TRUE;
    }
    static BOOL WINAPI overlapped_result(HANDLE, LPOVERLAPPED, LPDWORD done, BOOL) {
        // value() throws if no read is pending, so asking twice for the same result shows up as a
        // test failure.
        const Pending finished = current->pending_.value();
        current->pending_.reset();
        *done = finished.done;
        if (finished.aborted) {
            current->last_error = ERROR_OPERATION_ABORTED;
            return FALSE;
        }
        return TRUE;
    }
    static DWORD WINAPI format_message(DWORD flags, LPCVOID source, DWORD code, DWORD language, LPWSTR buffer,
                                       DWORD size, va_list* arguments) {
        if (code == current->text_code) {
            // One unit is kept for the terminating NUL, and the length returned leaves it out, as
            // FormatMessageW does.
            const std::size_t units = std::min<std::size_t>(current->text.size(), size - 1);
            std::copy_n(current->text.c_str(), units, buffer);
            buffer[units] = L'\0';
            return static_cast<DWORD>(units);
        }
        // Other codes go to the real system, so tests can call system_message() for their expected
        // texts while the driver is in place.
        return current->saved_.format_message(flags, source, code, language, buffer, size, arguments);
    }
};

// The driver must already be in place, as its constructor puts it there; the parameter is needed
// just to clear the set-up calls, so that a test sees its own.
std::unique_ptr<SerialPort> open_on(FakeDriver& driver, std::uint32_t timeout_ms = 100,
                                    std::uint32_t baud_rate = 38400) {
    auto port = open_port("COM3", baud_rate, timeout_ms);
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. After a failure the caller gets a null pointer.
    EXPECT_TRUE(port.ok()) << (port.ok() ? "" : port.error().message());
    driver.calls.clear();
    return port.ok() ? std::move(port.value()) : nullptr;
}

TEST(PortSetUp, AFailedStepFailsTheOpeningWithItsTextRunsNoLaterStepAndClosesTheHandle) {
    const std::vector<std::string> steps = {"GetCommState", "SetCommState", "EscapeCommFunction",
                                            "SetCommTimeouts"};
    for (std::size_t failing = 0; failing < steps.size(); ++failing) {
        // ERROR_SUCCESS: the driver failed the call and left no code; the
        // opening fails all the same, with a real code's text.
        for (const DWORD code : {static_cast<DWORD>(ERROR_ACCESS_DENIED), static_cast<DWORD>(ERROR_SUCCESS)}) {
            FakeDriver driver;
            driver.failing_call = steps[failing];
            driver.failure_code = code;
            auto port = open_port("COM3", 38400, 100);
            ASSERT_FALSE(port.ok()) << steps[failing] << " " << code;
            // A message for code 0 would tell of success, so ERROR_GEN_FAILURE stands in for it.
            const DWORD shown = code == ERROR_SUCCESS ? static_cast<DWORD>(ERROR_GEN_FAILURE) : code;
            EXPECT_EQ(port.error().message(), system_message(shown)) << steps[failing];
            std::vector<std::string> expected = {"CreateFileW"};
            // The + 1 includes the failed step itself: with failing = 1 the expected calls are
            // CreateFileW, GetCommState and SetCommState, and nothing after them, not even a
            // purge.
            expected.insert(expected.end(), steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(failing) + 1);
            EXPECT_EQ(driver.calls, expected);
            EXPECT_EQ(driver.closed, std::vector<HANDLE>{driver.handle}) << steps[failing];
        }
    }
}

TEST(PortSetUp, TheTimeOutsWrittenAreTheOnesForTheTimeout) {
    for (const std::uint32_t t : {0U, 1U, 250U}) {
        FakeDriver driver;
        auto port = open_port("COM3", 38400, t);
        ASSERT_TRUE(port.ok());
        const COMMTIMEOUTS expected = port_timeouts(t);
        // COMMTIMEOUTS is five DWORDs with no padding, so comparing the bytes compares the fields.
        EXPECT_EQ(std::memcmp(&driver.timeouts, &expected, sizeof expected), 0) << t;
        port.value().reset();
        ASSERT_EQ(driver.closed.size(), 3U) << t;  // the handle once, when the port goes, and its two events
        EXPECT_EQ(driver.closed.front(), driver.handle);
    }
}

TEST(PortCalls, AFailedPurgeGivesTheSystemsTextAlone) {
    FakeDriver driver;
    auto port = open_on(driver);
    driver.failing_call = "PurgeComm";
    driver.failure_code = ERROR_INVALID_HANDLE;
    const Status discarded = port->discard_input();
    ASSERT_FALSE(discarded.ok());
    EXPECT_EQ(discarded.error().message(), system_message(ERROR_INVALID_HANDLE));
    // PURGE_RXABORT (2) and PURGE_RXCLEAR (8): bytes waiting to be sent are not touched.
    EXPECT_EQ(driver.purge_flags, 0x0AU);
}

TEST(PortCalls, ReadAndWriteFailuresAddTheCodeAndStripTheTextAtItsEndOnly) {
    FakeDriver driver;
    auto port = open_on(driver);
    driver.text_code = ERROR_GEN_FAILURE;
    // A text with white space at both ends shows which end is stripped; the system's own messages
    // have none in front to lose.
    driver.text = L"  Leading space kept.\r\n";
    driver.failing_call = "WriteFile";
    driver.failure_code = ERROR_GEN_FAILURE;
    const std::uint8_t bytes[] = {1, 2, 3};
    const Status sent = port->send_all(bytes);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "  Leading space kept. (os error 31)");
    EXPECT_FALSE(sent.error().timed_out());
    driver.read_failure = ERROR_GEN_FAILURE;
    std::uint8_t reply[2] = {};
    const Status received = port->receive_exact(reply);
    ASSERT_FALSE(received.ok());
    EXPECT_EQ(received.error().message(), "  Leading space kept. (os error 31)");
    EXPECT_FALSE(received.error().timed_out());
}

TEST(PortCalls, AReadFailingWithATimeOutCodeCountsAsATimeOut) {
    for (const DWORD code : std::initializer_list<DWORD>{121, 1460, 995}) {
        FakeDriver driver;
        auto port = open_on(driver);
        driver.read_failure = code;
        std::uint8_t reply[1] = {};
        const Status received = port->receive_exact(reply);
        ASSERT_FALSE(received.ok());
        EXPECT_TRUE(received.error().timed_out()) << code;
        EXPECT_EQ(received.error().message(),
                  system_message(code, Strip::end) + " (os error " + std::to_string(code) + ")");
    }
}

TEST(PortCalls, WritesRepeatForTheRestAndANothingTakenWriteFails) {
    FakeDriver driver;
    auto port = open_on(driver);
    driver.write_limit = 3;
    const std::uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(port->send_all(bytes).ok());
    EXPECT_EQ(driver.writes, (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}, {4, 5, 6}, {7, 8}}));
    driver.writes.clear();
    // The driver now reports success with 0 bytes taken. Without an error for that, the loop over
    // the rest would never end.
    driver.write_limit = 0;
    const Status sent = port->send_all(bytes);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "failed to write whole buffer");
    EXPECT_FALSE(sent.error().timed_out());
    EXPECT_EQ(driver.writes.size(), 1U);  // no second try
}

TEST(PortCalls, ClosingDropsUnsentBytesFirst) {
    FakeDriver driver;
    auto port = open_on(driver);
    port.reset();
    EXPECT_EQ(driver.calls, std::vector<std::string>{"PurgeComm"});
    // Just the output is cleared, where discard_input() clears just the input.
    EXPECT_EQ(driver.purge_flags, static_cast<DWORD>(PURGE_TXCLEAR));
    ASSERT_EQ(driver.closed.size(), 3U);
    EXPECT_EQ(driver.closed.front(), driver.handle);
}

// A reply's timing and what the read gives, on a driver that keeps the read
// time-outs and on Wine's, which completes a read only when all its bytes
// are in and loses a cancelled read's bytes. The request goes at 0 ms; the
// time-out is 100 ms and the request's two bytes take 1 ms at 38400 baud,
// so the reply is awaited until 101 ms and each later pause for 100 ms.
TEST(PortReads, EachReplyTimingGivesItsOutcomeOnEveryDriver) {
    using std::chrono::milliseconds;
    struct Piece {
        int at_ms;
        std::vector<std::uint8_t> bytes;
    };
    const struct {
        const char* name;
        std::vector<Piece> pieces;
        std::size_t wanted;
        const char* failure;  // nullptr: the read succeeds
        ErrorKind kind;
        // The fake clock's time when receive_exact() returns, checked exactly for failures as well
        // as successes.
        int ends_at_ms;
        DWORD out_queue = 0;
        std::optional<int> cancel_at_ms = std::nullopt;
    } cases[] = {
        {"whole at once", {{5, {1, 2, 3, 4, 5, 6, 7}}}, 7, nullptr, ErrorKind::timed_out, 5},
        {"in pieces 45 ms apart",
         {{10, {1}}, {55, {2}}, {100, {3}}, {145, {4}}, {190, {5}}, {235, {6}}, {280, {7}}},
         7, nullptr, ErrorKind::timed_out, 280},
        {"first byte at the end of the reply's wait", {{100, {9}}}, 1, nullptr, ErrorKind::timed_out, 100},
        {"silent", {}, 1, "Operation timed out", ErrorKind::timed_out, 101},
        {"cut short", {{10, {1, 2, 3}}}, 7, "Operation timed out", ErrorKind::damaged_reply, 110},
        {"a pause longer than the time-out", {{10, {1}}, {150, {2}}}, 2, "Operation timed out",
         ErrorKind::damaged_reply, 110},
        {"silent while the request is still queued", {}, 1, "failed to write whole buffer", ErrorKind::port_failed,
         101, 1},
        {"cancelled while waiting", {}, 1, "cancelled", ErrorKind::interrupted, 30, 0, 30},
    };
    for (const bool wine : {false, true}) {
        for (const auto& c : cases) {
            FakeDriver driver;
            auto port = open_on(driver, 100, 38400);
            // Switched after the opening, so both rounds run the same set-up and differ in how
            // reads behave.
            driver.whole_reads_only = wine;
            driver.out_queue = c.out_queue;
            if (c.cancel_at_ms) {
                driver.cancel_at = milliseconds(*c.cancel_at_ms);
            }
            for (const Piece& piece : c.pieces) {
                driver.arrive(milliseconds(piece.at_ms), piece.bytes);
            }
            // Each byte takes 10 bits on the line with its start and stop bit: 20 bits at 38400
            // baud are about 0.52 ms, counted as 1 ms, which gives the 101 ms of the silent case.
            const std::uint8_t request[] = {0x80, 0x10};
            ASSERT_TRUE(port->send_all(request).ok());
            std::vector<std::uint8_t> reply(c.wanted);
            const Status received = port->receive_exact(reply);
            const std::string which = std::string(c.name) + (wine ? " (Wine)" : "");
            // The pause restarts with each byte: seven bytes 45 ms apart succeed at 280 ms, far
            // beyond 101, while three bytes at 10 ms and then silence fail at 110.
            EXPECT_EQ(driver.elapsed(), milliseconds(c.ends_at_ms)) << which;
            if (c.failure == nullptr) {
                ASSERT_TRUE(received.ok()) << which << ": " << received.error().message();
                std::vector<std::uint8_t> sent;
                for (const Piece& piece : c.pieces) {
                    sent.insert(sent.end(), piece.bytes.begin(), piece.bytes.end());
                }
                EXPECT_EQ(reply, sent) << which;
            } else {
                ASSERT_FALSE(received.ok()) << which;
                EXPECT_EQ(received.error().message(), c.failure) << which;
                EXPECT_EQ(received.error().kind(), c.kind) << which;
            }
        }
    }
}

TEST(PortReads, WaitingOutALateReplyDropsWhatArrivesUntilTheDeadline) {
    using std::chrono::milliseconds;
    for (const bool wine : {false, true}) {
        FakeDriver driver;
        auto port = open_on(driver);
        driver.whole_reads_only = wine;
        // The 150 ms between the first two arrivals exceed the port's 100 ms time-out, so a quiet
        // spell must not end the discarding early; 0xBB comes 10 ms after the deadline and has to
        // survive.
        driver.arrive(milliseconds(20), {0xAA, 0xAB});
        driver.arrive(milliseconds(170), {0xAC});
        driver.arrive(milliseconds(260), {0xBB});
        ASSERT_TRUE(port->discard_until(Deadline::after(milliseconds(250))).ok());
        EXPECT_EQ(driver.elapsed(), milliseconds(250)) << wine;  // a deadline, however the line is busy
        std::uint8_t reply[1] = {};
        ASSERT_TRUE(port->receive_exact(reply).ok());
        // On Wine's driver this also shows that no discarding read was left pending past the
        // deadline, where it would have swallowed the byte.
        EXPECT_EQ(reply[0], 0xBB) << wine;
    }
}

}  // namespace
}  // namespace torquill::windows
