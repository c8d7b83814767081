// A Controller shared by threads and inherited by a forked child, on a real
// pseudo-terminal that nobody answers: a second call is refused, destruction
// cancels the call in progress and waits for it, and a child neither hangs
// on the parent's locks nor keeps the device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "torquill/torquill.h"

// The next write() of this many bytes, to any descriptor, is broken off by
// a signal before the driver takes a byte: SIGUSR2 is raised, its handler
// runs, and the write fails with EINTR. 0: none is.
std::atomic<std::size_t> write_broken_off_at_size{0};

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    std::size_t armed = size;
    if (size != 0 && write_broken_off_at_size.compare_exchange_strong(armed, 0)) {
        raise(SIGUSR2);
        errno = EINTR;
        return -1;
    }
    return syscall(SYS_write, fd, data, size);
}

namespace torquill {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class QuietLine : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        path_ = ptsname(master_);
    }
    void TearDown() override { close(master_); }

    std::unique_ptr<Controller> open_controller() {
        Options options;
        options.timeout = std::chrono::seconds(5);  // far beyond each test's own length
        auto opened = Controller::open(path_, options);
        EXPECT_TRUE(opened) << opened.error().render();
        return opened ? std::make_unique<Controller>(std::move(opened).value()) : nullptr;
    }

    // Blocks until the call in progress has sent its whole request: it is
    // waiting for the reply from then on.
    void await_request(std::size_t size) {
        std::vector<std::uint8_t> request(size);
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::read(master_, request.data() + got, size - got);
            ASSERT_GT(n, 0);
            got += static_cast<std::size_t>(n);
        }
    }

    // Bytes that reach the line within `wait`.
    std::size_t bytes_on_line(milliseconds wait) {
        std::size_t count = 0;
        struct pollfd request = {master_, POLLIN, 0};
        while (::poll(&request, 1, static_cast<int>(wait.count())) > 0) {
            std::uint8_t bytes[64];
            const ssize_t n = ::read(master_, bytes, sizeof bytes);
            if (n <= 0) {
                break;
            }
            count += static_cast<std::size_t>(n);
        }
        return count;
    }

    int master_ = -1;
    std::string path_;
};

TEST_F(QuietLine, ASecondCallWhileOneIsInProgressIsRefusedAsBusyAndSendsNothing) {
    std::unique_ptr<Controller> controller = open_controller();
    ASSERT_TRUE(controller);
    std::optional<Result<WatchdogPeriod>> first;
    std::thread caller([&] { first.emplace(controller->read_serial_timeout()); });
    await_request(2);

    const Status write = controller->set_speed(Motor::M1, 10);
    const Result<std::int64_t> read = controller->read_encoder(Motor::M2);
    const Status refused_argument = controller->set_speed(Motor::M1, 500);
    for (const Error* error : {&write.error(), &read.error(), &refused_argument.error()}) {
        EXPECT_EQ(error->kind(), ErrorKind::busy) << error->render();
        EXPECT_EQ(error->code(), std::errc::device_or_resource_busy);
    }
    EXPECT_EQ(bytes_on_line(milliseconds(100)), 0U);

    controller->cancel();
    caller.join();
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->ok());
    EXPECT_EQ(first->error().kind(), ErrorKind::interrupted);
}

Controller* cancelled_by_signal = nullptr;

void cancel_from_handler(int /*signal*/) { cancelled_by_signal->cancel(); }

// The handler runs on the waiting thread itself, inside its wait.
TEST_F(QuietLine, ASignalHandlerMayCancelTheCallItInterrupted) {
    std::unique_ptr<Controller> controller = open_controller();
    ASSERT_TRUE(controller);
    cancelled_by_signal = controller.get();
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = cancel_from_handler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

    std::optional<Status> result;
    std::atomic<pthread_t> caller_thread{};
    std::thread caller([&] {
        caller_thread = pthread_self();
        result.emplace(controller->set_speed(Motor::M1, 10));
    });
    await_request(5);
    const auto signalled = Clock::now();
    pthread_kill(caller_thread.load(), SIGUSR2);
    caller.join();
    const auto took = Clock::now() - signalled;
    sigaction(SIGUSR2, &previous, nullptr);
    cancelled_by_signal = nullptr;

    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().render(), "cancelled");
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(bytes_on_line(milliseconds(50)), 0U) << "a further attempt went out";
}

// The signal breaks the request's own write() off before the driver took a
// byte, and its handler cancels: the write is not tried again.
TEST_F(QuietLine, ACancelFromAHandlerThatBrokeTheWriteOffSendsNothing) {
    std::unique_ptr<Controller> controller = open_controller();
    ASSERT_TRUE(controller);
    cancelled_by_signal = controller.get();
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = cancel_from_handler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

    write_broken_off_at_size = 5;  // set_speed's request
    const Status sent = controller->set_speed(Motor::M1, 10);
    const bool broken_off = write_broken_off_at_size.exchange(0) == 0;
    sigaction(SIGUSR2, &previous, nullptr);
    cancelled_by_signal = nullptr;

    ASSERT_TRUE(broken_off);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().render(), "cancelled");
    EXPECT_EQ(bytes_on_line(milliseconds(50)), 0U) << "the write went out after the cancel";
}

// Destroyed while another thread waits for a reply, with and without a
// cancel() just before: the call ends as cancelled, the destructor returns
// once it has, far before the 5 s time-out.
TEST_F(QuietLine, DestroyingTheControllerDuringACallCancelsItAndWaitsForIt) {
    for (const bool cancel_first : {false, true}) {
        std::unique_ptr<Controller> controller = open_controller();
        ASSERT_TRUE(controller);
        std::optional<Status> result;
        std::atomic<bool> returned{false};
        std::thread caller([&, raw = controller.get()] {
            result.emplace(raw->set_speed(Motor::M1, 10));
            returned = true;
        });
        await_request(5);
        const auto started = Clock::now();
        if (cancel_first) {
            controller->cancel();
        }
        controller.reset();
        const auto took = Clock::now() - started;
        EXPECT_TRUE(returned.load()) << "the destructor returned before the call did";
        caller.join();
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->ok());
        EXPECT_EQ(result->error().kind(), ErrorKind::interrupted) << result->error().render();
        EXPECT_LT(took, std::chrono::seconds(1));
        EXPECT_EQ(bytes_on_line(milliseconds(50)), 0U) << "a further attempt went out";
    }
}

// The child forks while the parent's thread is inside a call, holding every
// lock the call takes; the child's own call must fail at once with the text.
TEST_F(QuietLine, AForkedChildsCallDuringTheParentsCallFailsAtOnce) {
    std::unique_ptr<Controller> controller = open_controller();
    ASSERT_TRUE(controller);
    std::thread caller([&] { static_cast<void>(controller->read_serial_timeout()); });
    await_request(2);

    const auto forked = Clock::now();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(5);  // a hang ends the child with SIGALRM
        const Status sent = controller->set_speed(Motor::M1, 10);
        const bool told = !sent.ok() && sent.error().render() ==
                                            "this port was opened by the parent process: a forked child cannot use it";
        _exit(told ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - forked);
    std::cout << "the child's call during the parent's: " << took.count() << " ms to its exit\n";
    EXPECT_TRUE(WIFEXITED(status)) << "the child hung (ended by signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "the child's call did not fail with the text";
    EXPECT_EQ(bytes_on_line(milliseconds(50)), 0U) << "the child sent on the parent's line";

    controller->cancel();
    caller.join();
}

// Children forked while another thread opens and closes the port over and
// over, each living on: once the last Controller is gone the port opens
// again, so no child kept a descriptor it inherited mid-open.
TEST_F(QuietLine, ChildrenForkedDuringOpensHoldNoDescriptorOfThePort) {
    constexpr int children = 300;
    int release[2] = {-1, -1};
    ASSERT_EQ(pipe(release), 0);
    // Each child says when it runs its own code: its fork handlers have run
    // by then, and until then it holds whatever the fork copied.
    int ready[2] = {-1, -1};
    ASSERT_EQ(pipe(ready), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> opens{0};
    std::thread opener([&] {
        while (!stop) {
            Options options;
            options.timeout = milliseconds(10);
            if (Controller::open(path_, options)) {
                ++opens;
            }
        }
    });
    std::vector<pid_t> forked;
    for (int i = 0; i < children; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            close(release[1]);
            char byte = 0;
            while (::write(ready[1], &byte, 1) < 0) {
            }
            while (::read(release[0], &byte, 1) < 0) {
            }
            _exit(0);
        }
        if (child > 0) {
            forked.push_back(child);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop = true;
    opener.join();
    for (std::size_t started = 0; started < forked.size();) {
        char bytes[64];
        const ssize_t n = ::read(ready[0], bytes, sizeof bytes);
        ASSERT_TRUE(n > 0 || (n < 0 && errno == EINTR));
        started += n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    Options options;
    options.timeout = milliseconds(10);
    auto reopened = Controller::open(path_, options);
    std::cout << forked.size() << " children forked during " << opens.load()
              << " opens; reopening with them alive: " << (reopened ? "ok" : reopened.error().render()) << '\n';
    EXPECT_TRUE(reopened) << reopened.error().render();
    EXPECT_EQ(forked.size(), static_cast<std::size_t>(children));

    close(release[1]);
    close(release[0]);
    close(ready[1]);
    close(ready[0]);
    for (const pid_t child : forked) {
        waitpid(child, nullptr, 0);
    }
}

}  // namespace
}  // namespace torquill
