// The public Controller on a real pseudo-terminal that nobody answers: a
// call waiting for the device is ended from another thread through the
// interruption check, as controller.h tells.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "torquill/torquill.h"

namespace torquill {
namespace {

std::atomic<bool> stop_requested{false};

bool stop_check() noexcept { return stop_requested.load(); }

void wake(int /*signal*/) {}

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
    std::optional<Result<std::uint8_t>> result;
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
