// The Controller over the public Transport seam: arguments outside their
// ranges are refused before anything is sent, a moved-from Controller fails
// every call, and cancel() ends a waiting call and leaves the rest usable.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <thread>

#include "crc16.h"
#include "scripted_transport.h"
#include "torquill/torquill.h"

namespace torquill {
namespace {

using testing::Script;
using testing::ScriptedTransport;
using Bytes = std::vector<std::uint8_t>;

// The script is shared with the transport inside the controller, so a test can queue input and
// look at what was sent while the controller owns the transport.
struct Opened {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    Controller controller;
};

Opened open_scripted() {
    auto script = std::make_shared<Script>();
    auto opened = Controller::open(std::make_unique<ScriptedTransport>(script));
    // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in functions
    // returning void.
    EXPECT_TRUE(opened.has_value());
    return {script, std::move(opened).value()};
}

// Drops the value of a read and keeps its error, so that reads and writes fit in one table of
// calls.
template <class T>
Status status_of(Result<T> result) {
    return result ? Status() : Status(std::move(result).error());
}

// The setters must check a value before narrowing it. Cut to 32 bits, 2^40 would become 0, and cut
// to 16 bits, 40000 would become -25536; both would pass as valid and move a motor in a way nobody
// asked for.
TEST(ControllerArguments, OutOfRangeValuesAreRefusedAndNothingIsSent) {
    const struct {
        const char* what;
        std::function<Status(Controller&)> call;
        // The message shows the value after conversion: 26 seconds appear as 260 tenths. A value
        // beyond signed 64 bits is shown as the nearest end of that range, which is why the
        // largest unsigned qpps reads 9223372036854775807.
        const char* message;
    } cases[] = {
        {"address 300", [](Controller& c) { return status_of(c.read_encoder(Motor::M1, Address{300})); },
         "address 300 is outside 0 to 255"},
        {"address -1", [](Controller& c) { return c.reset_encoders(Address{-1}); }, "address -1 is outside 0 to 255"},
        {"speed 200", [](Controller& c) { return c.set_speed(Motor::M1, 200); }, "speed 200 is outside -127 to 127"},
        {"speed -128", [](Controller& c) { return c.set_speed(Motor::M2, -128); },
         "speed -128 is outside -127 to 127"},
        {"drive 128", [](Controller& c) { return c.drive(128); }, "speed 128 is outside -127 to 127"},
        {"turn, 64-bit", [](Controller& c) { return c.turn(std::int64_t{1} << 40); },
         "speed 1099511627776 is outside -127 to 127"},
        {"duty 40000", [](Controller& c) { return c.set_speed_duty(Motor::M1, 40000); },
         "duty 40000 is outside -32768 to 32767"},
        {"encoder 2^31", [](Controller& c) { return c.set_encoder(Motor::M1, 2147483648U); },
         "encoder value 2147483648 is outside -2147483648 to 2147483647"},
        {"qpps beyond 64 bits",
         [](Controller& c) { return c.set_velocity_pid(Motor::M1, std::numeric_limits<std::uint64_t>::max(), 1, 2, 3); },
         "qpps 9223372036854775807 is outside -2147483648 to 2147483647"},
        {"watchdog 26 s", [](Controller& c) { return c.set_serial_timeout(std::chrono::seconds(26)); },
         "watchdog period in tenths of a second 260 is outside 0 to 255"},
        {"watchdog -1 tenth", [](Controller& c) { return c.set_serial_timeout(WatchdogPeriod::tenths(-1)); },
         "watchdog period in tenths of a second -1 is outside 0 to 255"},
        // 2^63 + 2 seconds in tenths wraps to 20 if multiplied unchecked.
        {"watchdog beyond 64 bits of tenths",
         [](Controller& c) {
             // Ten times 2^63 is five times 2^64, which vanishes in 64 bits, and ten times 2
             // leaves 20. That would be a valid period of two seconds, so the conversion has to
             // stop at the limit instead of wrapping.
             return c.set_serial_timeout(std::chrono::duration<std::uint64_t>((std::uint64_t{1} << 63) + 2));
         },
         "watchdog period in tenths of a second 9223372036854775807 is outside 0 to 255"},
        {"watchdog of -2^62 hours",
         [](Controller& c) { return c.set_serial_timeout(std::chrono::hours(-(std::int64_t{1} << 62))); },
         "watchdog period in tenths of a second -9223372036854775808 is outside 0 to 255"},
    };
    for (const auto& c : cases) {
        // A fresh controller and script for each row, so an empty sent list speaks for that row
        // alone.
        Opened opened = open_scripted();
        const Status status = c.call(opened.controller);
        ASSERT_FALSE(status) << c.what;
        EXPECT_EQ(status.error().kind(), ErrorKind::invalid_argument) << c.what;
        EXPECT_EQ(status.error().render(), c.message) << c.what;
        EXPECT_TRUE(opened.script->sent.empty()) << c.what;
    }
}

// A Motor cast from a number that names no channel is refused by every
// command that takes one, before the address and with nothing sent.
TEST(ControllerArguments, AMotorOfNoChannelIsRefusedByEveryCommand) {
    const std::function<Status(Controller&, Motor)> calls[] = {
        [](Controller& c, Motor m) { return c.set_speed(m, 10); },
        [](Controller& c, Motor m) { return c.set_speed_duty(m, 10); },
        [](Controller& c, Motor m) { return c.set_encoder(m, 10); },
        [](Controller& c, Motor m) { return c.set_velocity_pid(m, 1, 2, 3, 4); },
        [](Controller& c, Motor m) { return status_of(c.read_encoder(m, Address{300})); },
        [](Controller& c, Motor m) { return status_of(c.read_encoder_speed(m)); },
        [](Controller& c, Motor m) { return status_of(c.read_raw_speed(m)); },
        [](Controller& c, Motor m) { return status_of(c.read_avg_speed(m)); },
        [](Controller& c, Motor m) { return status_of(c.read_speed_error(m)); },
        [](Controller& c, Motor m) { return status_of(c.read_position_error(m)); },
    };
    // 0 and 3 lie directly on either side of the valid numbers 1 and 2.
    for (const int number : {0, 3, 200, 255}) {
        const auto motor = static_cast<Motor>(number);
        for (std::size_t i = 0; i < std::size(calls); ++i) {
            Opened opened = open_scripted();
            // An acknowledgement is ready, so a setter that let the bad motor through would
            // succeed and be caught, rather than fail for want of a reply.
            opened.script->input = {0xFF};
            const Status status = calls[i](opened.controller, motor);
            ASSERT_FALSE(status) << "command " << i << ", motor " << number;
            EXPECT_EQ(status.error().kind(), ErrorKind::invalid_argument);
            EXPECT_EQ(status.error().render(),
                      "motor " + std::to_string(number) + " is neither M1 (1) nor M2 (2)");
            EXPECT_TRUE(opened.script->sent.empty()) << "command " << i << ", motor " << number;
        }
    }
}

// Speeds are sent as a magnitude, with the direction in the command number, so -127 goes as
// command 1 with 127. A duty keeps its sign and is widened to 32 bits first: -32768 becomes FF FF
// 80 00, while a duty of 1 takes a single byte. Calls that name no address go to 0x80.
TEST(ControllerArguments, TheEdgesOfEachRangeAreSentAsTheirWords) {
    const struct {
        const char* what;
        std::function<Status(Controller&)> call;
        Bytes head;  // address, command, values; the CRC follows
    } cases[] = {
        {"speed -127", [](Controller& c) { return c.set_speed(Motor::M1, -127); }, {0x80, 1, 127}},
        {"speed 127 at 0", [](Controller& c) { return c.drive(127, Address{0}); }, {0x00, 8, 127}},
        {"duty -32768", [](Controller& c) { return c.drive_duty(-32768); }, {0x80, 34, 0xFF, 0xFF, 0x80, 0x00}},
        {"watchdog 25.5 s", [](Controller& c) { return c.set_serial_timeout(WatchdogPeriod::tenths(255), Address{255}); },
         {0xFF, 14, 255}},
        {"watchdog 2 s", [](Controller& c) { return c.set_serial_timeout(std::chrono::seconds(2)); }, {0x80, 14, 20}},
        {"watchdog off", [](Controller& c) { return c.set_serial_timeout(WatchdogPeriod::off()); }, {0x80, 14, 0}},
        {"watchdog 25 s, unsigned", [](Controller& c) { return c.set_serial_timeout(std::chrono::duration<std::uint8_t>(25)); },
         {0x80, 14, 250}},
        {"M2 duty", [](Controller& c) { return c.set_speed_duty(Motor::M2, 1); }, {0x80, 33, 0x01}},
    };
    for (const auto& c : cases) {
        Opened opened = open_scripted();
        opened.script->input = {0xFF};
        const Status status = c.call(opened.controller);
        ASSERT_TRUE(status) << c.what << ": " << status.error().render();
        const Bytes& sent = opened.script->sent;
        // Two more bytes than the head, for the CRC. This must hold before the comparison below,
        // which reads as many sent bytes as the head has; the CRC's own value is not compared
        // here.
        ASSERT_EQ(sent.size(), c.head.size() + 2) << c.what;
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), sent.begin())) << c.what;
    }
}

TEST(ControllerArguments, OpenRefusesMoreThan255Attempts) {
    Options options;
    // One above the limit. Cut to eight bits it would become 0, which means no attempt at all.
    options.attempts = 256;
    auto opened = Controller::open(std::make_unique<ScriptedTransport>(std::make_shared<Script>()), options);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::invalid_argument);
    EXPECT_EQ(opened.error().message(), "attempts 256 is outside 0 to 255");
}

TEST(MovedFromController, FailsEveryCallAndSendsNothing) {
    Opened opened = open_scripted();
    // The open connection lives on in taker, while the script still records whatever either object
    // sends.
    Controller taker = std::move(opened.controller);
    EXPECT_TRUE(taker.is_open());
    Controller& moved_from = opened.controller;
    EXPECT_FALSE(moved_from.is_open());
    moved_from.cancel();  // nothing to cancel, and no crash
    // The arguments are all within their ranges, so a not_open error cannot be mistaken for a
    // refused value.
    const Status results[] = {
        moved_from.set_speed(Motor::M1, 10),          moved_from.drive(1),
        moved_from.turn(1),                           moved_from.set_speed_duty(Motor::M2, 1),
        moved_from.drive_duty(1),                     moved_from.reset_encoders(),
        moved_from.set_encoder(Motor::M1, 1),         moved_from.set_velocity_pid(Motor::M1, 1, 2, 3, 4),
        moved_from.set_serial_timeout(WatchdogPeriod::tenths(5)),
        status_of(moved_from.read_encoder(Motor::M1)), status_of(moved_from.read_encoder_speed(Motor::M1)),
        status_of(moved_from.read_raw_speed(Motor::M1)), status_of(moved_from.read_avg_speed(Motor::M1)),
        status_of(moved_from.read_speed_error(Motor::M1)), status_of(moved_from.read_position_error(Motor::M1)),
        status_of(moved_from.read_serial_timeout()),
    };
    for (const Status& result : results) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ErrorKind::not_open);
    }
    EXPECT_TRUE(opened.script->sent.empty());
}

TEST(Cancel, EndsTheWaitingCallFromAnotherThreadAndTheNextCallWorks) {
    Opened opened = open_scripted();
    // How long the transport waits for input that does not come. Without a working cancel the read
    // would last this long and miss the two-second bound below.
    opened.script->silence = std::chrono::seconds(5);
    const auto started = std::chrono::steady_clock::now();
    std::thread canceller([&] {
        std::unique_lock<std::mutex> lock(opened.script->mutex);
        // Waits until the read is really waiting. A cancel made before the call began would be
        // lost, as the next test shows, and the read would run to its time-out.
        opened.script->woken.wait(lock, [&] { return opened.script->waiting; });
        // Released before the cancel, so that the transport is free to take the same mutex when it
        // is interrupted.
        lock.unlock();
        opened.controller.cancel();
    });
    auto read = opened.controller.read_serial_timeout();
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));  // far below the 5 s
    EXPECT_EQ(opened.script->clears, 1U);  // lowered as the cancelled call ended

    // The cancel reached that call alone: the next one is answered.
    const std::uint8_t value = 7;
    std::uint16_t crc = 0;
    // The reply's CRC covers the address and command of the request and then the value. The casts
    // give the list one element type, without which it could not be deduced.
    for (const std::uint8_t byte : {std::uint8_t{0x80}, std::uint8_t{15}, value}) {
        crc = crc16_fold(crc, byte);
    }
    opened.script->input = {value, static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    auto again = opened.controller.read_serial_timeout();
    ASSERT_TRUE(again) << again.error().render();
    // The byte on the line counts tenths of a second, so 7 is 0.7 s.
    EXPECT_EQ(*again, WatchdogPeriod::tenths(7));
}

// A cancel is not kept for later. If it were, this command would end as interrupted even though
// its acknowledgement is already queued.
TEST(Cancel, WithNoCallInProgressDoesNotReachTheNextCall) {
    Opened opened = open_scripted();
    opened.controller.cancel();
    opened.script->input = {0xFF};
    EXPECT_TRUE(opened.controller.reset_encoders());
}

// Lowering the interrupt is a system call on a serial port (an eventfd
// read): commands that nobody cancelled make none.
TEST(Cancel, CommandsNobodyCancelledNeverClearTheInterrupt) {
    Opened opened = open_scripted();
    // One acknowledgement for each of the two commands.
    opened.script->input = {0xFF, 0xFF};
    ASSERT_TRUE(opened.controller.reset_encoders());
    ASSERT_TRUE(opened.controller.reset_encoders());
    EXPECT_EQ(opened.script->clears, 0U);
}

// Both failures render alike, so code that decides whether the device is there at all has to look
// at the kind.
TEST(Transport, AReplyCutShortIsDamagedWhileSilenceIsATimeOut) {
    Opened opened = open_scripted();
    opened.script->input = {0x00, 0x00, 0x01, 0x00};  // 4 of the 7 bytes of an encoder reply
    auto cut = opened.controller.read_encoder(Motor::M1);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), ErrorKind::damaged_reply);
    EXPECT_EQ(cut.error().render(), "Operation timed out");
    // The first read used up the four bytes, so this one finds nothing and counts as silence.
    auto silent = opened.controller.read_encoder(Motor::M1);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind(), ErrorKind::timed_out);
}

}  // namespace
}  // namespace torquill
