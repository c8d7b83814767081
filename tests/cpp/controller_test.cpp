// The public Controller on a real pseudo-terminal that nobody answers: a
// call waiting for the device is ended from another thread, by cancel() or
// through the interruption check and a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <chrono>
#include <optional>
#include <thread>

#include "torquill/torquill.h"

namespace torquill {
namespace {

ssize_t read_from(int fd, std::uint8_t* bytes, std::size_t size) { return ::read(fd, bytes, size); }

std::atomic<bool> stop_requested{false};

bool stop_check() noexcept { return stop_requested.load(); }

void wake(int /*signal*/) {}

class SilentPty : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
    }
    void TearDown() override { close(master_); }

    int master_ = -1;
};

TEST_F(SilentPty, CancelFromAnotherThreadEndsTheWaitThroughThePollAndTheControllerStaysUsable) {
    Options options;
    options.timeout = std::chrono::seconds(5);
    auto opened = Controller::open(ptsname(master_), options);
    ASSERT_TRUE(opened) << opened.error().render();
    Controller controller = std::move(opened).value();

    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::time_point> cancelled{};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the read is waiting by then
        cancelled = Clock::now();
        controller.cancel();
    });
    auto read = controller.read_serial_timeout();
    const auto returned = Clock::now();
    canceller.join();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::interrupted);
    EXPECT_EQ(read.error().render(), "cancelled");
    const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(returned - cancelled.load());
    std::cout << "cancel() to return: " << latency.count() << " us\n";
    EXPECT_LT(latency, std::chrono::seconds(1));  // far below the 5 s time-out

    // The cancelled call's request is on the line; the next call's follows
    // it and is answered.
    std::uint8_t stale[2] = {};
    ASSERT_EQ(read_from(master_, stale, sizeof stale), 2);
    std::thread answer([&] {
        std::uint8_t request[2] = {};
        std::size_t got = 0;
        while (got < sizeof request) {
            const ssize_t n = read_from(master_, request + got, sizeof request - got);
            if (n <= 0) {
                return;
            }
            got += static_cast<std::size_t>(n);
        }
        const std::uint8_t reply[3] = {5, 0x7B, 0xC1};  // 0.5 s; CRC over 80 0F 05
        EXPECT_EQ(write(master_, reply, sizeof reply), 3);
    });
    auto again = controller.read_serial_timeout();
    answer.join();
    ASSERT_TRUE(again) << again.error().render();
    EXPECT_EQ(again->count(), 5);
}

TEST(Controller, AnotherThreadEndsAWaitingCallThroughTheCheckAndASignal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    Options options;
    options.timeout = std::chrono::seconds(30);  // far beyond the test's own length
    auto opened = Controller::open(ptsname(master), options);
    ASSERT_TRUE(opened.ok()) << opened.error().render();

    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = wake;  // no SA_RESTART: the wait breaks off
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    stop_requested = false;
    install_interruption_check(stop_check);

    std::atomic<bool> returned{false};
    std::atomic<pthread_t> caller_thread{};
    std::optional<Result<WatchdogPeriod>> result;
    std::thread caller([&] {
        caller_thread = pthread_self();
        result.emplace(opened.value().read_serial_timeout());
        returned = true;
    });
    while (caller_thread.load() == pthread_t{}) {
        std::this_thread::yield();
    }
    stop_requested = true;
    // Again until the call returns: a signal that lands just before the wait
    // begins is not seen by it.
    while (!returned) {
        pthread_kill(caller_thread.load(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    caller.join();
    install_interruption_check(nullptr);
    sigaction(SIGUSR1, &previous, nullptr);
    close(master);

    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().kind(), ErrorKind::interrupted);  // not the 30 s time-out
}

}  // namespace
}  // namespace torquill
