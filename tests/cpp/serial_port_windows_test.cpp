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
#include <vector>

#include "serial_port.h"
#include "serial_port_windows.h"

namespace torquill::windows {
namespace {

// Reads all the flag bits at once, so a test can compare bits that have no named field of their
// own, such as the reserved ones.
std::uint32_t flags_word(const DCB& dcb) {
    // The bit fields follow DCBlength and BaudRate as one 32-bit word.
    std::uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&dcb) + 8, sizeof word);
    return word;
}

void set_flags_word(DCB& dcb, std::uint32_t word) {
    // Copied byte by byte with memcpy because the bit fields cannot be addressed and a pointer
    // cast to a 32-bit integer would break the aliasing rules.
    std::memcpy(reinterpret_cast<unsigned char*>(&dcb) + 8, &word, sizeof word);
}

TEST(LineSettings, KeepOnlyTheContinueAndReservedFlagsAndSetBinary) {
    // All ones shows which flags are cleared, all zeros which are set. 0x00007F7F holds just the
    // bits to be cleared or rewritten, and 0xFFFF8080 just the ones to be kept.
    for (const std::uint32_t before : {0xFFFFFFFFU, 0x00000000U, 0x12345678U, 0x00007F7FU, 0xFFFF8080U}) {
        DCB dcb{};
        dcb.DCBlength = sizeof(DCB);
        set_flags_word(dcb, before);
        apply_line_settings(dcb, 38400);
        // The mask keeps bit 7 (fTXContinueOnXoff) and bits 15 to 31 (reserved); bit 0 is fBinary.
        // So 0x12345678 becomes 0x12340001, and 0xFFFFFFFF becomes 0xFFFF8081.
        EXPECT_EQ(flags_word(dcb), (before & 0xFFFF8080U) | 1U) << std::hex << before;
    }
}

TEST(LineSettings, WriteTheTableAndKeepTheRest) {
    DCB dcb{};
    // Fills the whole structure with a recognisable byte, so a field that apply_line_settings
    // leaves alone still reads 0xA5 or 0xA5A5 afterwards, and a field it should write cannot pass
    // by being zero already.
    std::memset(&dcb, 0xA5, sizeof dcb);
    dcb.DCBlength = 28;
    apply_line_settings(dcb, 250000);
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
    // EvtChar is a char, which is signed by default here: without the cast 0xA5 would compare as
    // -91.
    EXPECT_EQ(static_cast<unsigned char>(dcb.EvtChar), 0xA5);
    EXPECT_EQ(dcb.wReserved1, 0xA5A5);
}

TEST(Timeouts, ReadReturnsWhatIsThereOrTheFirstByteAndWritesGetTheSameLimit) {
    // 4294967294 is MAXDWORD - 1, the largest constant with which the two MAXDWORD fields below
    // still have their special meaning.
    for (const std::uint32_t t : {1U, 250U, 4294967294U}) {
        const COMMTIMEOUTS timeouts = port_timeouts(t);
        // With interval and multiplier both MAXDWORD, a read returns at once with the bytes
        // present, or else waits up to the constant for a first byte. A plain interval would
        // instead let a read run on while bytes keep coming.
        EXPECT_EQ(timeouts.ReadIntervalTimeout, 0xFFFFFFFFU);
        EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 0xFFFFFFFFU);
        EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, t);
        // A zero multiplier keeps the write limit the same however many bytes are written.
        EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0U);
        EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, t);
    }
}

TEST(Timeouts, ZeroMillisecondsReadsWhatIsThereAtOnceWithADefinedSetting) {
    // MAXDWORD with both read totals 0: the documented immediate return.
    const COMMTIMEOUTS timeouts = port_timeouts(0);
    EXPECT_EQ(timeouts.ReadIntervalTimeout, MAXDWORD);
    // Zero needs its own case: the MAXDWORD multiplier used for other time-outs is defined only
    // together with a constant above 0.
    EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 0U);
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 0U);
    EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0U);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 1U);  // 0 would be no limit
}

TEST(TimeoutCodes, ExactlyTheListedCodesCountAsTimeOuts) {
    for (const DWORD code : std::initializer_list<DWORD>{121, 258, 594, 995, 1053, 1121, 1460, 5910, 7012, 7040, 8014, 8226, 9705, 10060, 13805,
                             15402, 15403}) {
        // The tests of failing reads below rely on this table: 121, 995 and 1460 come back there
        // as errors whose timed_out() is true.
        EXPECT_TRUE(is_timeout_code(code)) << code;
    }
    // Neighbours, and the failures of a vanished or refused device.
    for (const DWORD code : std::initializer_list<DWORD>{0, 1, 2, 5, 6, 22, 31, 50, 87, 120, 122, 259, 996, 1052, 1167, 1461, 10054, 10061,
                             15404}) {
        // The neighbours catch a range test used in place of the list: 120 and 122 enclose 121,
        // 259 follows 258, and 15404 follows 15403. Code 31 is used again below as a failure that
        // is not a time-out.
        EXPECT_FALSE(is_timeout_code(code)) << code;
    }
}

TEST(DevicePath, IsThePrefixAndTheNameUnchanged) {
    EXPECT_EQ(device_path("COM3"), std::wstring(L"\\\\.\\COM3"));
    EXPECT_EQ(device_path("COM10"), std::wstring(L"\\\\.\\COM10"));
    // A name that already has the prefix gets it a second time; device_path does not look for one.
    EXPECT_EQ(device_path("\\\\.\\COM1"), std::wstring(L"\\\\.\\\\\\.\\COM1"));
    EXPECT_EQ(device_path(""), std::wstring(L"\\\\.\\"));
    // The name is taken as UTF-8 and becomes UTF-16. The last character lies beyond U+FFFF, so its
    // four bytes turn into a surrogate pair.
    EXPECT_EQ(device_path("P\xC3\xB6rt\xF0\x9F\x98\x80"), std::wstring(L"\\\\.\\P\u00F6rt\U0001F600"));
    // The length 6 is given because a string built from the literal alone would end at the NUL, as
    // plain "COM1". An embedded NUL must be refused, since a system call taking a C string would
    // stop there and open another device.
    EXPECT_FALSE(device_path(std::string("COM1\0x", 6)).has_value());
    // The byte 0xFF cannot occur in UTF-8, so the result is empty, not a path with a replacement
    // character.
    EXPECT_FALSE(device_path("COM\xFF").has_value());
}

TEST(SystemMessage, IsStrippedAsEachCallerNeeds) {
    EXPECT_EQ(message_from_utf16(2, L"  \tThe system cannot find the file specified.\r\n"),
              "The system cannot find the file specified.");
    // Strip::end leaves the leading space. The no-break space goes along with the line end, so
    // stripping covers more than the ASCII blanks; the ideographic space U+3000 in the next case
    // shows the same.
    EXPECT_EQ(message_from_utf16(2, L" Text\u00A0\r\n", Strip::end), " Text");
    EXPECT_EQ(message_from_utf16(2, L"K\u00F6nnte nicht\u3000"), "K\xC3\xB6nnte nicht");
    // A text of white space alone gives an empty string, not the "OS Error" form.
    EXPECT_EQ(message_from_utf16(2, L"\r\n"), "");
    // A high surrogate must be followed by a low one; here 'B' follows, so the text has no UTF-8
    // form and the message names the code instead.
    const wchar_t lone_surrogate[] = {L'A', static_cast<wchar_t>(0xD800), L'B', 0};
    EXPECT_EQ(message_from_utf16(7, lone_surrogate), "OS Error 7 (FormatMessageW() returned invalid UTF-16)");
}

TEST(SystemMessage, ComesFromTheSystemOrSaysWhyNot) {
    // What holds in any language: a text was found, and it is stripped.
    for (const DWORD code : std::initializer_list<DWORD>{ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE}) {
        const std::string text = system_message(code);
        EXPECT_FALSE(text.empty()) << code;
        // rfind with position 0 can match at the start only, so this is a prefix test: the text
        // must not be the fallback form.
        EXPECT_NE(text.rfind("OS Error ", 0), 0U) << text;
        // isspace is undefined for negative values, which a char of a UTF-8 text can have; hence
        // the cast.
        EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back()))) << text;
        EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.front()))) << text;
    }
    // Differing texts show that the code is really looked up and does not lead to one common
    // message.
    EXPECT_NE(system_message(ERROR_FILE_NOT_FOUND), system_message(ERROR_ACCESS_DENIED));
    // No message exists for this code. The fallback gives it in decimal (0x12345678 is 305419896),
    // followed by the error FormatMessageW itself left, 317.
    EXPECT_EQ(system_message(0x12345678), "OS Error 305419896 (FormatMessageW() returned error 317)");
}

TEST(OpenPort, AMissingPortGivesTheSystemsTextForAFileNotFound) {
    // No FakeDriver exists here, so this goes to the real system and needs a machine without a
    // COM199.
    auto port = open_port("COM199", 38400, 10);
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().message(), system_message(ERROR_FILE_NOT_FOUND));
    auto with_nul = open_port(std::string("COM1\0x", 6), 38400, 10);
    ASSERT_FALSE(with_nul.ok());
    // device_path yields nothing for this name, and the opening then fails with the text for an
    // invalid name.
    EXPECT_EQ(with_nul.error().message(), system_message(ERROR_INVALID_NAME));
}

// A driver that answers from a script, put into the port's system calls for
// the life of the object.
class FakeDriver {
public:
    static inline FakeDriver* current = nullptr;
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x4C4));
    std::vector<std::string> calls;     // the set-up and purge calls, in order
    std::vector<HANDLE> closed;
    // Holds a name given to step(), or "WriteFile", which write checks itself. Failing reads are
    // set through read_failure instead.
    std::string failing_call;           // this call fails...
    DWORD failure_code = ERROR_SUCCESS;  // ...leaving this as the last error
    DWORD last_error = ERROR_SUCCESS;
    COMMTIMEOUTS timeouts{};
    DWORD purge_flags = 0;
    // With 0, WriteFile succeeds but takes nothing, which is a different case from a failing call.
    DWORD write_limit = MAXDWORD;       // the most one WriteFile takes
    std::vector<std::vector<std::uint8_t>> writes;
    std::deque<std::uint8_t> input;     // what ReadFile hands over
    DWORD read_failure = ERROR_SUCCESS;
    DWORD text_code = 0;                // FormatMessageW gives `text` for this code
    std::wstring text;
    DWORD out_queue = 0;                // what ClearCommError reports as not yet sent
    std::vector<DWORD> read_constants;  // ReadTotalTimeoutConstant of each SetCommTimeouts

    // The table in force is saved before it is replaced. format_message needs the saved one during
    // the object's life, and the destructor puts it back.
    FakeDriver() : saved_(system_calls()) {
        current = this;
        // The entries are matched by position, so their order has to follow the members of
        // SystemCalls.
        system_calls() = {&create_file, &close_handle, &get_comm_state, &set_comm_state, &escape,
                          &set_timeouts, &purge,       &read,           &write,          &get_last_error,
                          &format_message, &clear_comm_error};
    }
    // A copy's destructor would restore the table and clear current while the first object is
    // still in use.
    FakeDriver(const FakeDriver&) = delete;
    FakeDriver& operator=(const FakeDriver&) = delete;
    // A port must be gone before its driver, or its closing calls would reach the real system with
    // the made-up handle. The tests declare the driver first, so the port, destroyed in reverse
    // order, goes earlier.
    ~FakeDriver() {
        system_calls() = saved_;
        current = nullptr;
    }

private:
    SystemCalls saved_;

    static BOOL step(const char* name) {
        // Recorded before the outcome is decided, so a failing call is in the list too; the set-up
        // test counts on that.
        current->calls.emplace_back(name);
        if (current->failing_call == name) {
            current->last_error = current->failure_code;
            return FALSE;
        }
        return TRUE;
    }
    static HANDLE WINAPI create_file(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
        // CreateFileW reports failure by INVALID_HANDLE_VALUE, not by a null handle.
        return step("CreateFileW") ? current->handle : INVALID_HANDLE_VALUE;
    }
    static BOOL WINAPI close_handle(HANDLE handle) {
        // Kept apart from calls, so the lists of calls that the tests expect do not contain the
        // closing.
        current->closed.push_back(handle);
        return TRUE;
    }
    static BOOL WINAPI get_comm_state(HANDLE, LPDCB) { return step("GetCommState"); }
    static BOOL WINAPI set_comm_state(HANDLE, LPDCB) { return step("SetCommState"); }
    static BOOL WINAPI escape(HANDLE, DWORD) { return step("EscapeCommFunction"); }
    static BOOL WINAPI set_timeouts(HANDLE, LPCOMMTIMEOUTS timeouts) {
        current->timeouts = *timeouts;
        // Every setting is kept, not just the last, because a receive may lengthen the time-out
        // and put it back within one call.
        current->read_constants.push_back(timeouts->ReadTotalTimeoutConstant);
        return step("SetCommTimeouts");
    }
    static BOOL WINAPI purge(HANDLE, DWORD flags) {
        current->purge_flags = flags;
        return step("PurgeComm");
    }
    // With no input left this returns TRUE and a count of 0, which is how a serial read that ran
    // out of time looks. It does not wait, so tests of time-outs take no time.
    static BOOL WINAPI read(HANDLE, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED) {
        *got = 0;
        // A set failure goes before any waiting input. Reads are not entered in calls, so a test
        // can require calls to be empty after a successful receive.
        if (current->read_failure != ERROR_SUCCESS) {
            current->last_error = current->read_failure;
            return FALSE;
        }
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        while (*got < size && !current->input.empty()) {
            bytes[(*got)++] = current->input.front();
            current->input.pop_front();
        }
        return TRUE;
    }
    static BOOL WINAPI write(HANDLE, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED) {
        if (current->failing_call == "WriteFile") {
            *written = 0;
            current->last_error = current->failure_code;
            return FALSE;
        }
        *written = std::min(size, current->write_limit);
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        // Records just the part that was taken. A call that takes nothing adds an empty entry, so
        // the number of entries is the number of WriteFile calls that succeeded.
        current->writes.emplace_back(bytes, bytes + *written);
        return TRUE;
    }
    static DWORD WINAPI get_last_error() { return current->last_error; }
    static BOOL WINAPI clear_comm_error(HANDLE, LPDWORD errors, LPCOMSTAT status) {
        *errors = 0;
        *status = COMSTAT{};
        status->cbOutQue = current->out_queue;
        return step("ClearCommError");
    }
    static DWORD WINAPI format_message(DWORD flags, LPCVOID source, DWORD code, DWORD language, LPWSTR buffer,
                                       DWORD size, va_list* arguments) {
        if (code == current->text_code) {
            // One unit is left for the terminator, and the returned length does not count it, as
            // with the real FormatMessageW.
            const std::size_t units = std::min<std::size_t>(current->text.size(), size - 1);
            std::copy_n(current->text.c_str(), units, buffer);
            buffer[units] = L'\0';
            return static_cast<DWORD>(units);
        }
        // Other codes get the system's own text, so expectations built with system_message() hold
        // in any language.
        return current->saved_.format_message(flags, source, code, language, buffer, size, arguments);
    }
};

std::unique_ptr<SerialPort> open_on(FakeDriver& driver, std::uint32_t timeout_ms = 100,
                                    std::uint32_t baud_rate = 38400) {
    auto port = open_port("COM3", baud_rate, timeout_ms);
    EXPECT_TRUE(port.ok()) << (port.ok() ? "" : port.error().message());
    // Forgets what the opening itself recorded, so a test sees just the calls made afterwards. The
    // fields timeouts and purge_flags are left as they are.
    driver.calls.clear();
    driver.read_constants.clear();
    return port.ok() ? std::move(port.value()) : nullptr;
}

TEST(PortSetUp, AFailedStepFailsTheOpeningWithItsTextRunsNoLaterStepAndClosesTheHandle) {
    const std::vector<std::string> steps = {"GetCommState", "SetCommState", "EscapeCommFunction",
                                            "SetCommTimeouts"};
    for (std::size_t failing = 0; failing < steps.size(); ++failing) {
        // ERROR_SUCCESS: the driver failed the call and left no code; the
        // opening fails all the same, with a real code's text.
        for (const DWORD code : {static_cast<DWORD>(ERROR_ACCESS_DENIED), static_cast<DWORD>(ERROR_SUCCESS)}) {
            // A fresh driver for each of the eight rounds (four steps, two codes), so no call or
            // closed handle carries over.
            FakeDriver driver;
            driver.failing_call = steps[failing];
            driver.failure_code = code;
            auto port = open_port("COM3", 38400, 100);
            ASSERT_FALSE(port.ok()) << steps[failing] << " " << code;
            const DWORD shown = code == ERROR_SUCCESS ? static_cast<DWORD>(ERROR_GEN_FAILURE) : code;
            EXPECT_EQ(port.error().message(), system_message(shown)) << steps[failing];
            std::vector<std::string> expected = {"CreateFileW"};
            // The list runs up to and including the failing step: for SetCommState (index 1) it is
            // CreateFileW, GetCommState, SetCommState. Comparing whole lists also shows that a
            // failed opening purges nothing.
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
        // The structure is five DWORDs without padding, so comparing its bytes compares its
        // fields.
        EXPECT_EQ(std::memcmp(&driver.timeouts, &expected, sizeof expected), 0) << t;
        port.value().reset();
        EXPECT_EQ(driver.closed, std::vector<HANDLE>{driver.handle});  // closed once, when the port goes
    }
}

TEST(PortCalls, AFailedPurgeGivesTheSystemsTextAlone) {
    FakeDriver driver;
    auto port = open_on(driver);
    // Set after the opening, so that only later calls meet the failure.
    driver.failing_call = "PurgeComm";
    driver.failure_code = ERROR_INVALID_HANDLE;
    const Status discarded = port->discard_input();
    ASSERT_FALSE(discarded.ok());
    EXPECT_EQ(discarded.error().message(), system_message(ERROR_INVALID_HANDLE));
    // 0x0A is PURGE_RXABORT (2) with PURGE_RXCLEAR (8): the input side alone, so bytes still to be
    // sent are not dropped.
    EXPECT_EQ(driver.purge_flags, 0x0AU);
}

TEST(PortCalls, ReadAndWriteFailuresAddTheCodeAndStripTheTextAtItsEndOnly) {
    FakeDriver driver;
    auto port = open_on(driver);
    driver.text_code = ERROR_GEN_FAILURE;
    driver.text = L"  Leading space kept.\r\n";
    driver.failing_call = "WriteFile";
    driver.failure_code = ERROR_GEN_FAILURE;
    const std::uint8_t bytes[] = {1, 2, 3};
    const Status sent = port->send_all(bytes);
    ASSERT_FALSE(sent.ok());
    // The line end is stripped, the two leading spaces stay, and the code follows in decimal;
    // ERROR_GEN_FAILURE is 31.
    EXPECT_EQ(sent.error().message(), "  Leading space kept. (os error 31)");
    EXPECT_FALSE(sent.error().timed_out());
    // failing_call still names WriteFile, but read looks at read_failure alone.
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
    // Eight bytes at three a call: each write starts where the last one stopped, and the final one
    // asks for the two that are left.
    EXPECT_EQ(driver.writes, (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}, {4, 5, 6}, {7, 8}}));
    driver.writes.clear();
    driver.write_limit = 0;
    const Status sent = port->send_all(bytes);
    ASSERT_FALSE(sent.ok());
    // A write that succeeds with 0 bytes leaves no error code to report, so the message is a fixed
    // text.
    EXPECT_EQ(sent.error().message(), "failed to write whole buffer");
    EXPECT_FALSE(sent.error().timed_out());
    EXPECT_EQ(driver.writes.size(), 1U);  // no second try
}

TEST(PortCalls, ReadsGatherPiecesAndTellACutShortReplyFromASilentLine) {
    FakeDriver driver;
    auto port = open_on(driver);
    // One byte more than the first reply needs. The 9 must stay queued for the next receive, which
    // then gets one of its two bytes.
    driver.input = {7, 8, 9};
    std::uint8_t reply[2] = {};
    ASSERT_TRUE(port->receive_exact(reply).ok());
    EXPECT_EQ(reply[0], 7);
    EXPECT_EQ(reply[1], 8);
    const Status cut = port->receive_exact(reply);  // one byte there, then nothing
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message(), "Operation timed out");
    // The message is the same as for a silent line, so a caller has to tell the two apart by the
    // kind.
    EXPECT_EQ(cut.error().kind(), ErrorKind::damaged_reply);
    const Status silent = port->receive_exact(reply);  // nothing at all
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().message(), "Operation timed out");
    EXPECT_TRUE(silent.error().timed_out());
}

TEST(PortCalls, TheReplyIsAwaitedUntilTheTimeOutHasPassedAfterTheRequestLeft) {
    // 20 bytes at 1200 baud are 167 ms on the wire; the read's own 150 ms
    // count from the call. The stand-in returns at once, so all of the
    // reply's wait is left for the second read.
    FakeDriver driver;
    auto port = open_on(driver, 150, 1200);
    const std::vector<std::uint8_t> request(20, 0x55);
    ASSERT_TRUE(port->send_all(request).ok());
    EXPECT_EQ(driver.writes.size(), 1U);
    std::uint8_t reply[1] = {};
    const Status received = port->receive_exact(reply);
    ASSERT_FALSE(received.ok());
    EXPECT_EQ(received.error().message(), "Operation timed out");
    // Two settings within one receive: the longer wait, then the port's own. An ASSERT, because
    // the lines below index both.
    ASSERT_EQ(driver.read_constants.size(), 2U);
    // The full wait is 167 + 150 = 317 ms from the sending, less what has passed by the second
    // read. The bounds therefore allow the test itself nearly 150 ms before it fails.
    EXPECT_GT(driver.read_constants[0], 167U);
    EXPECT_LE(driver.read_constants[0], 317U);
    EXPECT_EQ(driver.read_constants[1], 150U);  // put back
    // The queue is asked about after the waiting is over and the time-out is back, not before.
    EXPECT_EQ(driver.calls.back(), "ClearCommError");

    // A later read's wait is the time-out alone.
    driver.calls.clear();
    driver.read_constants.clear();
    EXPECT_FALSE(port->receive_exact(reply).ok());
    // The extra wait belongs to the first receive after a send; this one neither changes the
    // time-outs nor asks for the queue.
    EXPECT_TRUE(driver.calls.empty());
}

TEST(PortCalls, ARequestStillQueuedAfterTheReplysWaitFailsAsAnUnfinishedWrite) {
    for (const DWORD queued : {0UL, 1UL, 4096UL}) {
        FakeDriver driver;
        // With a time-out of 0, the reply's wait is just the line time of the two bytes.
        auto port = open_on(driver, 0);
        driver.out_queue = queued;
        const std::uint8_t request[] = {0x80, 0x10};
        ASSERT_TRUE(port->send_all(request).ok());
        std::uint8_t reply[1] = {};
        const Status received = port->receive_exact(reply);
        ASSERT_FALSE(received.ok());
        // One byte left is enough to turn the time-out into a write failure; with an empty queue
        // the request did leave, and the controller was silent.
        EXPECT_EQ(received.error().message(), queued == 0 ? "Operation timed out" : "failed to write whole buffer");
        EXPECT_EQ(received.error().timed_out(), queued == 0) << queued;  // no retry for a device taking nothing
        EXPECT_EQ(std::count(driver.calls.begin(), driver.calls.end(), "ClearCommError"), 1) << queued;
    }
}

TEST(PortCalls, AReplyThatComesIsReadWithoutAskingTheQueue) {
    FakeDriver driver;
    auto port = open_on(driver);
    const std::uint8_t request[] = {0x80, 0x10};
    ASSERT_TRUE(port->send_all(request).ok());
    // Filled after the send, as a reply would arrive; the first read finds both bytes.
    driver.input = {1, 2};
    std::uint8_t reply[2] = {};
    ASSERT_TRUE(port->receive_exact(reply).ok());
    // Neither SetCommTimeouts nor ClearCommError was called: a prompt reply costs no extra system
    // calls.
    EXPECT_TRUE(driver.calls.empty());
}

TEST(PortCalls, ClosingDropsUnsentBytesFirst) {
    FakeDriver driver;
    auto port = open_on(driver);
    port.reset();
    EXPECT_EQ(driver.calls, std::vector<std::string>{"PurgeComm"});
    // PURGE_TXCLEAR alone: the output buffer is emptied, and the input is not touched.
    EXPECT_EQ(driver.purge_flags, static_cast<DWORD>(PURGE_TXCLEAR));
    EXPECT_EQ(driver.closed, std::vector<HANDLE>{driver.handle});
}

}  // namespace
}  // namespace torquill::windows
