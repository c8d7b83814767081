#include "torquill/controller.h"

#include <array>
#include <map>
#include <utility>

#include "connection.h"
#include "encoder_count.h"
#include "interruption.h"

namespace torquill {

namespace {

// The first command of a pair is for M1, the next for M2.
std::uint8_t for_channel(std::uint8_t m1_command, Motor motor) {
    return motor == Motor::M1 ? m1_command : static_cast<std::uint8_t>(m1_command + 1);
}

// A signed value travels as its 32-bit two's-complement pattern.
constexpr std::uint32_t word(std::int32_t value) { return static_cast<std::uint32_t>(value); }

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

    [[nodiscard]] std::uint8_t resolve(Address given) const { return given.value_or(address); }

    Connection connection;
    std::uint8_t address;
    // What read_encoder carries from one read to the next: the wraps seen so
    // far, per controller on the line and channel (absent: none yet).
    std::map<std::pair<std::uint8_t, Motor>, std::int64_t> encoder_wraps;
};

void install_interruption_check(InterruptionCheck check) noexcept {
    interruption_check.store(check, std::memory_order_release);
}

Result<Controller> Controller::open(const std::string& port_name, const Options& options) {
    const Duration timeout = Duration::from_milliseconds(milliseconds(options.timeout));
    auto connection = open_connection(port_name, options.baud_rate, timeout, options.attempts);
    if (!connection.ok()) {
        return std::move(connection.error()).context("couldn't make a new connection", ErrorKind::open_failed);
    }
    return Controller(std::make_unique<State>(std::move(connection.value()), options.address));
}

Controller::Controller(std::unique_ptr<State> state) : state_(std::move(state)) {}
Controller::Controller(Controller&& other) noexcept = default;
Controller& Controller::operator=(Controller&& other) noexcept = default;
Controller::~Controller() = default;

namespace {

Result<bool> send_speed(Connection& connection, std::uint8_t address, std::uint8_t forward_command,
                        std::int8_t speed) {
    if (speed == -128) {
        return false;
    }
    const bool backward = speed < 0;
    const std::array<std::uint32_t, 1> magnitude = {static_cast<std::uint32_t>(backward ? -speed : speed)};
    const auto command = static_cast<std::uint8_t>(forward_command + (backward ? 1 : 0));
    Status written = connection.write_command(address, command, magnitude);
    if (!written.ok()) {
        return std::move(written.error());
    }
    return true;
}

// The magnitude is unsigned; status 1 marks the reverse direction.
Result<std::int64_t> read_signed_speed(Connection& connection, std::uint8_t address, std::uint8_t command) {
    auto reply = connection.read_command(address, command, count_and_status);
    if (!reply.ok()) {
        return std::move(reply.error());
    }
    const std::int64_t magnitude = reply.value()[0];
    return reply.value()[1] == 1 ? -magnitude : magnitude;
}

// The reply carries both channels, M1 first; the other channel's value is dropped.
Result<std::int32_t> read_channel_pair(Connection& connection, std::uint8_t address, std::uint8_t command,
                                       Motor motor) {
    auto reply = connection.read_command(address, command, both_channels);
    if (!reply.ok()) {
        return std::move(reply.error());
    }
    return static_cast<std::int32_t>(reply.value()[motor == Motor::M1 ? 0 : 1]);
}

}  // namespace

Result<bool> Controller::set_speed(Motor motor, std::int8_t speed, Address address) {
    return send_speed(state_->connection, state_->resolve(address), motor == Motor::M1 ? 0 : 4, speed);
}

Result<bool> Controller::drive(std::int8_t speed, Address address) {
    return send_speed(state_->connection, state_->resolve(address), 8, speed);
}

Result<bool> Controller::turn(std::int8_t speed, Address address) {
    return send_speed(state_->connection, state_->resolve(address), 10, speed);
}

Status Controller::set_speed_duty(Motor motor, std::int16_t duty, Address address) {
    const std::array<std::uint32_t, 1> values = {word(duty)};
    return state_->connection.write_command(state_->resolve(address), for_channel(32, motor), values);
}

Status Controller::drive_duty(std::int16_t duty, Address address) {
    const std::array<std::uint32_t, 1> values = {word(duty)};
    return state_->connection.write_command(state_->resolve(address), 34, values);
}

Status Controller::reset_encoders(Address address) {
    return state_->connection.write_command(state_->resolve(address), 20, {});
}

Status Controller::set_encoder(Motor motor, std::int32_t value, Address address) {
    const std::array<std::uint32_t, 1> values = {word(value)};
    return state_->connection.write_command(state_->resolve(address), for_channel(22, motor), values);
}

Status Controller::set_velocity_pid(Motor motor, std::int32_t qpps, std::int32_t proportional, std::int32_t integral,
                                    std::int32_t derivative, Address address) {
    // The controller takes the terms in this order, not in the order of the parameters.
    const std::array<std::uint32_t, 4> values = {word(derivative), word(proportional), word(integral), word(qpps)};
    return state_->connection.write_command(state_->resolve(address), for_channel(28, motor), values);
}

Status Controller::set_serial_timeout(std::uint8_t timeout, Address address) {
    const std::array<std::uint32_t, 1> values = {timeout};
    return state_->connection.write_command(state_->resolve(address), 14, values);
}

Result<std::int64_t> Controller::read_encoder(Motor motor, Address address) {
    const std::uint8_t target = state_->resolve(address);
    auto reply = state_->connection.read_command(target, for_channel(16, motor), count_and_status);
    if (!reply.ok()) {
        return std::move(reply.error());
    }
    std::int64_t& stored = state_->encoder_wraps[{target, motor}];
    const EncoderPosition extended = extend_encoder_count(stored, reply.value()[0], reply.value()[1]);
    stored = extended.stored;
    return extended.position;
}

Result<std::int64_t> Controller::read_encoder_speed(Motor motor, Address address) {
    return read_signed_speed(state_->connection, state_->resolve(address), for_channel(18, motor));
}

Result<std::int64_t> Controller::read_raw_speed(Motor motor, Address address) {
    return read_signed_speed(state_->connection, state_->resolve(address), for_channel(30, motor));
}

Result<std::int32_t> Controller::read_avg_speed(Motor motor, Address address) {
    return read_channel_pair(state_->connection, state_->resolve(address), 108, motor);
}

Result<std::int32_t> Controller::read_speed_error(Motor motor, Address address) {
    return read_channel_pair(state_->connection, state_->resolve(address), 111, motor);
}

Result<std::int32_t> Controller::read_position_error(Motor motor, Address address) {
    return read_channel_pair(state_->connection, state_->resolve(address), 114, motor);
}

Result<std::uint8_t> Controller::read_serial_timeout(Address address) {
    constexpr std::array<std::uint8_t, 1> setting = {1};
    auto reply = state_->connection.read_command(state_->resolve(address), 15, setting);
    if (!reply.ok()) {
        return std::move(reply.error());
    }
    return static_cast<std::uint8_t>(reply.value()[0]);
}

void Controller::set_exchange_observer(ExchangeObserver observer) {
    state_->connection.recorder().set_observer(std::move(observer));
}

std::vector<LinkCounters> Controller::link_counters() const { return state_->connection.recorder().counters(); }

}  // namespace torquill
