#include "torquill/controller.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "connection.h"
#include "encoder_count.h"
#include "fork_generation.h"
#include "interruption.h"
#include "transport_port.h"

namespace torquill {

namespace {

// The first command of a pair is for M1, the next for M2.
std::uint8_t for_channel(std::uint8_t m1_command, Motor motor) {
    return motor == Motor::M1 ? m1_command : static_cast<std::uint8_t>(m1_command + 1);
}

constexpr std::array<std::uint8_t, 2> count_and_status = {4, 1};
constexpr std::array<std::uint8_t, 2> both_channels = {4, 4};

// Whole milliseconds as the link takes them: below 0 is 0.
std::uint64_t milliseconds(std::chrono::milliseconds timeout) {
    return timeout.count() < 0 ? 0 : static_cast<std::uint64_t>(timeout.count());
}

}  // namespace

// Data and inline helpers only: an out-of-line member would be exported with the class.
struct Controller::State {
    State(Connection opened, std::uint8_t default_address) : connection(std::move(opened)), address(default_address) {}

    Connection connection;
    std::uint8_t address;
    // What read_encoder carries from one read to the next: the wraps seen so
    // far, per controller on the line and channel (absent: none yet).
    std::map<std::pair<std::uint8_t, Motor>, std::int64_t> encoder_wraps;
    // Every flag is a lock-free atomic: a lone call pays no lock and no
    // system call for them, and cancel() may run in a signal handler.
    //
    // A call holds the Controller: a second one is refused with `busy`.
    std::atomic<bool> busy{false};
    // A call is past its start, for cancel(): a cancel reaches that call
    // alone, never a later one.
    std::atomic<bool> calling{false};
    // Whether the port's interrupt is raised: clearing it costs a system
    // call, which a call that nobody cancelled should not pay.
    std::atomic<bool> interrupt_raised{false};
    // The destructor has begun: a call starting meanwhile ends at once.
    std::atomic<bool> closing{false};
    // The process this Controller was opened in (a forked child's differs).
    std::uint32_t generation = fork_generation();
};

namespace {

Error not_open() { return Error("the Controller has no port: it was moved from", ErrorKind::not_open); }

Error out_of_range(const char* what, std::int64_t value, std::int64_t low, std::int64_t high) {
    // Built in one string: the speed -128 is refused this way on every call
    // that asks for it, and the Python module answers it with False.
    std::string message;
    message.reserve(80);
    message.append(what).append(" ").append(std::to_string(value)).append(" is outside ");
    message.append(std::to_string(low)).append(" to ").append(std::to_string(high));
    return Error(std::move(message), ErrorKind::invalid_argument);
}

// The address a command goes to, or why it cannot go anywhere.
Result<std::uint8_t> target(const std::unique_ptr<Controller::State>& state, std::optional<Address> given) {
    if (!state) {
        return not_open();
    }
    if (!given) {
        return state->address;
    }
    if (!given->valid()) {
        return out_of_range("address", given->given(), 0, 255);
    }
    return given->value();
}

// A value within [low, high], as the 32-bit two's-complement word it travels as.
Result<std::uint32_t> checked_word(const char* what, Integer value, std::int64_t low, std::int64_t high) {
    if (!value.within(low, high)) {
        return out_of_range(what, value.value(), low, high);
    }
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(value.value()));
}

// A Motor cast from another number names no channel: refused, never taken for M2.
bool known(Motor motor) { return motor == Motor::M1 || motor == Motor::M2; }

Error unknown_motor(Motor motor) {
    return Error("motor " + std::to_string(static_cast<unsigned>(motor)) + " is neither M1 (1) nor M2 (2)",
                 ErrorKind::invalid_argument);
}

constexpr std::int64_t int32_low = INT32_MIN;
constexpr std::int64_t int32_high = INT32_MAX;

Error busy() {
    return Error("another call on this Controller is in progress: calls from several threads must take turns",
                 ErrorKind::busy);
}

Error opened_by_parent() {
    return Error("this port was opened by the parent process: a forked child cannot use it", ErrorKind::port_failed);
}

Error cancelled() { return Error("cancelled", ErrorKind::interrupted); }

// An interrupt left over from a cancel that came as an earlier call ended.
// A plain load first: a call that nobody cancelled writes nothing shared.
void lower_interrupt(Controller::State& state) {
    if (state.interrupt_raised.load() && state.interrupt_raised.exchange(false)) {
        state.connection.clear_interrupt();
    }
}

// Runs `body(state)` as the one call in progress on the Controller, or says
// why it cannot run. Nothing of the Controller is touched once `busy` is
// down again: the destructor may free it from then on.
template <class Body>
auto exclusive(const std::unique_ptr<Controller::State>& owner, Body&& body) -> decltype(body(*owner)) {
    Controller::State* const state = owner.get();
    if (state == nullptr) {
        return not_open();
    }
    // Before any flag: a child's copies of them are as the parent's threads left them.
    if (state->generation != fork_generation()) {
        return opened_by_parent();
    }
    if (state->busy.exchange(true)) {
        return busy();
    }
    // Put down on every way out, a throw (a broken invariant) included.
    class Release {
    public:
        explicit Release(Controller::State& held) : held_(held) {}
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;
        ~Release() {
            held_.calling.store(false);
            lower_interrupt(held_);
            held_.busy.store(false);
        }

    private:
        Controller::State& held_;
    };
    lower_interrupt(*state);
    const Release release(*state);
    state->calling.store(true);
    // After `calling`: a destructor that began before it is seen here, one
    // that began after it sees the call and cancels it.
    if (state->closing.load()) {
        return cancelled();
    }
    return std::forward<Body>(body)(*state);
}

// Ends a call in progress as cancel() would, then waits until it has
// returned; afterwards no call touches `state`.
void close_state(Controller::State& state) {
    state.closing.store(true);
    if (!state.busy.load()) {
        return;
    }
    state.connection.interrupt();
    state.interrupt_raised.store(true);
    while (state.busy.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace

void install_interruption_check(InterruptionCheck check) noexcept {
    interruption_check.store(check, std::memory_order_release);
}

namespace {

Result<std::uint8_t> checked_options(const Options& options) {
    if (options.attempts > 255) {
        return out_of_range("attempts", options.attempts, 0, 255);
    }
    if (!options.address.valid()) {
        return out_of_range("address", options.address.given(), 0, 255);
    }
    return static_cast<std::uint8_t>(options.attempts);
}

}  // namespace

Result<Controller> Controller::open(const std::string& port_name, const Options& options) {
    return checked_options(options).and_then([&](std::uint8_t attempts) -> Result<Controller> {
        const Duration timeout = Duration::from_milliseconds(milliseconds(options.timeout));
        return open_connection(port_name, options.baud_rate, timeout, attempts)
            .transform_error([](Error error) {
                return std::move(error).context("couldn't make a new connection", ErrorKind::open_failed);
            })
            .transform([&](Connection connection) {
                return Controller(std::make_unique<State>(std::move(connection), options.address.value()));
            });
    });
}

Result<Controller> Controller::open(std::unique_ptr<Transport> transport, const Options& options) {
    return checked_options(options).and_then([&](std::uint8_t attempts) -> Result<Controller> {
        if (!transport) {
            return unexpected(Error("couldn't make a new connection: no transport", ErrorKind::invalid_argument));
        }
        const std::uint64_t timeout_ms = milliseconds(options.timeout);
        const LinkSettings settings{
            options.baud_rate,
            std::chrono::milliseconds(port_timeout_milliseconds(Duration::from_milliseconds(timeout_ms)))};
        if (Status configured = transport_call([&] { return transport->configure(settings); }); !configured.ok()) {
            return unexpected(
                std::move(configured).error().context("couldn't make a new connection", ErrorKind::open_failed));
        }
        // The transport keeps its own time-outs; the options' tell the link how
        // long a reply to a failed exchange may still come. A link with no line
        // rate (0) counts no wire time: the fastest rate there is.
        const LineTiming timing{static_cast<std::uint32_t>(settings.timeout.count()),
                                options.baud_rate > 0 ? options.baud_rate : std::numeric_limits<std::uint32_t>::max()};
        Connection connection(std::make_unique<TransportPort>(std::move(transport)), attempts, timing);
        return Controller(std::make_unique<State>(std::move(connection), options.address.value()));
    });
}

Controller::Controller(std::unique_ptr<State> state) : state_(std::move(state)) {}
Controller::Controller(Controller&& other) noexcept = default;

Controller& Controller::operator=(Controller&& other) noexcept {
    if (this != &other) {
        if (state_ && state_->generation == fork_generation()) {
            close_state(*state_);
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

Controller::~Controller() {
    // A child never waits on a copy of the parent's flags.
    if (state_ && state_->generation == fork_generation()) {
        close_state(*state_);
    }
}

// No lock, no allocation: two atomics and the port's wake-up, so that a
// signal handler may call it. The interrupt goes up before the flag that
// tells the next call to lower it.
void Controller::cancel() noexcept {
    State* const state = state_.get();
    if (state == nullptr || state->generation != fork_generation()) {
        return;
    }
    if (state->calling.load()) {
        state->connection.interrupt();
        state->interrupt_raised.store(true);
    }
}

namespace {

// One write of `values` (checked already) to the resolved address.
Status write(Controller::State& state, std::uint8_t address, std::uint8_t command,
             std::span<const std::uint32_t> values) {
    return state.connection.write_command(address, command, values);
}

Result<ReplyWords> read(Controller::State& state, std::uint8_t address, std::uint8_t command,
                        std::span<const std::uint8_t> sizes) {
    return state.connection.read_command(address, command, sizes);
}

// The sign picks the direction's command (forward, then backward); the magnitude travels.
Status send_speed(const std::unique_ptr<Controller::State>& state, std::optional<Address> given,
                  std::uint8_t forward_command, Integer speed) {
    return target(state, given).and_then([&](std::uint8_t address) -> Status {
        if (!speed.within(-127, 127)) {
            return out_of_range("speed", speed.value(), -127, 127);
        }
        const bool backward = speed.value() < 0;
        const std::array<std::uint32_t, 1> magnitude = {
            static_cast<std::uint32_t>(backward ? -speed.value() : speed.value())};
        return write(*state, address, static_cast<std::uint8_t>(forward_command + (backward ? 1 : 0)), magnitude);
    });
}

// A write of one checked 32-bit value.
Status send_word(const std::unique_ptr<Controller::State>& state, std::optional<Address> given, std::uint8_t command,
                 const char* what, Integer value, std::int64_t low, std::int64_t high) {
    return target(state, given).and_then([&](std::uint8_t address) {
        return checked_word(what, value, low, high).and_then([&](std::uint32_t word) {
            const std::array<std::uint32_t, 1> values = {word};
            return write(*state, address, command, values);
        });
    });
}

// The magnitude is unsigned; status 1 marks the reverse direction.
Result<std::int64_t> read_signed_speed(const std::unique_ptr<Controller::State>& state, std::optional<Address> given,
                                       std::uint8_t command) {
    return target(state, given)
        .and_then([&](std::uint8_t address) { return read(*state, address, command, count_and_status); })
        .transform([](const ReplyWords& reply) {
            const std::int64_t magnitude = reply[0];
            return reply[1] == 1 ? -magnitude : magnitude;
        });
}

// The reply carries both channels, M1 first; the other channel's value is dropped.
Result<std::int32_t> read_channel_pair(const std::unique_ptr<Controller::State>& state, std::optional<Address> given,
                                       std::uint8_t command, Motor motor) {
    return target(state, given)
        .and_then([&](std::uint8_t address) { return read(*state, address, command, both_channels); })
        .transform([&](const ReplyWords& reply) { return static_cast<std::int32_t>(reply[motor == Motor::M1 ? 0 : 1]); });
}

// Both channels of one reply, M1 first.
Result<ChannelValues> read_both_channels(const std::unique_ptr<Controller::State>& state,
                                         std::optional<Address> given, std::uint8_t command) {
    return target(state, given)
        .and_then([&](std::uint8_t address) { return read(*state, address, command, both_channels); })
        .transform([](const ReplyWords& reply) {
            return ChannelValues{static_cast<std::int32_t>(reply[0]), static_cast<std::int32_t>(reply[1])};
        });
}

}  // namespace

Status Controller::set_speed(Motor motor, Integer speed, std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Status {
        if (!known(motor)) {
            return unknown_motor(motor);
        }
        return send_speed(state_, address, motor == Motor::M1 ? 0 : 4, speed);
    });
}

Status Controller::drive(Integer speed, std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Status {
        return send_speed(state_, address, 8, speed);
    });
}

Status Controller::turn(Integer speed, std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Status {
        return send_speed(state_, address, 10, speed);
    });
}

Status Controller::set_speed_duty(Motor motor, Integer duty, std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Status {
        if (!known(motor)) {
            return unknown_motor(motor);
        }
        return send_word(state_, address, for_channel(32, motor), "duty", duty, INT16_MIN, INT16_MAX);
    });
}

Status Controller::drive_duty(Integer duty, std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Status {
        return send_word(state_, address, 34, "duty", duty, INT16_MIN, INT16_MAX);
    });
}

Status Controller::reset_encoders(std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Status {
        return target(state_, address).and_then([&](std::uint8_t to) { return write(*state_, to, 20, {}); });
    });
}

Status Controller::set_encoder(Motor motor, Integer value, std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Status {
        if (!known(motor)) {
            return unknown_motor(motor);
        }
        return send_word(state_, address, for_channel(22, motor), "encoder value", value, int32_low, int32_high);
    });
}

Status Controller::set_velocity_pid(Motor motor, Integer qpps, Integer proportional, Integer integral,
                                    Integer derivative, std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Status {
        if (!known(motor)) {
            return unknown_motor(motor);
        }
        return target(state_, address).and_then([&](std::uint8_t to) -> Status {
            // The controller takes the terms in this order, not in the order of the parameters.
            const std::array<std::pair<const char*, Integer>, 4> terms = {
                {{"derivative", derivative}, {"proportional", proportional}, {"integral", integral}, {"qpps", qpps}}};
            std::array<std::uint32_t, 4> values{};
            for (std::size_t i = 0; i < terms.size(); ++i) {
                auto word = checked_word(terms[i].first, terms[i].second, int32_low, int32_high);
                if (!word) {
                    return std::move(word).error();
                }
                values[i] = *word;
            }
            return write(*state_, to, for_channel(28, motor), values);
        });
    });
}

Status Controller::set_serial_timeout(WatchdogPeriod timeout, std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Status {
        constexpr const char* what = "watchdog period in tenths of a second";
        if (!timeout.valid()) {
            return out_of_range(what, timeout.given(), 0, 255);
        }
        return send_word(state_, address, 14, what, timeout.count(), 0, 255);
    });
}

Result<std::int64_t> Controller::read_encoder(Motor motor, std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Result<std::int64_t> {
        if (!known(motor)) {
            return unknown_motor(motor);
        }
        return target(state_, address).and_then([&](std::uint8_t to) {
            return read(*state_, to, for_channel(16, motor), count_and_status).transform([&](const ReplyWords& reply) {
                std::int64_t& stored = state_->encoder_wraps[{to, motor}];
                const EncoderPosition extended = extend_encoder_count(stored, reply[0], reply[1]);
                stored = extended.stored;
                return extended.position;
            });
        });
    });
}

Result<std::int64_t> Controller::read_encoder_speed(Motor motor, std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Result<std::int64_t> {
        if (!known(motor)) {
            return unknown_motor(motor);
        }
        return read_signed_speed(state_, address, for_channel(18, motor));
    });
}

Result<std::int64_t> Controller::read_raw_speed(Motor motor, std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Result<std::int64_t> {
        if (!known(motor)) {
            return unknown_motor(motor);
        }
        return read_signed_speed(state_, address, for_channel(30, motor));
    });
}

Result<std::int32_t> Controller::read_avg_speed(Motor motor, std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Result<std::int32_t> {
        if (!known(motor)) {
            return unknown_motor(motor);
        }
        return read_channel_pair(state_, address, 108, motor);
    });
}

Result<std::int32_t> Controller::read_speed_error(Motor motor, std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Result<std::int32_t> {
        if (!known(motor)) {
            return unknown_motor(motor);
        }
        return read_channel_pair(state_, address, 111, motor);
    });
}

Result<std::int32_t> Controller::read_position_error(Motor motor, std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Result<std::int32_t> {
        if (!known(motor)) {
            return unknown_motor(motor);
        }
        return read_channel_pair(state_, address, 114, motor);
    });
}

Result<ChannelValues> Controller::read_avg_speeds(std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Result<ChannelValues> {
        return read_both_channels(state_, address, 108);
    });
}

Result<ChannelValues> Controller::read_speed_errors(std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Result<ChannelValues> {
        return read_both_channels(state_, address, 111);
    });
}

Result<ChannelValues> Controller::read_position_errors(std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Result<ChannelValues> {
        return read_both_channels(state_, address, 114);
    });
}

Result<WatchdogPeriod> Controller::read_serial_timeout(std::optional<Address> address) {
    return exclusive(state_, [&](State& /*held*/) -> Result<WatchdogPeriod> {
        constexpr std::array<std::uint8_t, 1> setting = {1};
        return target(state_, address)
            .and_then([&](std::uint8_t to) { return read(*state_, to, 15, setting); })
            .transform([](const ReplyWords& reply) { return WatchdogPeriod::tenths(reply[0]); });
    });
}

void Controller::set_exchange_observer(ExchangeObserver observer) {
    if (state_) {  // a moved-from Controller makes no exchanges to record
        state_->connection.recorder().set_observer(std::move(observer));
    }
}

std::vector<LinkCounters> Controller::link_counters() const {
    if (!state_) {
        return {};
    }
    return state_->connection.recorder().counters();
}

}  // namespace torquill
