// A two-channel DC motor controller reached over a serial line.
//
//     #include <torquill/torquill.h>
//
//     torquill::Options options;  // 38400 baud, 100 ms time-out, 3 attempts, address 128
//     options.baud_rate = 115200;
//     auto opened = torquill::Controller::open("/dev/ttyACM0", options);
//     if (!opened) { std::cerr << opened.error().render() << '\n'; return 1; }
//     torquill::Controller controller = std::move(opened).value();
//     if (auto sent = controller.set_speed(torquill::Motor::M1, 40); !sent) { /* see sent.error().kind() */ }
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
// Arguments are checked before anything is sent: a value outside its range,
// or a Motor cast from a number that names no channel, fails with
// ErrorKind::invalid_argument (arguments.h).
//
// Every command takes an optional last `address`: the packet then goes to
// that controller on the same line instead of `Options::address`.
//
// Errors are values: every command returns a Result<T> or a Status, whose
// Error tells its kind (error.h). No failure of the port, the line or the
// controller throws; only running out of memory can (std::bad_alloc), a
// broken internal invariant, a bug of the library, throws std::logic_error,
// and so does reading the value of a failed Result (BadResultAccess).
//
// Threads: a Controller makes one call at a time. A call while another
// thread's call on it is in progress fails at once with ErrorKind::busy and
// sends nothing (it does not queue; an atomic flag, no lock). It may be moved
// to, and used from, another thread between calls. Separate Controllers, one
// per port, run in parallel on separate threads. cancel() may be called from
// any thread, or a signal handler, at any time but while the Controller is
// being moved.
//
// Destruction: destroying a Controller while another thread is inside one
// of its calls ends that call as cancel() would and waits until it has
// returned. A call that begins after the destructor has started is undefined
// behaviour.
//
// fork(): in a forked child every call on a Controller inherited from the
// parent fails at once with "this port was opened by the parent process: a
// forked child cannot use it", whatever the parent's threads were doing; the
// child holds none of the port's descriptors.
//
// Waits: each wait for the device (for the acknowledgement, for each pause
// in a reply) lasts at most the time-out. cancel() ends the call in progress
// at once with ErrorKind::interrupted; the Controller stays usable.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torquill/arguments.h"
#include "torquill/error.h"
#include "torquill/export.h"
#include "torquill/result.h"
#include "torquill/trace.h"
#include "torquill/transport.h"

namespace torquill {

// A channel of the controller.
enum class Motor : std::uint8_t { M1 = 1, M2 = 2 };

// One value per channel, from one reply that carries both.
struct ChannelValues {
    std::int32_t m1 = 0;
    std::int32_t m2 = 0;
};

struct Options {
    // Line speed in baud: any rate the port's driver takes. 8 data bits, no
    // parity, one stop bit, no flow control.
    std::uint32_t baud_rate = 38400;
    // How long each read and write waits for the device, in whole
    // milliseconds: 0 up to 4294967294; a negative time-out counts as 0, a
    // longer one as the most. A reply's wait counts from when the request
    // can have left the port, so even 0 waits out the request's time on
    // the wire (10 bits a byte at baud_rate: some 1.3 ms for a 5-byte write
    // at 38400 baud) before it gives up.
    std::chrono::milliseconds timeout{100};
    // How many times a write sends its packet before "timeout after N", 0 to
    // 255 (open refuses more); a read makes one attempt whatever the number.
    // 0 fails every command at once.
    unsigned attempts = 3;
    // The controller's address (its default is 128, 0x80).
    Address address{128};
};

// Returns true when the wait in progress must end now. It runs on the
// waiting thread and must be safe to run there at any point of a call.
using InterruptionCheck = bool (*)() noexcept;

// Sets a check for every Controller in the process; nullptr removes it. On
// POSIX systems it runs before each wait and whenever a signal breaks one
// off. The Python module installs one that runs the interpreter's signal
// handlers; a C++ program ends a call with Controller::cancel instead.
TORQUILL_API void install_interruption_check(InterruptionCheck check) noexcept;

class TORQUILL_API Controller {
public:
    // Opens the port and sets the line up: DTR on, RTS off. The port is
    // locked with an advisory lock (POSIX flock; on Windows the port is not
    // shared at all): a second open through this library fails until the
    // first Controller is gone, but a program that does not take the lock is
    // not kept out. A failure is ErrorKind::open_failed, its text "couldn't
    // make a new connection" above the values used and the system's reason,
    // and its code() the system's error (ENOENT, EACCES, EBUSY...). An
    // attempts above 255 or an invalid address is invalid_argument. The port
    // closes when the Controller is destroyed.
    static Result<Controller> open(const std::string& port_name, const Options& options = {});
    // The same over a link of the caller's (transport.h). `options.timeout`
    // and `baud_rate` are handed to its configure() first (its failure is
    // open_failed, "couldn't make a new connection" above it); its waits
    // are then its own business. They also tell how long a reply to a
    // failed exchange may still come (the next command waits that out:
    // twice the time-out and the bytes' time at that rate; a baud_rate of 0,
    // for a link without one, adds no wire time).
    static Result<Controller> open(std::unique_ptr<Transport> transport, const Options& options = {});

    // A moved-from Controller has no port: is_open() is false and every
    // command fails with ErrorKind::not_open.
    Controller(Controller&& other) noexcept;
    Controller& operator=(Controller&& other) noexcept;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    ~Controller();

    [[nodiscard]] bool is_open() const noexcept { return state_ != nullptr; }

    // From any thread, or a signal handler (async-signal-safe: no lock, no
    // allocation, errno kept; over a Transport as safe as its interrupt()):
    // ends the command in progress on this Controller at once
    // (ErrorKind::interrupted); no attempt of it starts after cancel() has
    // returned. The Controller stays usable. Does nothing when no command is
    // in progress.
    void cancel() noexcept;

    // ---- Motion ----------------------------------------------------------
    // Speed -127 (full reverse) to 127 (full forward); the sign picks the
    // direction's command and the magnitude travels. Anything else, -128
    // included, is invalid_argument, and nothing is sent.
    Status set_speed(Motor motor, Integer speed, std::optional<Address> address = std::nullopt);
    // Both channels forward or backward (mixed with turn by the controller).
    Status drive(Integer speed, std::optional<Address> address = std::nullopt);
    // Both channels in opposite directions (mixed with drive by the controller).
    Status turn(Integer speed, std::optional<Address> address = std::nullopt);
    // Duty -32768 to 32767 in the controller's own scale, sent signed.
    Status set_speed_duty(Motor motor, Integer duty, std::optional<Address> address = std::nullopt);
    Status drive_duty(Integer duty, std::optional<Address> address = std::nullopt);

    // ---- Configuration ---------------------------------------------------
    // Both encoder counts to 0. read_encoder's carried wraps stay.
    Status reset_encoders(std::optional<Address> address = std::nullopt);
    // Loads a channel's encoder count, in counts (a 32-bit signed value).
    Status set_encoder(Motor motor, Integer value, std::optional<Address> address = std::nullopt);
    // The channel's velocity loop: qpps (counts per second at full speed)
    // and the three gains in the controller's fixed-point units, each a
    // 32-bit signed value.
    Status set_velocity_pid(Motor motor, Integer qpps, Integer proportional, Integer integral, Integer derivative,
                            std::optional<Address> address = std::nullopt);
    // The controller's watchdog, 0 (off) to 25.5 s in tenths: the motors
    // stop when no packet reached it for that long. WatchdogPeriod::tenths(5)
    // or std::chrono::seconds(2); a period outside is invalid_argument.
    Status set_serial_timeout(WatchdogPeriod timeout, std::optional<Address> address = std::nullopt);

    // ---- Reads -----------------------------------------------------------
    // The position in counts, beyond the controller's 32-bit counter: the
    // wraps it reports are added up per controller address and channel, for
    // the life of this Controller.
    Result<std::int64_t> read_encoder(Motor motor, std::optional<Address> address = std::nullopt);
    // Counts per second, -4294967295 to 4294967295 (negative: reverse).
    Result<std::int64_t> read_encoder_speed(Motor motor, std::optional<Address> address = std::nullopt);
    // The unfiltered speed, counts per second, as read_encoder_speed.
    Result<std::int64_t> read_raw_speed(Motor motor, std::optional<Address> address = std::nullopt);
    // The averaged speed, counts per second.
    Result<std::int32_t> read_avg_speed(Motor motor, std::optional<Address> address = std::nullopt);
    // Commanded minus measured speed, counts per second.
    Result<std::int32_t> read_speed_error(Motor motor, std::optional<Address> address = std::nullopt);
    // Counts the travel lags behind the commanded travel.
    Result<std::int32_t> read_position_error(Motor motor, std::optional<Address> address = std::nullopt);
    // Both channels in one exchange: the controller's replies to these three
    // carry M1's value and M2's, and the per-channel reads above drop one.
    // The same request and reply as read_avg_speed, read_speed_error and
    // read_position_error.
    Result<ChannelValues> read_avg_speeds(std::optional<Address> address = std::nullopt);
    Result<ChannelValues> read_speed_errors(std::optional<Address> address = std::nullopt);
    Result<ChannelValues> read_position_errors(std::optional<Address> address = std::nullopt);
    // The watchdog setting, 0 to 25.5 s in tenths.
    Result<WatchdogPeriod> read_serial_timeout(std::optional<Address> address = std::nullopt);

    // The library's own: what an open Controller holds.
    struct State;

    // ---- The link (trace.h) ----------------------------------------------
    // Hands `observer` a record of every attempt from now on; an empty one
    // stops the records. Off by default, and then no record is made.
    void set_exchange_observer(ExchangeObserver observer);
    // What the exchanges met since opening, per controller address, in the
    // order the addresses were first used.
    [[nodiscard]] std::vector<LinkCounters> link_counters() const;

private:
    explicit Controller(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace torquill
