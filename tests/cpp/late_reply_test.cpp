// The link's timing rules on a clock of the test's own: the serial port's
// shared rules (device_port.h) over a stand-in device, and the Connection's
// wait for a reply that may still come after an exchange without its own
// answer. A controller at 0x80 answers each request after a scripted delay;
// nothing answers at 0x83.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection.h"
#include "crc16.h"
#include "device_port.h"
#include "torquill/controller.h"
#include "transport_port.h"

namespace torquill {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// The time-out, and a line rate at which ten bytes take 1 ms.
constexpr std::uint32_t timeout_ms = 100;
constexpr std::uint32_t baud = 100000;

// One answer of the controller: its bytes, each piece `gap` after the one before.
struct Answer {
    int after_ms;  // from the request
    Bytes bytes;
    int gap_ms = 0;  // between the bytes, 0: all at once
};

class FakeDevice final : public SerialDevice {
public:
    static inline LinkTime clock{};
    static LinkTime now() noexcept { return clock; }
    static int elapsed_ms() {
        return static_cast<int>(std::chrono::duration_cast<milliseconds>(clock - LinkTime{}).count());
    }

    std::deque<std::optional<Answer>> answers;  // one per request to 0x80, in order
    std::vector<std::pair<int, Bytes>> requests;  // when each went out, and its bytes
    std::optional<int> cancel_at_ms;
    int noise_every_ms = 0;  // a noisy line: a byte this often, for ever
    bool timeout_fails = false;  // a driver that fails a read that timed out (some on Windows)
    // Run once as a wait ends in silence: a cancel landing just then.
    std::function<void()> when_silent;

    Result<Wait> wait_for_input(std::uint32_t wait_ms) override {
        // Such a driver ends a wait after its own time-out.
        const LinkTime end = clock + milliseconds(timeout_fails ? std::min(wait_ms, timeout_ms) : wait_ms);
        if (cancelled_) {
            return Wait::cancelled;
        }
        LinkTime first = end;
        bool ready = false;
        if (!input_.empty() && input_.front().first <= end) {
            first = std::max(clock, input_.front().first);
            ready = true;
        }
        if (noise_every_ms > 0) {
            const LinkTime noise = clock + milliseconds(noise_every_ms);
            if (noise <= first) {
                input_.emplace_front(noise, 0x55);
                first = noise;
                ready = true;
            }
        }
        if (cancel_at_ms && LinkTime{} + milliseconds(*cancel_at_ms) <= first) {
            clock = std::max(clock, LinkTime{} + milliseconds(*cancel_at_ms));
            cancel_at_ms.reset();
            cancelled_ = true;
            return Wait::cancelled;
        }
        clock = first;
        if (!ready && when_silent) {
            std::exchange(when_silent, nullptr)();
        }
        if (!ready && timeout_fails) {
            return Error("The semaphore timeout period has expired. (os error 121)", Error::Kind::timed_out);
        }
        return ready ? Wait::ready : Wait::timed_out;
    }
    Result<std::size_t> read_available(std::span<std::uint8_t> bytes) override {
        std::size_t got = 0;
        while (got < bytes.size() && !input_.empty() && input_.front().first <= clock) {
            bytes[got++] = input_.front().second;
            input_.pop_front();
        }
        return got;
    }
    Result<std::size_t> write(std::span<const std::uint8_t> bytes, std::uint32_t) override {
        requests.emplace_back(elapsed_ms(), Bytes(bytes.begin(), bytes.end()));
        if (bytes[0] == 0x80 && !answers.empty()) {
            if (const std::optional<Answer> answer = answers.front()) {
                LinkTime at = clock + milliseconds(answer->after_ms);
                for (const std::uint8_t byte : answer->bytes) {
                    schedule(at, byte);
                    at += milliseconds(answer->gap_ms);
                }
            }
            answers.pop_front();
        }
        return bytes.size();
    }
    bool output_queued() override { return false; }
    Status discard_input() override {
        while (!input_.empty() && input_.front().first <= clock) {
            input_.pop_front();
        }
        return {};
    }
    void interrupt() noexcept override { cancelled_ = true; }
    void clear_interrupt() noexcept override { cancelled_ = false; }

private:
    void schedule(LinkTime at, std::uint8_t byte) {
        auto place = input_.begin();
        while (place != input_.end() && place->first <= at) {
            ++place;
        }
        input_.emplace(place, at, byte);
    }

    std::deque<std::pair<LinkTime, std::uint8_t>> input_;
    bool cancelled_ = false;
};

class LinkTiming : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = link_clock();
        FakeDevice::clock = LinkTime{};
        link_clock() = &FakeDevice::now;
    }
    void TearDown() override { link_clock() = saved_; }

    // A Connection over the shared port rules and a fake device it keeps a pointer to.
    Connection connect(std::uint8_t retries) {
        auto device = std::make_unique<FakeDevice>();
        device_ = device.get();
        return Connection(std::make_unique<DevicePort>(std::move(device), baud, timeout_ms), retries,
                          {timeout_ms, baud});
    }

    FakeDevice* device_ = nullptr;

private:
    NowFunction saved_ = nullptr;
};

Bytes read_reply(std::uint8_t command, std::uint32_t value) {
    Bytes reply = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                   static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value), 0};
    std::uint16_t crc = crc16_fold(crc16_fold(0, 0x80), command);
    for (const std::uint8_t byte : reply) {
        crc = crc16_fold(crc, byte);
    }
    reply.push_back(static_cast<std::uint8_t>(crc >> 8));
    reply.push_back(static_cast<std::uint8_t>(crc));
    return reply;
}

std::string outcome(const Status& status) { return status.ok() ? "ok" : status.error().message(); }
std::string outcome(const Result<ReplyWords>& words) {
    return words.ok() ? "value " + std::to_string(words.value()[0]) : words.error().message();
}

// A write of speed 10 (five bytes, 1 ms on the wire with its acknowledgement)
// and then, for the write cases, the same write to 0x83; for the read cases
// two reads of encoder M1 (nine bytes with the reply: 1 ms). The window after
// a request is twice the time-out and that wire time: 201 ms.
TEST_F(LinkTiming, AReplyAfterItsExchangeEndedIsNeverTakenForALaterRequest) {
    const std::uint32_t speed[] = {10};
    const std::uint8_t encoder[] = {4, 1};
    const struct {
        const char* name;
        bool read;
        std::uint8_t retries;
        std::vector<std::optional<Answer>> answers;
        std::string first;         // the first call's outcome
        std::string second;        // the second call's
        int second_request_at_ms;  // when the second call's request went out
        std::optional<int> cancel_at_ms = std::nullopt;
        int noise_every_ms = 0;
    } cases[] = {
        {"an answer at once costs the next call nothing", false, 1, {Answer{5, {0xFF}}}, "ok", "timeout after 1", 5},
        {"a late acknowledgement is dropped", false, 1, {Answer{150, {0xFF}}}, "timeout after 1",
         "timeout after 1", 201},
        {"a repeat's surplus acknowledgement is dropped", false, 3,
         {Answer{150, {0xFF}}, Answer{150, {0xFF}}}, "ok", "timeout after 3", 101 + 201},
        {"an acknowledgement after a wrong byte is dropped", false, 3, {Answer{5, {0x00, 0xFF}, 80}, Answer{5, {0xFF}}},
         "ok", "timeout after 3", 5 + 201},
        {"a cancelled write's acknowledgement is dropped", false, 3, {Answer{150, {0xFF}}}, "cancelled",
         "timeout after 3", 201, 20},
        {"a noisy line cannot stretch the wait", false, 1, {std::nullopt}, "timeout after 1", "timeout after 1", 201,
         std::nullopt, 7},
        {"a late reply is not the next read's", true, 1, {Answer{150, read_reply(16, 1000)}, Answer{5, read_reply(16, 2000)}},
         "Operation timed out", "value 2000", 201},
        {"a reply cut short is not finished by the next read's", true, 1,
         {Answer{5, Bytes{0x00, 0x00, 0x03}},
          Answer{5, read_reply(16, 2000)}}, "Operation timed out", "value 2000",
         201},
        {"a reply in pieces shorter than the time-out is read whole", true, 1,
         {Answer{45, read_reply(16, 1000), 45}, Answer{5, read_reply(16, 2000)}}, "value 1000", "value 2000",
         45 + 6 * 45},
    };
    for (const auto& c : cases) {
        FakeDevice::clock = LinkTime{};
        Connection connection = connect(c.retries);
        device_->answers.assign(c.answers.begin(), c.answers.end());
        device_->cancel_at_ms = c.cancel_at_ms;
        device_->noise_every_ms = c.noise_every_ms;
        if (c.read) {
            EXPECT_EQ(outcome(connection.read_command(0x80, 16, encoder)), c.first) << c.name;
            connection.clear_interrupt();
            device_->noise_every_ms = 0;
            EXPECT_EQ(outcome(connection.read_command(0x80, 16, encoder)), c.second) << c.name;
        } else {
            EXPECT_EQ(outcome(connection.write_command(0x80, 0, speed)), c.first) << c.name;
            connection.clear_interrupt();
            device_->noise_every_ms = 0;
            EXPECT_EQ(outcome(connection.write_command(0x83, 0, speed)), c.second) << c.name;
        }
        // The first request of the second call.
        const std::size_t first_calls = device_->requests.size() - (c.read ? 1 : c.retries);
        ASSERT_LT(first_calls, device_->requests.size()) << c.name;
        EXPECT_EQ(device_->requests[first_calls].first, c.second_request_at_ms) << c.name;
    }
}

TEST_F(LinkTiming, ACancelDuringTheWaitEndsItAndTheWaitStillHoldsForTheNextCall) {
    const std::uint32_t speed[] = {10};
    Connection connection = connect(1);
    device_->answers = {Answer{150, {0xFF}}};
    EXPECT_EQ(outcome(connection.write_command(0x80, 0, speed)), "timeout after 1");
    device_->cancel_at_ms = 150;
    EXPECT_EQ(outcome(connection.write_command(0x83, 0, speed)), "cancelled");
    EXPECT_EQ(device_->requests.size(), 1U);  // nothing went out
    connection.clear_interrupt();
    EXPECT_EQ(outcome(connection.write_command(0x83, 0, speed)), "timeout after 1");
    EXPECT_EQ(device_->requests.back().first, 201);
}

TEST_F(LinkTiming, ADriverThatFailsAReadThatTimedOutDoesNotEndTheWait) {
    const std::uint32_t speed[] = {10};
    Connection connection = connect(1);
    device_->answers = {Answer{150, {0xFF}}};
    device_->cancel_at_ms = 20;  // more than one time-out of the window is left
    EXPECT_EQ(outcome(connection.write_command(0x80, 0, speed)), "cancelled");
    connection.clear_interrupt();
    device_->timeout_fails = true;
    EXPECT_NE(outcome(connection.write_command(0x83, 0, speed)), "ok");
    EXPECT_EQ(device_->requests.back().first, 201);
}

// The cancel lands after the first attempt's wait came back silent and before
// the second attempt: no byte of a further attempt may leave.
TEST_F(LinkTiming, NoAttemptStartsAfterACancelThatLandsBetweenTwoAttempts) {
    const std::uint32_t speed[] = {10};
    Connection connection = connect(3);
    device_->when_silent = [&connection] { connection.interrupt(); };
    EXPECT_EQ(outcome(connection.write_command(0x80, 0, speed)), "cancelled");
    EXPECT_EQ(device_->requests.size(), 1U);
    connection.clear_interrupt();
    EXPECT_EQ(outcome(connection.write_command(0x83, 0, speed)), "timeout after 3");
    EXPECT_EQ(device_->requests.size(), 4U);
}

// The same over a program's own Transport, whose receive the cancel meets.
class CountingTransport final : public Transport {
public:
    std::function<void()> when_silent;
    int sends = 0;

    Status discard_input() override { return {}; }
    Status send(const std::uint8_t*, std::size_t) override {
        ++sends;
        return {};
    }
    Result<std::size_t> receive(std::uint8_t*, std::size_t) override {
        if (when_silent) {
            std::exchange(when_silent, nullptr)();
        }
        return Error("Operation timed out", ErrorKind::timed_out);
    }
};

TEST(TransportCancel, NoAttemptStartsAfterACancelThatLandsBetweenTwoAttempts) {
    auto owned = std::make_unique<CountingTransport>();
    CountingTransport& transport = *owned;
    Connection connection(std::make_unique<TransportPort>(std::move(owned)), 3);
    transport.when_silent = [&connection] { connection.interrupt(); };
    const std::uint32_t speed[] = {10};
    EXPECT_EQ(outcome(connection.write_command(0x80, 0, speed)), "cancelled");
    EXPECT_EQ(transport.sends, 1);
    connection.clear_interrupt();
    EXPECT_EQ(outcome(connection.write_command(0x80, 0, speed)), "timeout after 3");
    EXPECT_EQ(transport.sends, 4);
}

// A program's own Transport has no wait for a deadline: the link sleeps
// until it, and a cancel from another thread ends the sleep.
class SilentTransport final : public Transport {
public:
    Status discard_input() override { return {}; }
    Status send(const std::uint8_t*, std::size_t) override { return {}; }
    Result<std::size_t> receive(std::uint8_t*, std::size_t) override {
        return Error("Operation timed out", ErrorKind::timed_out);
    }
};

TEST(TransportWait, SleepsUntilTheDeadlineOrACancel) {
    TransportPort port(std::make_unique<SilentTransport>());
    const auto started = LinkClock::now();
    ASSERT_TRUE(port.discard_until(Deadline::after(milliseconds(30))).ok());
    EXPECT_GE(LinkClock::now() - started, milliseconds(30));

    std::thread canceller([&port] {
        std::this_thread::sleep_for(milliseconds(20));
        port.interrupt();
    });
    const Status waited = port.discard_until(Deadline::after(std::chrono::seconds(30)));
    canceller.join();
    ASSERT_FALSE(waited.ok());
    EXPECT_TRUE(waited.error().interrupted());
    EXPECT_LT(LinkClock::now() - started, std::chrono::seconds(10));
    port.clear_interrupt();
    EXPECT_TRUE(port.discard_until(Deadline::after(milliseconds(1))).ok());
}

// A link with no line rate of its own (a bridge over TCP) gives 0: the wait
// after a failure is then twice the time-out, with no wire time to add.
TEST(TransportWait, ARateOf0AddsNoWireTime) {
    Options options;
    options.baud_rate = 0;
    options.timeout = milliseconds(10);
    options.attempts = 1;
    Result<Controller> controller = Controller::open(std::make_unique<SilentTransport>(), options);
    ASSERT_TRUE(controller.ok());
    EXPECT_FALSE(controller->set_speed(Motor::M1, 10).ok());
    const auto started = LinkClock::now();
    EXPECT_FALSE(controller->set_speed(Motor::M1, 10).ok());
    EXPECT_LT(LinkClock::now() - started, std::chrono::seconds(2));
}

}  // namespace
}  // namespace torquill
