// The fixed values of the Windows serial port: device path, DCB, time-outs,
// time-out codes and system texts. The port against a simulated controller is
// tested from Python (tests/windows).
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "serial_port.h"
#include "serial_port_windows.h"

namespace torquill::windows {
namespace {

std::uint32_t flags_word(const DCB& dcb) {
    // The bit fields follow DCBlength and BaudRate as one 32-bit word.
    std::uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&dcb) + 8, sizeof word);
    return word;
}

void set_flags_word(DCB& dcb, std::uint32_t word) {
    std::memcpy(reinterpret_cast<unsigned char*>(&dcb) + 8, &word, sizeof word);
}

TEST(LineSettings, KeepOnlyTheContinueAndReservedFlagsAndSetBinary) {
    for (const std::uint32_t before : {0xFFFFFFFFU, 0x00000000U, 0x12345678U, 0x00007F7FU, 0xFFFF8080U}) {
        DCB dcb{};
        dcb.DCBlength = sizeof(DCB);
        set_flags_word(dcb, before);
        apply_line_settings(dcb, 38400);
        EXPECT_EQ(flags_word(dcb), (before & 0xFFFF8080U) | 1U) << std::hex << before;
    }
}

TEST(LineSettings, WriteTheTableAndKeepTheRest) {
    DCB dcb{};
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
    EXPECT_EQ(static_cast<unsigned char>(dcb.EvtChar), 0xA5);
    EXPECT_EQ(dcb.wReserved1, 0xA5A5);
}

TEST(Timeouts, ReadReturnsWhatIsThereOrTheFirstByteAndWritesGetTheSameLimit) {
    for (const std::uint32_t t : {0U, 1U, 250U, 4294967294U}) {
        const COMMTIMEOUTS timeouts = port_timeouts(t);
        EXPECT_EQ(timeouts.ReadIntervalTimeout, 0xFFFFFFFFU);
        EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 0xFFFFFFFFU);
        EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, t);
        EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0U);
        EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, t);
    }
}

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
    EXPECT_EQ(device_path("\\\\.\\COM1"), std::wstring(L"\\\\.\\\\\\.\\COM1"));
    EXPECT_EQ(device_path(""), std::wstring(L"\\\\.\\"));
    EXPECT_EQ(device_path("P\xC3\xB6rt\xF0\x9F\x98\x80"), std::wstring(L"\\\\.\\P\u00F6rt\U0001F600"));
    EXPECT_FALSE(device_path(std::string("COM1\0x", 6)).has_value());
    EXPECT_FALSE(device_path("COM\xFF").has_value());
}

TEST(SystemMessage, IsStrippedAsEachCallerNeeds) {
    EXPECT_EQ(message_from_utf16(2, L"  \tThe system cannot find the file specified.\r\n"),
              "The system cannot find the file specified.");
    EXPECT_EQ(message_from_utf16(2, L" Text\u00A0\r\n", Strip::end), " Text");
    EXPECT_EQ(message_from_utf16(2, L"K\u00F6nnte nicht\u3000"), "K\xC3\xB6nnte nicht");
    EXPECT_EQ(message_from_utf16(2, L"\r\n"), "");
    const wchar_t lone_surrogate[] = {L'A', static_cast<wchar_t>(0xD800), L'B', 0};
    EXPECT_EQ(message_from_utf16(7, lone_surrogate), "OS Error 7 (FormatMessageW() returned invalid UTF-16)");
}

TEST(SystemMessage, ComesFromTheSystemOrSaysWhyNot) {
    const std::string missing = system_message(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(missing.empty());
    EXPECT_NE(missing.find("not"), std::string::npos) << missing;
    EXPECT_NE(missing.back(), '\n');
    EXPECT_EQ(system_message(0x12345678), "OS Error 305419896 (FormatMessageW() returned error 317)");
}

TEST(OpenPort, AMissingPortGivesTheSystemsTextForAFileNotFound) {
    auto port = open_port("COM199", 38400, 10);
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().message(), system_message(ERROR_FILE_NOT_FOUND));
    auto with_nul = open_port(std::string("COM1\0x", 6), 38400, 10);
    ASSERT_FALSE(with_nul.ok());
    EXPECT_EQ(with_nul.error().message(), system_message(ERROR_INVALID_NAME));
}

}  // namespace
}  // namespace torquill::windows
