// Two controllers on one serial line: a four-wheeled base whose left wheels
// hang on the controller at address 128 and right wheels on the one at 129.
// One Controller talks to both; each call names its controller's address.
//
//     two_controllers PORT [SECONDS]
//
// Without hardware: `torquill-sim --address 128 --address 129` prints the
// port of two simulated controllers on one line.
#include <torquill/torquill.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace {

using torquill::Address;
using torquill::Motor;

constexpr Address left{128};
constexpr Address right{129};

// Any failure ends the program with the error's kind and text.
[[noreturn]] void fail(const torquill::Error& error) {
    std::cerr << "failed [" << to_string(error.kind()) << "]: " << error.render() << '\n';
    std::exit(1);
}

void must(const torquill::Status& status) {
    if (!status) {
        fail(status.error());
    }
}

template <class T>
T must(const torquill::Result<T>& result) {
    if (!result) {
        fail(result.error());
    }
    return result.value();
}

void set_wheels(torquill::Controller& base, int left_speed, int right_speed) {
    for (const auto& [address, speed] : {std::pair{left, left_speed}, std::pair{right, right_speed}}) {
        must(base.set_speed(Motor::M1, speed, address));
        must(base.set_speed(Motor::M2, speed, address));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: two_controllers PORT [SECONDS]\n";
        return 2;
    }
    const auto each = std::chrono::duration<double>(argc > 2 ? std::atof(argv[2]) : 1.0);
    torquill::Options options;
    options.address = left;  // calls without an address go to the left controller
    auto opened = torquill::Controller::open(argv[1], options);
    if (!opened) {
        std::cerr << opened.error().render() << '\n';
        return 1;
    }
    torquill::Controller& base = opened.value();

    for (const Address address : {left, right}) {
        must(base.set_serial_timeout(torquill::WatchdogPeriod::tenths(5), address));  // each controller's own watchdog
        must(base.reset_encoders(address));
    }
    const struct {
        const char* label;
        int left, right;
    } moves[] = {{"forward", 40, 40}, {"spin left", -30, 30}, {"arc right", 40, 20}};
    for (const auto& move : moves) {
        set_wheels(base, move.left, move.right);
        std::this_thread::sleep_for(each);
        std::cout << move.label;
        for (const Address address : {left, right}) {
            // Positions are kept per controller and channel: each runs on past
            // the 32-bit counter independently of the other's.
            std::cout << (address == left ? "  left:" : "  right:") << " M1 "
                      << must(base.read_encoder(Motor::M1, address)) << " M2 "
                      << must(base.read_encoder(Motor::M2, address));
        }
        std::cout << '\n';
    }
    set_wheels(base, 0, 0);
    return 0;
}
