#include "torquill.h"

#include <array>
#include <utility>

#include "common.h"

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

}  // namespace

Result<Torquill> Torquill::open(const std::string& port_name, std::uint32_t baud_rate, std::uint32_t timeout_ms,
                                std::uint8_t retries, std::uint8_t address) {
    auto connection = open_connection(port_name, baud_rate, Duration::from_milliseconds(timeout_ms), retries);
    if (!connection.ok()) {
        return std::move(connection.error()).context("couldn't make a new connection");
    }
    return Torquill(std::move(connection.value()), address);
}

Result<bool> Torquill::send_speed(std::uint8_t forward_command, std::int8_t speed, Address address) {
    if (speed == -128) {
        return false;
    }
    const bool backward = speed < 0;
    const std::array<std::uint32_t, 1> magnitude = {static_cast<std::uint32_t>(backward ? -speed : speed)};
    const auto command = static_cast<std::uint8_t>(forward_command + (backward ? 1 : 0));
    Status written = connection_.write_command(resolve(address), command, magnitude);
    if (!written.ok()) {
        return std::move(written.error());
    }
    return true;
}

Result<bool> Torquill::set_speed(Motor motor, std::int8_t speed, Address address) {
    return send_speed(motor == Motor::M1 ? 0 : 4, speed, address);
}

Result<bool> Torquill::drive(std::int8_t speed, Address address) { return send_speed(8, speed, address); }

Result<bool> Torquill::turn(std::int8_t speed, Address address) { return send_speed(10, speed, address); }

Status Torquill::set_speed_duty(Motor motor, std::int16_t duty, Address address) {
    const std::array<std::uint32_t, 1> values = {word(duty)};
    return connection_.write_command(resolve(address), for_channel(32, motor), values);
}

Status Torquill::drive_duty(std::int16_t duty, Address address) {
    const std::array<std::uint32_t, 1> values = {word(duty)};
    return connection_.write_command(resolve(address), 34, values);
}

Status Torquill::reset_encoders(Address address) { return connection_.write_command(resolve(address), 20, {}); }

Status Torquill::set_encoder(Motor motor, std::int32_t value, Address address) {
    const std::array<std::uint32_t, 1> values = {word(value)};
    return connection_.write_command(resolve(address), for_channel(22, motor), values);
}

Status Torquill::set_velocity_pid(Motor motor, std::int32_t qpps, std::int32_t proportional, std::int32_t integral,
                                  std::int32_t derivative, Address address) {
    // The controller takes the terms in this order, not in the order of the parameters.
    const std::array<std::uint32_t, 4> values = {word(derivative), word(proportional), word(integral), word(qpps)};
    return connection_.write_command(resolve(address), for_channel(28, motor), values);
}

Status Torquill::set_serial_timeout(std::uint8_t timeout, Address address) {
    const std::array<std::uint32_t, 1> values = {timeout};
    return connection_.write_command(resolve(address), 14, values);
}

Result<std::int64_t> Torquill::read_encoder(Motor motor, Address address) {
    auto reply = connection_.read_command(resolve(address), for_channel(16, motor), count_and_status);
    if (!reply.ok()) {
        return std::move(reply.error());
    }
    std::int64_t& stored = motor == Motor::M1 ? m1_encoder_ : m2_encoder_;
    const EncoderPosition extended = extend_encoder_count(stored, reply.value()[0], reply.value()[1]);
    stored = extended.stored;
    return extended.position;
}

// The magnitude is unsigned; status 1 marks the reverse direction.
Result<std::int64_t> Torquill::read_signed_speed(std::uint8_t command, Address address) {
    auto reply = connection_.read_command(resolve(address), command, count_and_status);
    if (!reply.ok()) {
        return std::move(reply.error());
    }
    const std::int64_t magnitude = reply.value()[0];
    return reply.value()[1] == 1 ? -magnitude : magnitude;
}

Result<std::int64_t> Torquill::read_encoder_speed(Motor motor, Address address) {
    return read_signed_speed(for_channel(18, motor), address);
}

Result<std::int64_t> Torquill::read_raw_speed(Motor motor, Address address) {
    return read_signed_speed(for_channel(30, motor), address);
}

// The reply carries both channels, M1 first; the other channel's value is dropped.
Result<std::int32_t> Torquill::read_channel_pair(std::uint8_t command, Motor motor, Address address) {
    auto reply = connection_.read_command(resolve(address), command, both_channels);
    if (!reply.ok()) {
        return std::move(reply.error());
    }
    return static_cast<std::int32_t>(reply.value()[motor == Motor::M1 ? 0 : 1]);
}

Result<std::int32_t> Torquill::read_avg_speed(Motor motor, Address address) {
    return read_channel_pair(108, motor, address);
}

Result<std::int32_t> Torquill::read_speed_error(Motor motor, Address address) {
    return read_channel_pair(111, motor, address);
}

Result<std::int32_t> Torquill::read_position_error(Motor motor, Address address) {
    return read_channel_pair(114, motor, address);
}

Result<std::uint8_t> Torquill::read_serial_timeout(Address address) {
    constexpr std::array<std::uint8_t, 1> setting = {1};
    auto reply = connection_.read_command(resolve(address), 15, setting);
    if (!reply.ok()) {
        return std::move(reply.error());
    }
    return static_cast<std::uint8_t>(reply.value()[0]);
}

}  // namespace torquill
