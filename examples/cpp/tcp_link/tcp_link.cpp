// A controller behind a serial-to-network bridge, over TCP: a Transport of
// the program's own (tcp_transport.h) under a torquill::Controller. It reads
// the watchdog setting, both encoders and both channels' average speeds in
// one exchange, runs M1 forward for a while and stops it again, on every
// way out that it can catch (a failure, Ctrl-C, SIGTERM, a closed terminal,
// SIGQUIT).
//
//     tcp_link HOST PORT [SECONDS]
//
// A bridge, e.g. ser2net with a connection
// `connection: &con1 accepter: tcp,4001 connector: serialdev,/dev/ttyACM0,38400n81,local`,
// or socat: `socat TCP-LISTEN:4001,reuseaddr FILE:/dev/ttyACM0,raw,echo=0,b38400`.
// Without hardware, the port `torquill-sim` prints takes the device's place.
#include <torquill/torquill.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "tcp_transport.h"

namespace {

using torquill::Motor;

std::atomic<torquill::Controller*> running{nullptr};
std::atomic<bool> stop_requested{false};

// Ctrl-C, SIGTERM, SIGHUP or SIGQUIT ends the call in progress (cancel() is
// async-signal-safe) and the run.
void on_interrupt(int /*signal*/) {
    stop_requested.store(true);
    if (torquill::Controller* controller = running.load(); controller != nullptr) {
        controller->cancel();
    }
}

int failed(const torquill::Error& error) {
    std::cerr << "failed [" << to_string(error.kind()) << "]: " << error.render() << '\n';
    return 1;
}

// Both channels to 0: tried on every way out once a motor may be moving.
bool stop(torquill::Controller& controller) {
    bool stopped = true;
    for (const Motor motor : {Motor::M1, Motor::M2}) {
        if (const torquill::Status sent = controller.set_speed(motor, 0); !sent) {
            std::cerr << "could not stop " << (motor == Motor::M1 ? "M1" : "M2") << ": " << sent.error().render()
                      << '\n';
            stopped = false;
        }
    }
    return stopped;
}

int run(torquill::Controller& controller, std::chrono::duration<double> seconds) {
    const auto watchdog = controller.read_serial_timeout();
    if (!watchdog) {
        return failed(watchdog.error());
    }
    std::cout << "watchdog: " << std::chrono::duration<double>(watchdog->duration()).count() << " s\n";
    const auto m1 = controller.read_encoder(Motor::M1);
    const auto m2 = controller.read_encoder(Motor::M2);
    if (!m1 || !m2) {
        return failed(m1 ? m2.error() : m1.error());
    }
    std::cout << "encoders: M1 " << *m1 << ", M2 " << *m2 << '\n';
    const auto average = controller.read_avg_speeds();  // both channels, one exchange
    if (!average) {
        return failed(average.error());
    }
    std::cout << "average speeds: M1 " << average->m1 << ", M2 " << average->m2 << '\n';

    std::cout << "M1 forward at 40 for " << seconds.count() << " s\n";
    torquill::Status moving = controller.set_speed(Motor::M1, 40);
    const auto until = std::chrono::steady_clock::now() + seconds;
    while (moving && !stop_requested.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        moving = controller.set_speed(Motor::M1, 40);  // the loop keeps commanding, as a driver would
    }
    // A cancelled call has ended; the Controller takes the stop at once, and
    // a second Ctrl-C does not cancel it.
    running.store(nullptr);
    const bool stopped = stop(controller);
    if (!moving && !stop_requested.load()) {
        return failed(moving.error());
    }
    const auto after = controller.read_encoder(Motor::M1);
    if (!after) {
        return failed(after.error());
    }
    std::cout << (stopped ? "stopped" : "NOT stopped") << (stop_requested.load() ? " (interrupted)" : "")
              << ": M1 at " << *after << '\n';
    return stopped ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: tcp_link HOST PORT [SECONDS]\n";
        return 2;
    }
    const std::chrono::duration<double> seconds(argc > 3 ? std::atof(argv[3]) : 1.0);
    std::cout << std::unitbuf;  // each line out as it is printed, into a pipe too
    torquill::Options options;
    options.timeout = std::chrono::milliseconds(200);  // the network's delay on top of the line's
    auto link = TcpTransport::connect(argv[1], argv[2], std::chrono::seconds(5));
    if (!link) {
        return failed(link.error());
    }
    auto opened = torquill::Controller::open(std::move(link).value(), options);
    if (!opened) {
        return failed(opened.error());
    }
    torquill::Controller controller = std::move(opened).value();
    running.store(&controller);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    // A closed terminal (SIGHUP) and SIGQUIT too: none may leave M1 running.
    for (const int ending : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaction(ending, &action, nullptr);
    }
    const int status = run(controller, seconds);
    running.store(nullptr);
    return status;
}
