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

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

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
    return result.ok() ? std::string("success") : result.error().render();
}

template <class T>
void expect_value(const torquill::Result<T>& result, T expected, const std::string& what) {
    check(result.ok() && result.value() == expected, what + ": " + describe(result));
}

template <class R>
void expect_error(const R& result, ErrorKind kind, const std::string& text, const std::string& what) {
    const std::string kind_seen = result.ok() ? "" : std::string(" [") + to_string(result.error().kind()) + "]";
    check(!result.ok() && result.error().kind() == kind && result.error().render() == text,
          what + ": " + describe(result) + kind_seen);
}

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
    if (!opened.ok()) {
        std::cout << "FAIL open: " << opened.error().render() << '\n';
        return 100;
    }
    torquill::Controller controller = std::move(opened.value());

    expect_value(controller.set_speed(Motor::M1, 40), true, "set_speed M1 40");                   // exchange 1
    expect_value(controller.set_speed(Motor::M2, -128), false, "set_speed -128 sends nothing");
    check(controller.set_encoder(Motor::M2, -1000, 129).ok(), "set_encoder M2 -1000 at 129");    // 2
    check(controller.set_serial_timeout(200).ok(), "set_serial_timeout 200 (20 s)");             // 3
    expect_value(controller.read_serial_timeout(), std::uint8_t{200}, "read_serial_timeout");     // 4
    expect_value(controller.read_encoder(Motor::M2, 129), std::int64_t{-1000}, "read_encoder M2 at 129");  // 5
    auto speed = controller.read_encoder_speed(Motor::M1);                                         // 6
    check(speed.ok() && speed.value() > 0, "read_encoder_speed M1 forward: " + describe(speed));
    expect_error(controller.read_avg_speed(Motor::M1), ErrorKind::damaged_reply,                   // 7
                 "crc mismatch during reading", "damaged reply");
    expect_value(controller.read_serial_timeout(), std::uint8_t{200}, "usable after a damaged reply");  // 8

    // Address 130 has no controller: silence.
    const auto started = std::chrono::steady_clock::now();
    expect_error(controller.read_serial_timeout(130), ErrorKind::timed_out, "Operation timed out", "silent read");
    expect_error(controller.drive(10, 130), ErrorKind::timed_out, "timeout after 3", "unacknowledged write");
    const auto waited = std::chrono::steady_clock::now() - started;
    check(waited >= std::chrono::milliseconds(4 * 200), "waits of the time-out: one read, three attempts");

    // A second opening of a port in use, and a port that is not there.
    if (!shared_open) {
        auto again = torquill::Controller::open(argv[1], options);
        check(!again.ok() && again.error().kind() == ErrorKind::open_failed, "the port is held exclusively");
    }
    auto missing = torquill::Controller::open(argv[2], torquill::Options{9600, std::chrono::milliseconds(10), 1, 1});
    check(!missing.ok() && missing.error().kind() == ErrorKind::open_failed, "a missing port is open_failed");
    if (!missing.ok()) {
        std::cout << "missing port text:\n" << missing.error().render() << "\n.\n";
    }
    return failures;
}
