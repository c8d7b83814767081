// A two-channel DC motor controller reached over a serial line.
//
//     #include <torquill/torquill.h>
//
//     torquill::Options options;  // 38400 baud, 100 ms time-out, 3 attempts, address 128
//     options.baud_rate = 115200;
//     auto opened = torquill::Controller::open("/dev/ttyACM0", options);
//     if (!opened) { std::cerr << opened.error().render() << '\n'; return 1; }
//     torquill::Controller& controller = opened.value();
//     if (!controller.set_speed(torquill::Motor::M1, 40)) { /* see the error's kind */ }
//     torquill::Result<std::int64_t> position = controller.read_encoder(torquill::Motor::M1);
//
// Each command makes exactly one exchange on the line: a write sends its
// packet and waits for the controller's acknowledgement, sending the whole
// packet again after silence or a wrong byte, up to `Options::attempts`
// times; a read sends its request once and waits for the reply. Every
// exchange first drops unread input, so a late byte of an earlier exchange is
// never taken for this one's answer, and a failed exchange leaves the
// Controller usable (except after ErrorKind::port_failed: reopen then).
//
// Every command takes an optional last `address`: the packet then goes to
// that controller on the same line instead of `Options::address`.
//
// Errors are values: every command returns a Result<T> or a Status, whose
// Error tells its kind (error.h). No failure of the port, the line or the
// controller throws; only running out of memory can (std::bad_alloc), and a
// broken internal invariant, a bug of the library, throws std::logic_error.
//
// Threads: a Controller is used by one thread at a time. Calls on one
// Controller must not overlap (it does not serialise them); it may be moved
// to, and used from, another thread between calls. Separate Controllers, one
// per port, run in parallel on separate threads.
//
// Waits: each wait for the device (for the acknowledgement, for each pause
// in a reply) lasts at most the time-out. A wait can end sooner through the
// interruption check (install_interruption_check, below). On POSIX systems
// the check runs before each wait and whenever a signal breaks one off, so
// another thread (or a shutdown path) ends a call by setting what the check
// reads and then sending the calling thread a signal whose handler was
// installed without SA_RESTART (pthread_kill), again every few milliseconds
// until the call returns: a signal that lands just before a wait begins is
// not seen by it.
// The call fails with ErrorKind::interrupted and the Controller stays usable.
// On Windows the check is not consulted: a wait ends at its time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torquill/error.h"
#include "torquill/export.h"
#include "torquill/result.h"
#include "torquill/trace.h"

namespace torquill {

// A channel of the controller.
enum class Motor : std::uint8_t { M1 = 1, M2 = 2 };

// A controller address for one call; empty: the Controller's own.
using Address = std::optional<std::uint8_t>;

struct Options {
    // Line speed in baud: any rate the port's driver takes. 8 data bits, no
    // parity, one stop bit, no flow control.
    std::uint32_t baud_rate = 38400;
    // How long each read and write waits for the device, in whole
    // milliseconds: 0 (do not wait) up to 4294967294; a negative time-out
    // counts as 0, a longer one as the most.
    std::chrono::milliseconds timeout{100};
    // How many times a write sends its packet before "timeout after N"; a
    // read makes one attempt whatever the number. 0 fails every command at once.
    std::uint8_t attempts = 3;
    // The controller's address (its default is 128, 0x80).
    std::uint8_t address = 128;
};

// Returns true when the wait in progress must end now. It runs on the
// waiting thread and must be safe to run there at any point of a call.
using InterruptionCheck = bool (*)() noexcept;

// Sets the check for every Controller in the process; nullptr removes it.
// The Python module installs one that runs the interpreter's signal handlers.
TORQUILL_API void install_interruption_check(InterruptionCheck check) noexcept;

class TORQUILL_API Controller {
public:
    // Opens the port exclusively (a second open of the same port fails until
    // the first Controller is gone) and sets the line up: DTR on, RTS off.
    // A failure is ErrorKind::open_failed, its text "couldn't make a new
    // connection" above the values used and the system's reason. The port
    // closes when the Controller is destroyed.
    static Result<Controller> open(const std::string& port_name, const Options& options = {});

    Controller(Controller&& other) noexcept;
    Controller& operator=(Controller&& other) noexcept;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    ~Controller();

    // ---- Motion ----------------------------------------------------------
    // Speed -127 (full reverse) to 127 (full forward); the sign picks the
    // direction's command and the magnitude travels. -128 has no magnitude
    // that fits: nothing is sent and the result is false. Otherwise true.
    Result<bool> set_speed(Motor motor, std::int8_t speed, Address address = {});
    // Both channels forward or backward (mixed with turn by the controller).
    Result<bool> drive(std::int8_t speed, Address address = {});
    // Both channels in opposite directions (mixed with drive by the controller).
    Result<bool> turn(std::int8_t speed, Address address = {});
    // Duty -32768 to 32767 in the controller's own scale, sent signed.
    Status set_speed_duty(Motor motor, std::int16_t duty, Address address = {});
    Status drive_duty(std::int16_t duty, Address address = {});

    // ---- Configuration ---------------------------------------------------
    // Both encoder counts to 0. read_encoder's carried wraps stay.
    Status reset_encoders(Address address = {});
    // Loads a channel's encoder count, in counts.
    Status set_encoder(Motor motor, std::int32_t value, Address address = {});
    // The channel's velocity loop: qpps (counts per second at full speed)
    // and the three gains in the controller's fixed-point units.
    Status set_velocity_pid(Motor motor, std::int32_t qpps, std::int32_t proportional, std::int32_t integral,
                            std::int32_t derivative, Address address = {});
    // The controller's watchdog, in tenths of a second (0: off): the motors
    // stop when no packet reached it for that long.
    Status set_serial_timeout(std::uint8_t timeout, Address address = {});

    // ---- Reads -----------------------------------------------------------
    // The position in counts, beyond the controller's 32-bit counter: the
    // wraps it reports are added up per controller address and channel, for
    // the life of this Controller.
    Result<std::int64_t> read_encoder(Motor motor, Address address = {});
    // Counts per second, -4294967295 to 4294967295 (negative: reverse).
    Result<std::int64_t> read_encoder_speed(Motor motor, Address address = {});
    // The unfiltered speed, counts per second, as read_encoder_speed.
    Result<std::int64_t> read_raw_speed(Motor motor, Address address = {});
    // The averaged speed, counts per second.
    Result<std::int32_t> read_avg_speed(Motor motor, Address address = {});
    // Commanded minus measured speed, counts per second.
    Result<std::int32_t> read_speed_error(Motor motor, Address address = {});
    // Counts the travel lags behind the commanded travel.
    Result<std::int32_t> read_position_error(Motor motor, Address address = {});
    // The watchdog setting, tenths of a second, 0 to 255.
    Result<std::uint8_t> read_serial_timeout(Address address = {});

    // ---- The link (trace.h) ----------------------------------------------
    // Hands `observer` a record of every attempt from now on; an empty one
    // stops the records. Off by default, and then no record is made.
    void set_exchange_observer(ExchangeObserver observer);
    // What the exchanges met since opening, per controller address, in the
    // order the addresses were first used.
    [[nodiscard]] std::vector<LinkCounters> link_counters() const;

private:
    struct State;
    explicit Controller(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace torquill
