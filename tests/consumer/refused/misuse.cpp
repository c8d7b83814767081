// Each MISUSE value is one mistake that must not compile; without MISUSE the
// same calls written correctly must. CMakeLists.txt builds every variant.
#include <torquill/torquill.h>

#include <cstdint>

void use(const char* port) {
#if MISUSE == 1
    // An address as a plain integer: an Address is made explicitly.
    torquill::Controller controller = torquill::Controller::open(port).value();
    (void)controller.read_encoder(torquill::Motor::M1, 300);
#elif MISUSE == 2
    // A reference into a temporary Result.
    torquill::Controller& controller = torquill::Controller::open(port).value();
    (void)controller;
#elif MISUSE == 3
    // A speed that is no integer.
    torquill::Controller controller = torquill::Controller::open(port).value();
    (void)controller.set_speed(torquill::Motor::M1, 40.5);
#elif MISUSE == 4
    // A watchdog period that would lose precision (tenths of a second).
    torquill::Controller controller = torquill::Controller::open(port).value();
    (void)controller.set_serial_timeout(std::chrono::milliseconds(250));
#elif MISUSE == 5
    // A character taken for a number: '0' is no speed of 48.
    torquill::Controller controller = torquill::Controller::open(port).value();
    (void)controller.set_speed(torquill::Motor::M1, '0');
#elif MISUSE == 6
    // A bare number for the watchdog: 5 could mean seconds.
    torquill::Controller controller = torquill::Controller::open(port).value();
    (void)controller.set_serial_timeout(torquill::WatchdogPeriod(5));
#elif MISUSE == 7
    // An extended integer where the standard library does not call it one
    // (strict ISO C++): refused rather than narrowed.
#if defined(__SIZEOF_INT128__)
    torquill::Controller controller = torquill::Controller::open(port).value();
    (void)controller.set_speed(torquill::Motor::M1, static_cast<__int128>(5));
#else
#error "no __int128 here"
#endif
#elif MISUSE == 8
    // An Error of no stated kind.
    const torquill::Error error("failed");
    (void)error;
#else
    auto opened = torquill::Controller::open(port);
    torquill::Controller& controller = opened.value();
    (void)controller.read_encoder(torquill::Motor::M1, torquill::Address{129});
    (void)controller.set_speed(torquill::Motor::M1, std::int64_t{40});
    (void)controller.set_serial_timeout(std::chrono::seconds(2));
    (void)controller.set_serial_timeout(torquill::WatchdogPeriod::tenths(5));
    (void)controller.set_speed(torquill::Motor::M1, std::int8_t{'0'});
    const torquill::Error error("failed", torquill::ErrorKind::port_failed);
    (void)error;
    torquill::Controller moved = torquill::Controller::open(port).value();
    (void)moved;
#endif
}
