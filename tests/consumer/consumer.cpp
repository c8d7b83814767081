// Drives a simulated controller line (addresses 128 and 129 served, 130 not)
// through the installed library. run_consumer.py starts the simulator, puts a
// damaged reply on the seventh exchange, runs this program and checks what
// reached the line. Prints one line per check; the exit status is the number
// of failed checks.
//
//     consumer PORT MISSING_PORT [--shared-open]
//
// --shared-open: the system lets a port be opened twice (Wine does), so the
// exclusive hold is not checked.
#include <torquill/torquill.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace {

using torquill::ErrorKind;
using torquill::Motor;

int failures = 0;

void check(bool passed, const std::string& what) {
    std::cout << (passed ? "ok   " : "FAIL ") << what << '\n';
    failures += passed ? 0 : 1;
}

template <class R>
std::string describe(const R& result) {
    return result ? std::string("success") : result.error().render();
}

template <class T>
void expect_value(const torquill::Result<T>& result, T expected, const std::string& what) {
    check(result && *result == expected, what + ": " + describe(result));
}

template <class R>
void expect_error(const R& result, ErrorKind kind, const std::string& text, const std::string& what) {
    const std::string kind_seen = result ? "" : std::string(" [") + to_string(result.error().kind()) + "]";
    check(!result && result.error().kind() == kind && result.error().render() == text,
          what + ": " + describe(result) + kind_seen);
}

// cancel() from another thread ends a read that would wait 5 s for a silent
// controller; the time from cancel() to the return is printed.
void cancel_a_silent_read(const char* port) {
    torquill::Options options;
    options.timeout = std::chrono::seconds(5);
    auto opened = torquill::Controller::open(port, options);
    if (!opened) {
        check(false, "open for the cancel: " + opened.error().render());
        return;
    }
    torquill::Controller controller = std::move(opened).value();
    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::rep> cancelled{0};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the read waits by then
        cancelled = Clock::now().time_since_epoch().count();
        controller.cancel();
    });
    const auto started = Clock::now();
    auto read = controller.read_serial_timeout(torquill::Address{130});
    const auto returned = Clock::now();
    canceller.join();
    const auto latency = returned - Clock::time_point(Clock::duration(cancelled.load()));
    std::cout << "cancel() to return: " << std::chrono::duration_cast<std::chrono::microseconds>(latency).count()
              << " us\n";
    expect_error(read, ErrorKind::interrupted, "cancelled", "cancel() ends a 5 s wait");
    check(returned - started < std::chrono::seconds(2), "the cancelled read returned far before its 5 s");
    expect_value(controller.read_serial_timeout(), torquill::WatchdogPeriod::tenths(200), "usable after cancel()");
}

#ifndef _WIN32
// The system's cause as an error code: no such file, and no permission
// (a file of mode 000, opened by a user other than root).
void open_failures_carry_the_systems_code(const char* missing) {
    auto absent = torquill::Controller::open(missing);
    check(!absent && absent.error().code() == std::errc::no_such_file_or_directory,
          "a missing port's code() is ENOENT: " + (absent ? std::string("opened") : absent.error().code().message()));

    char path[] = "/tmp/torquill-consumer-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || fchmod(fd, 0) != 0) {
        check(false, "a file of mode 000 for the EACCES check");
        return;
    }
    close(fd);
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && setuid(65534) != 0) {  // root opens anything: nobody does not
            _exit(2);
        }
        auto denied = torquill::Controller::open(path);
        _exit(!denied && denied.error().code() == std::errc::permission_denied &&
                      denied.error().kind() == ErrorKind::open_failed
                  ? 0
                  : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    unlink(path);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a port without permission's code() is EACCES");
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const bool shared_open = argc == 4 && std::string(argv[3]) == "--shared-open";
    if (argc != 3 && !shared_open) {
        std::cerr << "usage: consumer PORT MISSING_PORT [--shared-open]\n";
        return 100;
    }
    torquill::Options options;
    options.timeout = std::chrono::milliseconds(200);
    auto opened = torquill::Controller::open(argv[1], options);
    if (!opened) {
        std::cout << "FAIL open: " << opened.error().render() << '\n';
        return 100;
    }
    torquill::Controller controller = std::move(opened).value();
    const torquill::Address second{129};

    check(controller.set_speed(Motor::M1, 40).has_value(), "set_speed M1 40");                    // exchange 1
    expect_error(controller.set_speed(Motor::M2, -128), ErrorKind::invalid_argument,
                 "speed -128 is outside -127 to 127", "set_speed -128 sends nothing");
    expect_error(controller.set_speed(Motor::M2, 200), ErrorKind::invalid_argument,
                 "speed 200 is outside -127 to 127", "set_speed 200 sends nothing");
    expect_error(controller.read_encoder(Motor::M1, torquill::Address{300}), ErrorKind::invalid_argument,
                 "address 300 is outside 0 to 255", "address 300 sends nothing");
    check(controller.set_encoder(Motor::M2, -1000, second).has_value(), "set_encoder M2 -1000 at 129");  // 2
    check(controller.set_serial_timeout(std::chrono::seconds(20)).has_value(), "set_serial_timeout 20 s");  // 3
    expect_value(controller.read_serial_timeout(), torquill::WatchdogPeriod::tenths(200), "read_serial_timeout");  // 4
    expect_value(controller.read_encoder(Motor::M2, second), std::int64_t{-1000}, "read_encoder M2 at 129");  // 5
    auto speed = controller.read_encoder_speed(Motor::M1);                                         // 6
    check(speed && *speed > 0, "read_encoder_speed M1 forward: " + describe(speed));
    expect_error(controller.read_avg_speed(Motor::M1), ErrorKind::damaged_reply,                   // 7
                 "crc mismatch during reading", "damaged reply");
    expect_value(controller.read_serial_timeout(), torquill::WatchdogPeriod::tenths(200), "usable after a damaged reply");  // 8

    // Address 130 has no controller: silence.
    const torquill::Address nobody{130};
    const auto started = std::chrono::steady_clock::now();
    expect_error(controller.read_serial_timeout(nobody), ErrorKind::timed_out, "Operation timed out", "silent read");
    expect_error(controller.drive(10, nobody), ErrorKind::timed_out, "timeout after 3", "unacknowledged write");
    const auto waited = std::chrono::steady_clock::now() - started;
    check(waited >= std::chrono::milliseconds(4 * 200), "waits of the time-out: one read, three attempts");

    // A second opening of a port in use, and a port that is not there.
    if (!shared_open) {
        auto again = torquill::Controller::open(argv[1], options);
        check(!again && again.error().kind() == ErrorKind::open_failed, "a second open through the library fails");
    }

    // A moved-from Controller fails every call, sending nothing.
    torquill::Controller taken = std::move(controller);
    check(!controller.is_open() && taken.is_open(), "is_open() after a move");  // NOLINT(bugprone-use-after-move)
    expect_error(controller.read_serial_timeout(), ErrorKind::not_open,  // NOLINT(bugprone-use-after-move)
                 "the Controller has no port: it was moved from", "a moved-from Controller's call");
    { torquill::Controller closing = std::move(taken); }  // the port closes here

    cancel_a_silent_read(argv[1]);

    auto missing = torquill::Controller::open(argv[2], torquill::Options{9600, std::chrono::milliseconds(10), 1,
                                                                         torquill::Address{1}});
    check(!missing && missing.error().kind() == ErrorKind::open_failed, "a missing port is open_failed");
    if (!missing) {
        const std::error_code code = missing.error().code();
        // By name: a DLL with its own copy of the C++ runtime has its own
        // std::system_category() object.
        check(std::string(code.category().name()) == "system" && code.value() != 0,
              "a missing port's code() is the system's: " + std::to_string(code.value()));
        std::cout << "missing port text:\n" << missing.error().render() << "\n.\n";
    }
#ifndef _WIN32
    open_failures_carry_the_systems_code(argv[2]);
#endif
    return failures;
}
