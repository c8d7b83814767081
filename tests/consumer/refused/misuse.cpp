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
#else
    auto opened = torquill::Controller::open(port);
    torquill::Controller& controller = opened.value();
    (void)controller.read_encoder(torquill::Motor::M1, torquill::Address{129});
    (void)controller.set_speed(torquill::Motor::M1, std::int64_t{40});
    (void)controller.set_serial_timeout(std::chrono::seconds(2));
    torquill::Controller moved = torquill::Controller::open(port).value();
    (void)moved;
#endif
}
