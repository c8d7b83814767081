// The Controller over a program's own Transport: receive is asked for the
// bytes still missing of a reply (one call when the reply is there whole),
// the Options reach configure() when the Controller opens it, and the reads
// that carry both channels hand both over.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "crc16.h"
#include "scripted_transport.h"
#include "torquill/torquill.h"

namespace torquill {
namespace {

using testing::Script;
using testing::ScriptedTransport;
using Bytes = std::vector<std::uint8_t>;

// The reply's CRC continues the request's.
Bytes with_crc(const Bytes& request, Bytes values) {
    // The sum starts at zero and runs over the request before the values, so the same values
    // answering a different command carry a different CRC. Both loops must finish before the bytes
    // are appended, or the CRC would cover itself.
    std::uint16_t crc = 0;
    for (const std::uint8_t byte : request) crc = crc16_fold(crc, byte);
    for (const std::uint8_t byte : values) crc = crc16_fold(crc, byte);
    // The high byte goes first; the cast on the next line keeps the low one.
    values.push_back(static_cast<std::uint8_t>(crc >> 8));
    values.push_back(static_cast<std::uint8_t>(crc));
    return values;
}

// The test keeps its share of the script after the transport has moved into the Controller, so it
// can still read what was sent and asked for.
Controller open_over(const std::shared_ptr<Script>& script, Options options = {}) {
    // Replaces any timeout the caller set, so that cases with a missing reply end quickly.
    options.timeout = std::chrono::milliseconds(20);
    auto opened = Controller::open(std::make_unique<ScriptedTransport>(script), options);
    EXPECT_TRUE(opened) << opened.error().render();
    return std::move(opened).value();
}

// Each row gives the same 7-byte reply in a different way and lists the sizes receive should be
// asked for. With pieces of 3 the requests run 7, 7-3=4, 4-3=1. When only 3 bytes arrive, the
// second request for 4 finds nothing. That is a damaged reply, while no byte at all is a time-out;
// the message is the same, so only the kind tells them apart.
TEST(TransportReceive, IsAskedForTheBytesStillMissingOfTheWholeReply) {
    // read_encoder_speed(M1): 80 12, answered by 4 bytes of speed, 1 of direction (1: reverse) and the CRC.
    const Bytes whole = with_crc({0x80, 18}, {0x00, 0x00, 0x01, 0x2C, 0x01});
    // The speed bytes 00 00 01 2C are 300, and the direction byte 1 makes it -300.
    const struct {
        // Zero sets no limit, so the first row gets all 7 bytes from one request.
        std::size_t piece;  // the most the transport hands out at once
        std::size_t arrives;  // of the 7 bytes
        std::vector<std::size_t> asked;
        const char* failure;  // nullptr: the value -300
        // Read only where failure is set; the successful rows hold a filler.
        ErrorKind kind;
    } cases[] = {
        {0, 7, {7}, nullptr, ErrorKind::invalid_argument},
        {3, 7, {7, 4, 1}, nullptr, ErrorKind::invalid_argument},
        {1, 7, {7, 6, 5, 4, 3, 2, 1}, nullptr, ErrorKind::invalid_argument},
        {0, 3, {7, 4}, "Operation timed out", ErrorKind::damaged_reply},
        {0, 0, {7}, "Operation timed out", ErrorKind::timed_out},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.asked));
        auto script = std::make_shared<Script>();
        script->piece = c.piece;
        script->input.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.arrives));
        Controller controller = open_over(script);
        Result<std::int64_t> speed = controller.read_encoder_speed(Motor::M1);
        // Checked before the outcome, so the request sizes are verified for failed reads too.
        EXPECT_EQ(script->asked, c.asked);
        if (c.failure == nullptr) {
            // An ASSERT leaves the test on failure, which keeps the dereference below from running
            // on an error.
            ASSERT_TRUE(speed) << speed.error().render();
            EXPECT_EQ(*speed, -300);
        } else {
            ASSERT_FALSE(speed);
            EXPECT_EQ(speed.error().message(), c.failure);
            EXPECT_EQ(speed.error().kind(), c.kind);
        }
    }
}

// Hands out whatever count it is told to, whatever it was asked for.
class MiscountingTransport final : public Transport {
public:
    explicit MiscountingTransport(std::function<std::size_t(std::size_t)> count) : count_(std::move(count)) {}
    Status discard_input() override { return {}; }
    Status send(const std::uint8_t*, std::size_t) override { return {}; }
    // The buffer is never written; only the returned count matters, so a count beyond the size is
    // a false claim and not an overrun.
    Result<std::size_t> receive(std::uint8_t*, std::size_t size) override { return count_(size); }

private:
    std::function<std::size_t(std::size_t)> count_;
};

TEST(TransportReceive, AReturnOfNothingIsSilenceAndOfTooMuchABrokenLink) {
    const struct {
        // Takes the requested size, so a row can answer one byte too many without knowing how long
        // the reply is.
        std::function<std::size_t(std::size_t)> count;
        ErrorKind kind;
        const char* message;
    } cases[] = {
        {[](std::size_t) { return std::size_t{0}; }, ErrorKind::timed_out, "Operation timed out"},
        {[](std::size_t size) { return size + 1; }, ErrorKind::port_failed,
         "the transport handed over more bytes than it was asked for"},
    };
    for (const auto& c : cases) {
        auto opened = Controller::open(std::make_unique<MiscountingTransport>(c.count));
        ASSERT_TRUE(opened);
        Result<WatchdogPeriod> read = opened->read_serial_timeout();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), c.kind);
        EXPECT_EQ(read.error().message(), c.message);
    }
}

// Keeps what configure() was handed, and refuses it when told to.
class ConfiguredTransport final : public Transport {
public:
    // The record lives outside because the transport is given away to open(). The vector must
    // outlive the transport, which holds only a reference.
    ConfiguredTransport(std::vector<LinkSettings>& seen, bool refuse) : seen_(seen), refuse_(refuse) {}
    Status configure(const LinkSettings& settings) override {
        // Recorded before the refusal, so a refused call is counted too.
        seen_.push_back(settings);
        if (refuse_) {
            return Error("the bridge cannot run its line at " + std::to_string(settings.baud_rate) + " baud", ErrorKind::port_failed);
        }
        return {};
    }
    Status discard_input() override { return {}; }
    Status send(const std::uint8_t*, std::size_t) override {
        ++sends;
        return {};
    }
    Result<std::size_t> receive(std::uint8_t*, std::size_t) override {
        return Error("Operation timed out", ErrorKind::timed_out);
    }
    int sends = 0;

private:
    std::vector<LinkSettings>& seen_;
    bool refuse_;
};

// The baud rate passes through unchanged, even 0, while the timeout is clamped: -5 ms becomes 0,
// and 2000 hours, 7200000000 ms, becomes 4294967294, one below the largest 32-bit value.
TEST(TransportConfigure, IsHandedTheOptionsLineSpeedAndTimeOutOnceWhenOpened) {
    using std::chrono::milliseconds;
    const struct {
        std::uint32_t baud_rate;
        milliseconds timeout;
        milliseconds handed;
    } cases[] = {
        {115200, milliseconds(250), milliseconds(250)},
        {0, milliseconds(-5), milliseconds(0)},
        {9600, std::chrono::hours(2000), milliseconds(4294967294)},
    };
    for (const auto& c : cases) {
        std::vector<LinkSettings> seen;
        Options options;
        options.baud_rate = c.baud_rate;
        options.timeout = c.timeout;
        auto opened = Controller::open(std::make_unique<ConfiguredTransport>(seen, false), options);
        ASSERT_TRUE(opened);
        // Must stop the test on a mismatch, since seen[0] is read next.
        ASSERT_EQ(seen.size(), 1U);
        EXPECT_EQ(seen[0].baud_rate, c.baud_rate);
        EXPECT_EQ(seen[0].timeout, c.handed);
    }
}

// The transport's port_failed does not surface as the kind: the caller sees open_failed with a
// general message, and the transport's own text moves to causes().
TEST(TransportConfigure, ARefusalFailsTheOpenWithTheTransportsReasonBeneath) {
    std::vector<LinkSettings> seen;
    Options options;
    options.baud_rate = 9600;
    auto opened = Controller::open(std::make_unique<ConfiguredTransport>(seen, true), options);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::open_failed);
    EXPECT_EQ(opened.error().message(), "couldn't make a new connection");
    EXPECT_EQ(opened.error().causes(), std::vector<std::string>{"the bridge cannot run its line at 9600 baud"});
    // One entry shows that a refusal is not retried.
    EXPECT_EQ(seen.size(), 1U);
}

// Throws from the call it is told to, once; answers as a silent line otherwise.
class ThrowingTransport final : public Transport {
public:
    enum class Call { configure, discard_input, send, receive, none };
    explicit ThrowingTransport(Call throws) : throws_(throws) {}
    Status configure(const LinkSettings&) override { return maybe_throw(Call::configure); }
    Status discard_input() override { return maybe_throw(Call::discard_input); }
    Status send(const std::uint8_t*, std::size_t) override {
        // Counted before the possible throw, so an attempt that throws is included.
        ++sends;
        return maybe_throw(Call::send);
    }
    Result<std::size_t> receive(std::uint8_t*, std::size_t) override {
        if (Status thrown = maybe_throw(Call::receive); !thrown) {
            return std::move(thrown).error();
        }
        return Error("Operation timed out", ErrorKind::timed_out);
    }
    int sends = 0;

private:
    Status maybe_throw(Call call) {
        if (call == throws_) {
            // Disarmed before throwing, as nothing after the throw runs; the next command then
            // meets a silent line.
            throws_ = Call::none;
            throw std::runtime_error("socket gone");
        }
        return {};
    }
    Call throws_;
};

TEST(TransportThrowing, IsABrokenLinkForThatCallAndTheControllerGoesOn) {
    using Call = ThrowingTransport::Call;
    for (const Call call : {Call::discard_input, Call::send, Call::receive}) {
        SCOPED_TRACE(static_cast<int>(call));
        auto transport = std::make_unique<ThrowingTransport>(call);
        // Taken before the move below; the object stays where it is, so the reference holds as
        // long as the Controller keeps the transport.
        ThrowingTransport& link = *transport;
        Options options;
        options.timeout = std::chrono::milliseconds(1);
        options.baud_rate = 0;
        auto opened = Controller::open(std::move(transport), options);
        ASSERT_TRUE(opened);
        Result<WatchdogPeriod> read = opened->read_serial_timeout();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), ErrorKind::port_failed);
        EXPECT_EQ(read.error().message(), "the transport threw: socket gone");
        // The next command reaches the link again: nothing was left broken.
        const int sends = link.sends;
        Result<WatchdogPeriod> again = opened->read_serial_timeout();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind(), ErrorKind::timed_out);
        // Compared with a snapshot, because the first read may fail before or after its send,
        // depending on which call threw.
        EXPECT_EQ(link.sends, sends + 1);
    }
    // configure() runs inside open(), so its exception fails the open itself and appears as a
    // cause, not as the message.
    auto opened = Controller::open(std::make_unique<ThrowingTransport>(Call::configure));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::open_failed);
    EXPECT_EQ(opened.error().causes(), std::vector<std::string>{"the transport threw: socket gone"});
}

TEST(BothChannels, OneExchangeHandsOverM1AndM2) {
    const struct {
        // The three reads share one signature, so a member pointer lets one loop cover them.
        Result<ChannelValues> (Controller::*read)(std::optional<Address>);
        std::uint8_t command;
    } cases[] = {
        {&Controller::read_avg_speeds, 108},
        {&Controller::read_speed_errors, 111},
        {&Controller::read_position_errors, 114},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.command));
        auto script = std::make_shared<Script>();
        // M1 -5, M2 70000, from the controller at 130.
        const Bytes reply = with_crc({0x82, c.command}, {0xFF, 0xFF, 0xFF, 0xFB, 0x00, 0x01, 0x11, 0x70});
        // As signed big-endian 32-bit values, FF FF FF FB is -5 and 00 01 11 70 is
        // 65536+4464=70000.
        script->input.assign(reply.begin(), reply.end());
        Controller controller = open_over(script);
        // Address 130 is 0x82, the first byte of the request and therefore part of the reply's
        // CRC.
        Result<ChannelValues> values = (controller.*c.read)(Address{130});
        ASSERT_TRUE(values) << values.error().render();
        EXPECT_EQ(values->m1, -5);
        EXPECT_EQ(values->m2, 70000);
        EXPECT_EQ(script->sent, (Bytes{0x82, c.command}));
        // Two 4-byte values and the 2-byte CRC make 10, fetched with a single request.
        EXPECT_EQ(script->asked, std::vector<std::size_t>{10});
    }
}

}  // namespace
}  // namespace torquill
