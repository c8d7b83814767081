// The record of each attempt and the link counters, on the in-memory port:
// every outcome a line can produce, the bytes each way, and the line format.
#include <gtest/gtest.h>

#include <vector>

#include "connection.h"
#include "exchange_trace.h"
#include "fake_port.h"

namespace torquill {
namespace {

using testing::Bytes;
using testing::FakeLine;

constexpr std::uint8_t ack = 0xFF;
// set_speed M1 64 to address 128, and read_encoder M1's request and reply.
const Bytes speed_packet = {0x80, 0x00, 0x40, 0x73, 0x9E};
// The address 0x80, then the command 0x10, which is the 16 passed to read_command below.
const Bytes encoder_request = {0x80, 0x10};
// Four bytes of count (0x00000100, or 256), one of status (0x02), then two of CRC.
const Bytes encoder_reply = {0x00, 0x00, 0x01, 0x00, 0x02, 0xA6, 0x0F};
// Values are passed as 32-bit words whatever their width on the line: 64 leaves as the single byte
// 0x40 in speed_packet.
constexpr std::array<std::uint32_t, 1> speed_64 = {64};
// Widths in bytes of the values expected in the reply. With the two CRC bytes that makes 4 + 1 + 2
// = 7, the length of encoder_reply.
constexpr std::array<std::uint8_t, 2> count_and_status = {4, 1};

// A connection on a scripted line, with its records collected. The order of the members matters:
// line must exist before connection is built from it, and records must outlive the connection
// whose observer appends to it.
struct Traced {
    std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
    std::vector<ExchangeRecord> records;
    Connection connection;

    explicit Traced(std::vector<Bytes> replies, std::uint8_t retries = 3)
        : connection(testing::connect(line, retries)) {
        line->replies.assign(replies.begin(), replies.end());
        // The observer holds this, so a Traced must stay where it was built; a copy or a move
        // would leave the callback writing into the old object.
        connection.recorder().set_observer([this](const ExchangeRecord& record) { records.push_back(record); });
    }
};

// Each attempt discards the input first, which makes FakePort load the next scripted reply, so the
// three entries answer three attempts in order.
TEST(ExchangeTrace, AWriteGetsOneRecordPerAttemptWithTheFaultOfEach) {
    // silence, an echo of the address, then the acknowledgement
    Traced traced({{}, {0x80}, {ack}});
    ASSERT_TRUE(traced.connection.write_command(0x80, 0, speed_64).ok());
    ASSERT_EQ(traced.records.size(), 3U);
    const struct {
        AttemptOutcome outcome;
        Bytes received;
    } expected[] = {
        {AttemptOutcome::timed_out, {}},
        {AttemptOutcome::wrong_acknowledgement, {0x80}},
        {AttemptOutcome::acknowledged, {ack}},
    };
    for (std::size_t i = 0; i < traced.records.size(); ++i) {
        const ExchangeRecord& record = traced.records[i];
        EXPECT_EQ(record.attempt, i + 1);
        EXPECT_EQ(record.outcome, expected[i].outcome) << i;
        EXPECT_EQ(record.received, expected[i].received) << i;
        // A retry sends the whole packet again, not the rest of it.
        EXPECT_EQ(record.sent, speed_packet) << i;
        EXPECT_TRUE(record.write);
        EXPECT_EQ(record.address, 0x80);
        EXPECT_EQ(record.command, 0);
    }
    // Not strictly less, because the in-memory port answers so fast that two readings of the clock
    // may be equal.
    EXPECT_LE(traced.records[0].time, traced.records[2].time);
}

TEST(ExchangeTrace, AReadRecordTellsSilenceACutShortReplyAndADamagedOne) {
    Bytes damaged = encoder_reply;
    // Flips the lowest bit of the last CRC byte, 0x0F to 0x0E; the length stays right, so the
    // checksum alone can tell.
    damaged.back() ^= 0x01;
    // Three of the count's four bytes.
    const Bytes three_bytes(encoder_reply.begin(), encoder_reply.begin() + 3);
    const Bytes six_bytes(encoder_reply.begin(), encoder_reply.end() - 1);
    const struct {
        Bytes reply;
        AttemptOutcome outcome;
    } cases[] = {
        {encoder_reply, AttemptOutcome::value},
        {{}, AttemptOutcome::timed_out},
        {three_bytes, AttemptOutcome::cut_short},  // lost inside the first value
        {six_bytes, AttemptOutcome::cut_short},    // lost inside the CRC
        {damaged, AttemptOutcome::crc_mismatch},
    };
    for (const auto& c : cases) {
        Traced traced({c.reply});
        const auto words = traced.connection.read_command(0x80, 16, count_and_status);
        EXPECT_EQ(words.ok(), c.outcome == AttemptOutcome::value);
        // One record even though three retries are allowed: a failed read is not tried again,
        // unlike a write.
        ASSERT_EQ(traced.records.size(), 1U);
        const ExchangeRecord& record = traced.records[0];
        EXPECT_EQ(record.outcome, c.outcome) << to_string(c.outcome);
        EXPECT_EQ(record.sent, encoder_request);
        // The bytes that came before the silence are kept, which is what tells a reply cut short
        // from no reply. FakePort reports them one at a time through count_received.
        EXPECT_EQ(record.received, c.reply) << to_string(c.outcome);
        EXPECT_FALSE(record.write);
        EXPECT_EQ(record.attempt, 1U);
        // The text is kept for failures of the port; the outcome says enough for the faults here.
        EXPECT_TRUE(record.error.empty());
    }
}

TEST(ExchangeTrace, APortFailureIsRecordedWithItsText) {
    Traced traced({});
    traced.line->failing_write = 0;  // the request, which leaves in one write
    // The fake fails the send with index 0 and would accept another, so the single record shows
    // that a port failure ends the write without a retry.
    ASSERT_FALSE(traced.connection.write_command(0x80, 0, speed_64).ok());
    ASSERT_EQ(traced.records.size(), 1U);
    EXPECT_EQ(traced.records[0].outcome, AttemptOutcome::port_error);
    EXPECT_TRUE(traced.records[0].sent.empty());  // the port did not take the whole request
    EXPECT_EQ(traced.records[0].error, "failed to write whole buffer");

    Traced reading({});
    // The failure strikes after the request has left, so sent holds the whole request here, while
    // it is empty in the case above.
    reading.line->read_failure = Error("Input/output error (os error 5)", ErrorKind::port_failed);
    ASSERT_FALSE(reading.connection.read_command(0x80, 16, count_and_status).ok());
    ASSERT_EQ(reading.records.size(), 1U);
    EXPECT_EQ(reading.records[0].outcome, AttemptOutcome::port_error);
    EXPECT_EQ(reading.records[0].sent, encoder_request);
    EXPECT_EQ(reading.records[0].error, "Input/output error (os error 5)");
}

TEST(LinkCounters, CountEachAddressApartWithOrWithoutAnObserver) {
    auto line = std::make_shared<FakeLine>();
    Bytes damaged = encoder_reply;
    damaged.back() ^= 0x01;
    // address 128: a write answered on its third attempt, a cut-short read, a
    // damaged one; address 129: one clean write.
    line->replies = {{}, {0x00}, {ack}, {0x00, 0x00}, damaged, {ack}};
    // No observer is set in this test, so the counters must be kept by the recorder itself.
    Connection connection = testing::connect(line, 3);
    ASSERT_TRUE(connection.write_command(0x80, 0, speed_64).ok());
    ASSERT_FALSE(connection.read_command(0x80, 16, count_and_status).ok());
    ASSERT_FALSE(connection.read_command(0x80, 16, count_and_status).ok());
    ASSERT_TRUE(connection.write_command(0x81, 0, speed_64).ok());

    const std::vector<LinkCounters> counters = connection.recorder().counters();
    ASSERT_EQ(counters.size(), 2U);
    EXPECT_EQ(counters[0].address, 0x80);
    // Three attempts for the write and one for each of the two reads.
    EXPECT_EQ(counters[0].attempts, 5U);
    // The write's second and third attempts; reads add none.
    EXPECT_EQ(counters[0].retries, 2U);
    EXPECT_EQ(counters[0].timeouts, 1U);
    EXPECT_EQ(counters[0].wrong_acknowledgements, 1U);
    EXPECT_EQ(counters[0].cut_short, 1U);
    EXPECT_EQ(counters[0].crc_mismatches, 1U);
    EXPECT_EQ(counters[0].port_errors, 0U);
    EXPECT_EQ(counters[1].address, 0x81);
    EXPECT_EQ(counters[1].attempts, 1U);
    EXPECT_EQ(counters[1].retries + counters[1].timeouts + counters[1].crc_mismatches, 0U);
}

TEST(TraceLine, FieldsSplitOnSpacesWhateverThePortIsCalled) {
    ExchangeRecord record;
    // Printed as seconds with six decimals: 12'345'678 microseconds become 12.345678.
    record.time = std::chrono::microseconds(12'345'678);
    // The space would split the field and the percent sign starts an escape, so both are escaped,
    // as %20 and %25.
    record.port = "COM 3%";
    record.address = 128;
    record.command = 16;
    record.outcome = AttemptOutcome::cut_short;
    record.sent = encoder_request;
    record.received = {0x00, 0x00, 0x01};
    // With no error text the line ends at received; there is no empty error field.
    EXPECT_EQ(trace_line(record),
              "12.345678 port=COM%203%25 address=128 command=16 exchange=read attempt=1 outcome=cut_short "
              "sent=8010 received=000001");

    record.write = true;
    record.attempt = 2;
    record.outcome = AttemptOutcome::port_error;
    // An empty byte list prints as "-", so the field still has a value.
    record.sent.clear();
    record.received.clear();
    // The newline must become %0A, or one record would spread over two lines.
    record.error = "a \"quoted\"\nreason";
    EXPECT_EQ(trace_line(record),
              "12.345678 port=COM%203%25 address=128 command=16 exchange=write attempt=2 outcome=port_error "
              "sent=- received=- error=a%20%22quoted%22%0Areason");

    LinkCounters counters;
    counters.address = 129;
    counters.attempts = 7;
    counters.retries = 2;
    counters.timeouts = 1;
    counters.cut_short = 1;
    // The port is an argument because the counters carry just the address. Its slashes need no
    // escape.
    EXPECT_EQ(counters_line("/dev/ttyACM0", counters),
              "counters port=/dev/ttyACM0 address=129 attempts=7 retries=2 timeouts=1 crc_mismatches=0 "
              "cut_short=1 wrong_acks=0 port_errors=0 interrupted=0");
}

// The table the reader's test takes back to the bytes (tests/python/test_trace_format.py).
TEST(TraceLine, EveryByteOfAPortNameOrAnErrorTextIsItselfOrItsOwnEscape) {
    std::string all;
    // An int, because a byte-wide counter would wrap from 255 to 0 and never end the loop.
    for (int byte = 0; byte < 256; ++byte) {
        all += static_cast<char>(byte);
    }
    // The included file supplies the initializer. A directive needs a line of its own, which is
    // why the semicolon stands alone after it.
    const std::string table =
#include "../fixtures/all_bytes_field.inc"
        ;
    EXPECT_EQ(escaped_field(all), table);
    ExchangeRecord record;
    record.port = all;
    record.outcome = AttemptOutcome::port_error;
    record.error = all;
    // Everything not set above shows the record's defaults: time zero, address and command 0, a
    // read, attempt 1.
    EXPECT_EQ(trace_line(record), "0.000000 port=" + table +
                                      " address=0 command=0 exchange=read attempt=1 outcome=port_error sent=- "
                                      "received=- error=" + table);
    // No text, and a text that is the mark for none.
    EXPECT_EQ(escaped_field(""), "-");
    // Escaped so that it can't be taken for the empty text, which prints as a bare "-". Two dashes
    // can't be confused with it and stay as they are.
    EXPECT_EQ(escaped_field("-"), "%2D");
    EXPECT_EQ(escaped_field("--"), "--");
}

TEST(LinkCounters, AnInterruptedAttemptCountsAsAnAttemptAndAnInterruptionNotAPortError) {
    Traced traced({});
    // The same hook as for a port failure; the kind alone makes the outcome interrupted instead of
    // port_error.
    traced.line->read_failure = Error("interrupted by a signal", Error::Kind::interrupted);
    const auto words = traced.connection.read_command(0x80, 16, count_and_status);
    ASSERT_FALSE(words.ok());
    ASSERT_EQ(traced.records.size(), 1U);
    EXPECT_EQ(traced.records[0].outcome, AttemptOutcome::interrupted);
    EXPECT_EQ(traced.records[0].error, "interrupted by a signal");
    // Cut from " outcome=" on, so that the time, which differs from run to run, stays out of the
    // comparison.
    EXPECT_EQ(trace_line(traced.records[0]).substr(trace_line(traced.records[0]).find(" outcome=")),
              " outcome=interrupted sent=8010 received=- error=interrupted%20by%20a%20signal");
    const std::vector<LinkCounters> counters = traced.connection.recorder().counters();
    ASSERT_EQ(counters.size(), 1U);
    EXPECT_EQ(counters[0].attempts, 1U);
    EXPECT_EQ(counters[0].interrupted, 1U);
    EXPECT_EQ(counters[0].port_errors, 0U);
}

}  // namespace
}  // namespace torquill
