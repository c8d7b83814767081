// The POSIX port's waits and the interruption check, on a real
// pseudo-terminal that nobody answers, with real signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "interruption.h"
#include "serial_port.h"

namespace torquill {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> checks{0};
std::atomic<int> end_after{-1};  // the check says "end" from this call on; -1: never

bool counting_check() noexcept {
    const int call = ++checks;
    const int limit = end_after.load();
    return limit >= 0 && call > limit;
}

void ignore_signal(int /*signal*/) {}

// A silent line, the check installed, and SIGALRM every `period_ms` (0: none)
// with a handler that does nothing, installed without SA_RESTART as
// Python's are. Undone at the end of the test.
class SilentLine : public ::testing::Test {
protected:
    void start(int end_after_calls, int period_ms) {
        checks = 0;
        end_after = end_after_calls;
        install_interruption_check(counting_check);
        struct sigaction action {};
        action.sa_handler = ignore_signal;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGALRM, &action, &previous_), 0);
        if (period_ms > 0) {
            const struct timeval period = {0, period_ms * 1000};
            const struct itimerval timer = {period, period};
            ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
        }
    }

    void TearDown() override {
        const struct itimerval off {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
        install_interruption_check(nullptr);
        if (master_ >= 0) {
            close(master_);
        }
    }

    std::unique_ptr<SerialPort> open_silent(std::uint32_t timeout_ms) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(grantpt(master_), 0);
        EXPECT_EQ(unlockpt(master_), 0);
        auto port = open_port(ptsname(master_), 38400, timeout_ms);
        EXPECT_TRUE(port.ok());
        return port.ok() ? std::move(port.value()) : nullptr;
    }

    int master_ = -1;

private:
    struct sigaction previous_ {};
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(SilentLine, ACheckThatSaysEndEndsTheWaitBeforeItBegins) {
    start(0, 0);
    auto port = open_silent(5000);
    ASSERT_NE(port, nullptr);
    std::uint8_t byte = 0;
    const auto started = Clock::now();
    Status status = port->receive_exact({&byte, 1});
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().interrupted());
    EXPECT_FALSE(status.error().timed_out());  // so a write exchange never repeats its packet after it
    EXPECT_LT(seconds_since(started), 0.5);
}

TEST_F(SilentLine, AReplyCutShortAfterItsFirstByteIsDamagedNotSilent) {
    start(-1, 0);
    auto port = open_silent(100);
    ASSERT_NE(port, nullptr);
    const std::uint8_t first = 0x2A;
    ASSERT_EQ(write(master_, &first, 1), 1);
    std::uint8_t bytes[3] = {};
    Status status = port->receive_exact(bytes);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), ErrorKind::damaged_reply);
    EXPECT_EQ(status.error().render(), "Operation timed out");
}

TEST_F(SilentLine, ASignalEndsTheWaitWhenTheCheckSaysSo) {
    start(3, 50);  // the check says "end" at its fourth call: the third signal
    auto port = open_silent(5000);
    ASSERT_NE(port, nullptr);
    std::uint8_t byte = 0;
    const auto started = Clock::now();
    Status status = port->receive_exact({&byte, 1});
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().interrupted());
    EXPECT_EQ(checks.load(), 4);
    EXPECT_GE(seconds_since(started), 0.1);
    EXPECT_LT(seconds_since(started), 1.0);
}

TEST_F(SilentLine, SignalsTheCheckLetsPassNeitherShortenNorLengthenTheWait) {
    start(-1, 10);
    auto port = open_silent(300);
    ASSERT_NE(port, nullptr);
    std::uint8_t byte = 0;
    const auto started = Clock::now();
    Status status = port->receive_exact({&byte, 1});
    const double elapsed = seconds_since(started);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().timed_out());
    EXPECT_EQ(status.error().message(), "Operation timed out");
    EXPECT_GE(elapsed, 0.3);
    // Loose, for a busy machine: a wait restarted after each signal ends far later, or never.
    EXPECT_LT(elapsed, 1.2);
    EXPECT_GT(checks.load(), 10);  // asked after the signals, not only once
}

// A handler that does not raise but takes its time (here 500 ms, on the first
// signal): the wait must still end at its deadline. A byte that comes after
// the deadline, though within what the wait had left before the handler ran,
// must not be read.
std::atomic<bool> signalled{false};
std::atomic<int> slow_master{-1};
std::thread late_byte;

void note_signal(int /*signal*/) { signalled = true; }

bool slow_check() noexcept {
    if (signalled.exchange(false)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        late_byte = std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            const std::uint8_t byte = 0xFF;
            EXPECT_EQ(write(slow_master.load(), &byte, 1), 1);
        });
    }
    return false;
}

TEST_F(SilentLine, ASlowHandlerThatLetsTheWaitGoOnDoesNotMoveTheDeadline) {
    start(-1, 0);
    install_interruption_check(slow_check);
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);  // TearDown puts back the previous one
    auto port = open_silent(400);
    ASSERT_NE(port, nullptr);
    slow_master = master_;
    const struct itimerval once = {{0, 0}, {0, 50 * 1000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &once, nullptr), 0);
    std::uint8_t byte = 0;
    const auto started = Clock::now();
    Status status = port->receive_exact({&byte, 1});
    const double elapsed = seconds_since(started);
    if (late_byte.joinable()) {
        late_byte.join();
    }
    ASSERT_FALSE(status.ok()) << "read the byte that came 200 ms after the deadline";
    EXPECT_TRUE(status.error().timed_out());
    EXPECT_GE(elapsed, 0.55);  // the handler did run
}

}  // namespace
}  // namespace torquill
