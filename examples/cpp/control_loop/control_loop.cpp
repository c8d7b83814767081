// A position control loop that survives a real serial line.
//
// One cycle reads the encoder and commands a speed. Every failure is sorted by
// its kind and handled as what it means:
//   damaged_reply  noise on the line: skip this cycle, the next exchange starts clean;
//   timed_out      a silent controller: keep trying (its watchdog has stopped
//                  the motors meanwhile); after a while, give up;
//   port_failed    the device vanished (adapter unplugged): drop the
//                  Controller, open the port again until it is back, carry on.
// The controller's serial-timeout watchdog is armed first, so the motors stop
// by themselves if this program dies or the cable comes loose.
//
//     control_loop PORT [SECONDS] [TARGET]
//
// PORT is best a stable name (/dev/serial/by-id/...), which comes back as the
// same path when the adapter is plugged in again. Without hardware:
// `torquill-sim` prints the port of a simulated controller.
#include <torquill/torquill.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using torquill::ErrorKind;
using torquill::Motor;

constexpr torquill::WatchdogPeriod watchdog = torquill::WatchdogPeriod::tenths(5);  // the motors stop after 0.5 s without a packet
constexpr auto period = std::chrono::milliseconds(50);
constexpr auto give_up_after = std::chrono::seconds(5);

// A proportional position controller, clamped to the speeds -127..127 (any
// other value would be refused as invalid_argument, with nothing sent).
long speed_command(std::int64_t target, std::int64_t position) {
    const double wanted = 0.05 * static_cast<double>(target - position);
    return std::clamp(std::lround(wanted), -127L, 127L);
}

class Loop {
public:
    Loop(std::string port, torquill::Options options) : port_(std::move(port)), options_(options) {}

    // One cycle: the position read, or nothing when the cycle failed.
    std::optional<std::int64_t> cycle(std::int64_t target) {
        if (!controller_ && !connect()) {
            return std::nullopt;
        }
        auto position = controller_->read_encoder(Motor::M1);
        if (!position) {
            failed(position.error());
            return std::nullopt;
        }
        auto commanded = controller_->set_speed(Motor::M1, speed_command(target, *position));
        if (!commanded) {
            failed(commanded.error());
            return std::nullopt;
        }
        if (silent_since_) {
            std::cout << "  the controller answers again\n";
            silent_since_.reset();
        }
        return *position;
    }

    void stop() {
        if (controller_) {
            (void)controller_->set_speed(Motor::M1, 0);  // best effort: the watchdog is the backstop
        }
    }

    int damaged = 0, silent = 0, gone = 0;

private:
    // Opens the port and arms the watchdog; false while the device is away.
    bool connect() {
        auto opened = torquill::Controller::open(port_, options_);
        if (!opened) {
            // The system's reason is the last cause: "No such file or directory".
            const auto causes = opened.error().causes();
            std::cout << "  cannot connect yet: " << (causes.empty() ? opened.error().message() : causes.back())
                      << '\n';
            return false;
        }
        torquill::Status armed = opened->set_serial_timeout(watchdog);
        if (!armed) {
            std::cout << "  cannot arm the watchdog yet: " << armed.error().render() << '\n';
            return false;
        }
        controller_.emplace(std::move(opened).value());
        return true;
    }

    void failed(const torquill::Error& error) {
        switch (error.kind()) {
            case ErrorKind::damaged_reply:
                ++damaged;
                std::cout << "  damaged reply, cycle skipped: " << error.render() << '\n';
                return;
            case ErrorKind::timed_out:
                ++silent;
                if (!silent_since_) {
                    silent_since_ = Clock::now();
                    std::cout << "  no answer (" << error.render() << "); the watchdog stops the motors if this lasts\n";
                } else if (Clock::now() - *silent_since_ > give_up_after) {
                    std::cout << "the controller has been silent too long: giving up\n";
                    std::exit(1);
                }
                return;
            case ErrorKind::port_failed:
                ++gone;
                std::cout << "  the device went away (" << error.render() << "): reconnecting\n";
                controller_.reset();  // closes the port, so that it can be opened again
                return;
            case ErrorKind::open_failed:
            case ErrorKind::interrupted:
            case ErrorKind::invalid_argument:
            case ErrorKind::not_open:
            case ErrorKind::busy:  // one thread drives this Controller
                break;
        }
        std::cout << "unexpected failure: " << error.render() << '\n';
        std::exit(1);
    }

    std::string port_;
    torquill::Options options_;
    std::optional<torquill::Controller> controller_;
    std::optional<Clock::time_point> silent_since_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::cerr << "usage: control_loop PORT [SECONDS] [TARGET]\n";
        return 2;
    }
    std::cout << std::unitbuf;  // each line as it comes, into a pipe too
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    const std::int64_t target = argc > 3 ? std::atoll(argv[3]) : 5000;

    torquill::Options options;
    options.baud_rate = 38400;
    options.timeout = std::chrono::milliseconds(50);
    options.address = torquill::Address{128};
    Loop loop(argv[1], options);

    const auto ends = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    int cycle = 0;
    for (auto next = Clock::now(); Clock::now() < ends; ++cycle) {
        const auto position = loop.cycle(target);
        if (position && cycle % 10 == 0) {
            std::cout << "cycle " << cycle << ": position " << *position << '\n';
        }
        next += period;
        std::this_thread::sleep_until(next);
    }
    loop.stop();
    std::cout << "done after " << cycle << " cycles; failures: damaged " << loop.damaged << ", silent "
              << loop.silent << ", gone " << loop.gone << '\n';
    return 0;
}
