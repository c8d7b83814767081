// A motor controller reached over one serial line: its default address, the
// positions that `read_encoder` carries from one read to the next, and its
// sixteen commands. Each command makes exactly one exchange; `address`, when
// given, sends that one call to another controller on the same line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "connection.h"
#include "result.h"

namespace torquill {

// A channel of the controller; the value is what the Python `Motor` carries.
enum class Motor : std::uint8_t { M1 = 1, M2 = 2 };

using Address = std::optional<std::uint8_t>;

class Torquill {
public:
    // Opens the port; on failure the error reads "couldn't make a new
    // connection" above the reason.
    static Result<Torquill> open(const std::string& port_name, std::uint32_t baud_rate, std::uint32_t timeout_ms,
                                 std::uint8_t retries, std::uint8_t address);

    // Motion. A speed's sign picks the command and its magnitude is sent;
    // -128 has no magnitude that fits, so it sends nothing and gives false.
    Result<bool> set_speed(Motor motor, std::int8_t speed, Address address);
    Result<bool> drive(std::int8_t speed, Address address);
    Result<bool> turn(std::int8_t speed, Address address);
    Status set_speed_duty(Motor motor, std::int16_t duty, Address address);
    Status drive_duty(std::int16_t duty, Address address);

    // Configuration.
    Status reset_encoders(Address address);
    Status set_encoder(Motor motor, std::int32_t value, Address address);
    Status set_velocity_pid(Motor motor, std::int32_t qpps, std::int32_t proportional, std::int32_t integral,
                            std::int32_t derivative, Address address);
    Status set_serial_timeout(std::uint8_t timeout, Address address);

    // Reads.
    Result<std::int64_t> read_encoder(Motor motor, Address address);
    Result<std::int64_t> read_encoder_speed(Motor motor, Address address);
    Result<std::int64_t> read_raw_speed(Motor motor, Address address);
    Result<std::int32_t> read_avg_speed(Motor motor, Address address);
    Result<std::int32_t> read_speed_error(Motor motor, Address address);
    Result<std::int32_t> read_position_error(Motor motor, Address address);
    Result<std::uint8_t> read_serial_timeout(Address address);

private:
    Torquill(Connection connection, std::uint8_t address) : connection_(std::move(connection)), address_(address) {}

    [[nodiscard]] std::uint8_t resolve(Address address) const { return address.value_or(address_); }
    Result<bool> send_speed(std::uint8_t forward_command, std::int8_t speed, Address address);
    Result<std::int64_t> read_signed_speed(std::uint8_t command, Address address);
    Result<std::int32_t> read_channel_pair(std::uint8_t command, Motor motor, Address address);

    Connection connection_;
    std::uint8_t address_;
    std::int64_t m1_encoder_ = 0;
    std::int64_t m2_encoder_ = 0;
};

}  // namespace torquill
