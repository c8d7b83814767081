/*
 * Drives Connection against a FakeLine, an in-memory port that hands out queued replies and
 * records writes, reads and discards, and then calls open_connection on real device paths. A test
 * fills the line, makes a Connection on it with a number of attempts, runs one command and
 * compares the bytes and counters on the line with the result. Commands that write are repeated
 * until an acknowledgement arrives or the attempts run out, while commands that read are sent at
 * most once. Failures come back as an Error whose kind separates silence, damage and a broken
 * port, but misuse and a poisoned lock throw InternalFault.
 */
#include <gtest/gtest.h>

#include "connection.h"
#include "crc16.h"
#include "fake_port.h"
#include "internal_fault.h"
#ifdef _WIN32
#include "serial_port_windows.h"
#endif

namespace torquill {
namespace {

using testing::Bytes;
using testing::FakeLine;

// The one reply byte that ends a writing command with success. Other bytes, such as the 0x00 and
// 0x7F used below, count as a failed attempt.
constexpr std::uint8_t ack = 0xFF;

// Each inner list answers one attempt, and an empty list, like a queue that has run out, is
// silence. The test keeps its own pointer to the line so that it can inspect the line after the
// Connection has used it.
std::shared_ptr<FakeLine> line_with(std::vector<Bytes> replies) {
    auto line = std::make_shared<FakeLine>();
    line->replies.assign(replies.begin(), replies.end());
    return line;
}

TEST(WriteCommand, SendsTheWholeRequestInOneWrite) {
    const struct {
        std::uint8_t command;
        std::vector<std::uint32_t> values;
        // A value takes one, two or four bytes, the fewest of these that hold it, high byte first:
        // 300 goes as 01 2C, while 70000 needs 17 bits and goes as 00 01 11 70. The last two bytes
        // are the CRC over all bytes before them, so 80 14 is followed by 49 2D.
        Bytes wire;
    } cases[] = {
        {0, {64}, {0x80, 0x00, 0x40, 0x73, 0x9E}},
        {22, {0}, {0x80, 0x16, 0x00, 0x92, 0x8F}},
        {22, {300}, {0x80, 0x16, 0x01, 0x2C, 0xFA, 0x24}},
        {22, {70000}, {0x80, 0x16, 0x00, 0x01, 0x11, 0x70, 0x64, 0x1A}},
        {20, {}, {0x80, 0x14, 0x49, 0x2D}},
        {29, {0xFFFFFFFF, 65536, 0, 12000},
         {0x80, 0x1D, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00, 0x2E, 0xE0, 0xC6, 0xE3}},
    };
    for (const auto& c : cases) {
        auto line = line_with({{ack}});
        Connection connection = testing::connect(line, 3);
        ASSERT_TRUE(connection.write_command(0x80, c.command, c.values).ok());
        // On a USB adapter each write is a transfer of its own.
        EXPECT_EQ(line->writes, std::vector<Bytes>{c.wire}) << int{c.command};
    }
}

// Too many values are a mistake of the calling code, so they throw instead of coming back as a
// Status. The check has to come before the first write, or part of a request could reach the
// controller.
TEST(WriteCommand, RefusesMoreValuesThanARequestHolds) {
    auto line = line_with({{ack}});
    Connection connection = testing::connect(line, 3);
    // The parentheses matter: this is nine values of 1, whereas braces would make a list of the
    // two values 9 and 1.
    const std::vector<std::uint32_t> values(9, 1);
    EXPECT_THROW((void)connection.write_command(0x80, 29, values), InternalFault);
    EXPECT_TRUE(line->writes.empty());
}

TEST(WriteCommand, RepeatsThePacketUntilAcknowledgedWithinTheAttempts) {
    const Bytes packet = {0x80, 0x00, 0x40, 0x73, 0x9E};
    const struct {
        // Counts attempts in total, not repeats after the first: 1 sends one packet, and 0 sends
        // none and fails at once.
        std::uint8_t retries;
        std::vector<Bytes> replies;
        // Packets expected on the line. With 2 attempts and the replies 00, 00, FF the answer is
        // still two packets, because the acknowledgement queued third comes too late to be used.
        int packets;
        const char* failure;  // null: success
    } cases[] = {
        {0, {{ack}}, 0, "timeout after 0"},
        {1, {}, 1, "timeout after 1"},
        {3, {{0x00}, {ack}}, 2, nullptr},
        {2, {{0x00}, {0x00}, {ack}}, 2, "timeout after 2"},
        {3, {{}, {0x7F}, {}}, 3, "timeout after 3"},
        {255, {}, 255, "timeout after 255"},
    };
    for (const auto& c : cases) {
        auto line = line_with(c.replies);
        Connection connection = testing::connect(line, c.retries);
        const std::array<std::uint32_t, 1> values = {64};
        const Status status = connection.write_command(0x80, 0, values);
        Bytes expected;
        for (int i = 0; i < c.packets; ++i) {
            expected.insert(expected.end(), packet.begin(), packet.end());
        }
        EXPECT_EQ(line->sent(), expected) << int{c.retries};
        // One discard belongs to each packet, so a late byte from one attempt cannot be taken as
        // the answer to the next.
        EXPECT_EQ(line->discards, c.packets) << int{c.retries};
        if (c.failure == nullptr) {
            EXPECT_TRUE(status.ok()) << int{c.retries};
        } else {
            ASSERT_FALSE(status.ok()) << int{c.retries};
            EXPECT_EQ(status.error().render(), c.failure);
            EXPECT_EQ(status.error().kind(), ErrorKind::timed_out);  // a silent controller, not a broken port
        }
    }
}

// The acknowledgement carries nothing that ties it to a command, so a leftover 0xFF would pass for
// the answer to this request. The time-out shows that it was dropped before the read.
TEST(WriteCommand, DiscardsAStrayByteBeforeTheRequest) {
    auto line = line_with({{}});
    line->input = {ack};  // a late acknowledgement from an earlier exchange
    Connection connection = testing::connect(line, 1);
    const Status status = connection.write_command(0x80, 20, {});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "timeout after 1");
}

// Each of the three parts allows five attempts, so a repeat would show in the counters. An
// acknowledgement that fails to come is the one reason to send again; an error of the port itself
// ends the command with its own message.
TEST(WriteCommand, EndsAtOnceOnAFailureOtherThanAnAcknowledgementTimeOut) {
    auto failing_write = line_with({{ack}, {ack}});
    // Makes the first write fail although acknowledgements are queued. The fake still records the
    // failed write, hence the size of 1 below.
    failing_write->failing_write = 0;
    Connection first = testing::connect(failing_write, 5);
    const std::array<std::uint32_t, 1> values = {64};
    Status status = first.write_command(0x80, 0, values);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "failed to write whole buffer");
    EXPECT_EQ(failing_write->writes.size(), 1U);  // no second packet
    EXPECT_EQ(failing_write->discards, 1);

    auto failing_read = line_with({});
    failing_read->read_failure = Error("Input/output error (os error 5)", ErrorKind::port_failed);
    Connection second = testing::connect(failing_read, 5);
    status = second.write_command(0x80, 0, values);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "Input/output error (os error 5)");
    EXPECT_EQ(failing_read->reads, 1);

    // The discard is the first step of an attempt, so when it fails nothing has been written yet.
    auto failing_discard = line_with({});
    failing_discard->discard_failure = Error("Bad file descriptor", ErrorKind::port_failed);
    Connection third = testing::connect(failing_discard, 5);
    status = third.write_command(0x80, 0, values);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "Bad file descriptor");
    EXPECT_TRUE(failing_discard->writes.empty());
}

// A read request is just address and command, without a CRC. The reply's CRC starts from those two
// bytes and runs on over the values: 80 0F alone gives EA 77, and adding the value 0A gives 8A 2E.
TEST(ReadCommand, ReturnsTheValuesOfAReplyWhoseCrcContinuesTheRequest) {
    const struct {
        std::uint8_t command;
        // Width in bytes of each value, in order. Sizes 4 and 1 split 00 00 01 00 02 into 256 and
        // 2, and the two bytes after them are the CRC.
        std::vector<std::uint8_t> sizes;
        Bytes reply;
        std::vector<std::uint32_t> values;
    } cases[] = {
        {15, {1}, {0x0A, 0x8A, 0x2E}, {10}},
        {16, {4, 1}, {0x00, 0x00, 0x01, 0x00, 0x02, 0xA6, 0x0F}, {256, 2}},
        {16, {4, 4}, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}, {4294967295, 1}},
        {15, {}, {0xEA, 0x77}, {}},
    };
    // Taken by copy, since the table is const and one row's reply is extended below.
    for (auto c : cases) {
        if (c.sizes == std::vector<std::uint8_t>{4, 4}) {
            // Complete the reply with its CRC over the request and the values.
            std::uint16_t crc = 0;
            for (std::uint8_t byte : Bytes{0x80, c.command}) crc = crc16_fold(crc, byte);
            for (std::uint8_t byte : c.reply) crc = crc16_fold(crc, byte);
            c.reply.push_back(static_cast<std::uint8_t>(crc >> 8));
            c.reply.push_back(static_cast<std::uint8_t>(crc));
        }
        auto line = line_with({c.reply});
        Connection connection = testing::connect(line, 3);
        auto reply = connection.read_command(0x80, c.command, c.sizes);
        ASSERT_TRUE(reply.ok()) << reply.error().render();
        // The inner parentheses keep the comma between the braces from splitting the macro's
        // argument.
        EXPECT_EQ(line->writes, std::vector<Bytes>{(Bytes{0x80, c.command})});
        EXPECT_EQ(line->reads, 1);  // the values and the CRC asked of the port at once
        ASSERT_EQ(reply.value().size(), c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            EXPECT_EQ(reply.value()[i], c.values[i]);
        }
    }
}

// The reply is queued twice and several attempts are allowed, so a repeated request would show up
// as a second 80 10 in sent().
TEST(ReadCommand, FailsOnceWithoutRepeatingTheRequest) {
    const std::array<std::uint8_t, 2> sizes = {4, 1};
    const struct {
        // The intact reply is 00 00 01 00 02 A6 0F. The first row alters its last byte, and the
        // fourth holds both values in full but lacks the CRC, which still counts as cut short.
        Bytes reply;
        std::uint8_t retries;
        const char* failure;
        ErrorKind kind;
    } cases[] = {
        {{0x00, 0x00, 0x01, 0x00, 0x02, 0xA6, 0x0E}, 3, "crc mismatch during reading", ErrorKind::damaged_reply},
        // CRC of the values alone
        {{0x00, 0x00, 0x01, 0x00, 0x02, 0x17, 0x72}, 3, "crc mismatch during reading", ErrorKind::damaged_reply},
        // Cut short after three bytes: damaged, not silent, with the time-out's text.
        {{0x00, 0x00, 0x01}, 5, "Operation timed out", ErrorKind::damaged_reply},
        {{0x00, 0x00, 0x01, 0x00, 0x02}, 5, "Operation timed out", ErrorKind::damaged_reply},
        {{}, 5, "Operation timed out", ErrorKind::timed_out},
    };
    for (const auto& c : cases) {
        auto line = line_with({c.reply, c.reply});
        Connection connection = testing::connect(line, c.retries);
        auto reply = connection.read_command(0x80, 16, sizes);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().render(), c.failure);
        // A cut reply and a silent line render the same text, so the kind alone tells a caller
        // whether anything arrived.
        EXPECT_EQ(reply.error().kind(), c.kind) << c.failure;
        EXPECT_EQ(line->sent(), (Bytes{0x80, 0x10}));
    }
}

// A good reply is waiting, yet with 0 attempts not even the discard is made.
TEST(ReadCommand, WithNoAttemptsTouchesNothing) {
    auto line = line_with({{0x0A, 0x8A, 0x2E}});
    Connection connection = testing::connect(line, 0);
    const std::array<std::uint8_t, 1> sizes = {1};
    auto reply = connection.read_command(0x80, 15, sizes);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "timeout after 0");
    EXPECT_EQ(line->discards, 0);
    EXPECT_TRUE(line->writes.empty());
}

// The size serves as a read count before it is checked: three of the five queued bytes are
// consumed, then the call fails and two stay behind.
TEST(ReadCommand, RefusesASizeOtherThanOneTwoOrFourAfterReadingIt) {
    auto line = line_with({{0x01, 0x02, 0x03, 0xAA, 0xBB}});
    Connection connection = testing::connect(line, 1);
    const std::array<std::uint8_t, 1> sizes = {3};
    auto reply = connection.read_command(0x80, 15, sizes);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "invalid value: 3 needs to be 1, 2 or 4");
    EXPECT_EQ(line->input.size(), 2U);  // the CRC was not read
}

// Two bytes are asked for and one arrives. Folding that one in would leave a CRC that matches
// neither the header nor a full reply.
TEST(ReadBytes, LeavesTheCrcUnchangedOnFailure) {
    auto line = line_with({{0x01}});
    Connection connection = testing::connect(line, 1);
    ASSERT_TRUE(connection.start_packet().ok());
    ASSERT_TRUE(connection.send_header(0x80, 0x10).ok());
    const std::uint16_t before = connection.crc();
    std::array<std::uint8_t, 2> bytes{};
    EXPECT_FALSE(connection.read_bytes(bytes).ok());
    EXPECT_EQ(connection.crc(), before);
}

TEST(PortLock, AHolderThatFailsPoisonsEveryLaterPortOperation) {
    auto line = line_with({{ack}});
    line->throw_on_write = true;
    Connection connection = testing::connect(line, 3);
    EXPECT_THROW((void)connection.write_command(0x80, 20, {}), std::runtime_error);
    // The line works again from here on, so the InternalFault below comes from the poisoned lock
    // and not from the port.
    line->throw_on_write = false;
    EXPECT_THROW((void)connection.start_packet(), InternalFault);
}

// A port that does not exist, files that open but are no serial port, and
// the system's texts for them.
#ifdef _WIN32
const char* const missing_port = "COM199";
// Asked of the system instead of spelled out, because Windows words its messages in the installed
// language.
std::string missing_reason() { return windows::system_message(ERROR_FILE_NOT_FOUND); }
// The null device opens, and then refuses the first communications call; the
// code it gives differs between Windows versions and Wine, so only its place
// in the chain is checked.
const std::vector<std::pair<std::string, std::string>> no_serial_ports = {{"NUL", ""}};
const std::string nul_reason = windows::system_message(ERROR_INVALID_NAME);
#else
const char* const missing_port = "/dev/torquill-no-such-port";
std::string missing_reason() { return "No such file or directory"; }
// Path and expected system text. An empty text, as in the Windows list, means that the wording is
// not compared.
const std::vector<std::pair<std::string, std::string>> no_serial_ports = {
    {"/dev/null", "Inappropriate ioctl for device"},
    {"/etc/hostname", "Inappropriate ioctl for device"},
};
const std::string nul_reason = "Invalid argument";
#endif

// The whole rendered text is compared, so the labels, the blank line before the cause and its
// indent of four spaces are fixed here.
TEST(OpenConnection, ListsTheValuesUsedAboveTheSystemsReason) {
    auto connection = open_connection(missing_port, 38400, Duration::from_milliseconds(10), 3);
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().render(),
              "error while while creating a new serialport using following values:\n"
              "port_name: " + std::string(missing_port) + "\n"
              "baud_rate: 38400\n"
              "timout: 10ms\n"
              "retries: 3\n\n"
              "Caused by:\n"
              "    " + missing_reason());
}

TEST(OpenConnection, RefusesARateOfZeroBeforeOpeningAnything) {
    // The existing device is never opened: a rate of 0 would hang its line up.
    for (const std::string& port : {std::string(missing_port), no_serial_ports.front().first}) {
        auto connection = open_connection(port, 0, Duration::from_milliseconds(10), 3);
        ASSERT_FALSE(connection.ok()) << port;
        // For the missing port this also proves the order: had the open been tried first, the
        // cause would be the system's text for a missing file.
        EXPECT_EQ(connection.error().render(),
                  "error while while creating a new serialport using following values:\n"
                  "port_name: " + port + "\n"
                  "baud_rate: 0\n"
                  "timout: 10ms\n"
                  "retries: 3\n\n"
                  "Caused by:\n"
                  "    a baud rate of 0 hangs the line up: the rate must be above 0");
    }
}

TEST(OpenConnection, RefusesFilesThatAreNoTerminal) {
    for (const auto& [path, reason] : no_serial_ports) {
        auto connection = open_connection(path, 9600, Duration::from_milliseconds(10), 1);
        ASSERT_FALSE(connection.ok()) << path;
        // The last cause is the innermost one, the system's own reason beneath the list of values.
        const std::string cause = connection.error().causes().back();
        if (reason.empty()) {
            EXPECT_NE(cause, missing_reason()) << path;
            EXPECT_FALSE(cause.empty()) << path;
        } else {
            EXPECT_EQ(cause, reason) << path;
        }
    }
    // The explicit length of 2 keeps the NUL and the x; without it the added string would be
    // empty. A path cut at the NUL would name the plain missing port and fail with that reason
    // instead.
    auto with_nul = open_connection(std::string(missing_port) + std::string("\0x", 2), 9600,
                                    Duration::from_milliseconds(10), 1);
    ASSERT_FALSE(with_nul.ok());
    EXPECT_EQ(with_nul.error().causes().back(), nul_reason);
}

}  // namespace
}  // namespace torquill
