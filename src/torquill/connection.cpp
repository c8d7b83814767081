#include "connection.h"

#include <utility>

#include "crc16.h"
#include "internal_fault.h"

namespace torquill {

std::span<const std::uint8_t> encode_value(std::uint32_t value, std::array<std::uint8_t, 4>& scratch) {
    scratch = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
               static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    const std::size_t width = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : 4;
    return std::span<const std::uint8_t>(scratch).last(width);
}

namespace {

// One request as it goes on the wire: address, command, the values in the
// widths their magnitudes give, then (for a write) the CRC, high byte first.
// The address, command and value bytes are folded into `crc` as they are put in.
class RequestPacket {
public:
    static constexpr std::size_t max_values = 8;

    RequestPacket(std::uint8_t address, std::uint8_t command, std::uint16_t& crc) : crc_(crc) {
        put(address);
        put(command);
    }

    void put_value(std::uint32_t value) {
        std::array<std::uint8_t, 4> scratch{};
        for (const std::uint8_t byte : encode_value(value, scratch)) {
            put(byte);
        }
    }

    // The CRC's bytes, which are not folded.
    void close() {
        bytes_[size_++] = static_cast<std::uint8_t>(crc_ >> 8);
        bytes_[size_++] = static_cast<std::uint8_t>(crc_);
    }

    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }

private:
    void put(std::uint8_t byte) {
        crc_ = crc16_fold(crc_, byte);
        bytes_[size_++] = byte;
    }

    std::array<std::uint8_t, 2 + 4 * max_values + 2> bytes_{};
    std::size_t size_ = 0;
    std::uint16_t& crc_;
};

}  // namespace

Connection::Connection(std::unique_ptr<SerialPort> port, std::uint8_t retries)
    : port_(std::make_unique<GuardedPort>(std::move(port))), retries_(retries) {}

Status Connection::start_packet() {
    Status cleared = port_->with_lock([](auto& port) { return port->discard_input(); });
    if (cleared.ok()) {
        crc_ = 0;
    }
    return cleared;
}

Status Connection::send(std::span<const std::uint8_t> bytes) {
    return port_->with_lock([bytes](auto& port) { return port->send_all(bytes); });
}

Status Connection::send_header(std::uint8_t address, std::uint8_t command) {
    const RequestPacket header(address, command, crc_);
    return send(header.bytes());
}

Error Connection::attempts_exhausted() const {
    return Error("timeout after " + std::to_string(retries_), Error::Kind::timed_out);
}

Status Connection::write_command(std::uint8_t address, std::uint8_t command,
                                 std::span<const std::uint32_t> values) {
    if (values.size() > RequestPacket::max_values) {
        throw InternalFault("a write carried more values than a request can hold");
    }
    for (std::uint8_t attempt = 0; attempt < retries_;) {
        if (Status started = start_packet(); !started.ok()) {
            return started;
        }
        RequestPacket packet(address, command, crc_);
        for (const std::uint32_t value : values) {
            packet.put_value(value);
        }
        packet.close();
        ++attempt;
        if (Status sent = send(packet.bytes()); !sent.ok()) {
            return sent;
        }
        std::uint8_t acknowledgement = 0;
        Status received = port_->with_lock([&](auto& port) { return port->receive_exact({&acknowledgement, 1}); });
        if (received.ok()) {
            if (acknowledgement == 0xFF) {
                return {};
            }
        } else if (!received.error().timed_out()) {
            return received;
        }
    }
    return attempts_exhausted();
}

Status Connection::read_bytes(std::span<std::uint8_t> bytes) {
    if (bytes.empty()) {
        return {};
    }
    Status received = port_->with_lock([bytes](auto& port) { return port->receive_exact(bytes); });
    if (received.ok()) {
        for (const std::uint8_t byte : bytes) {
            crc_ = crc16_fold(crc_, byte);
        }
    }
    return received;
}

Result<ReplyWords> Connection::read_command(std::uint8_t address, std::uint8_t command,
                                            std::span<const std::uint8_t> sizes) {
    if (sizes.size() > ReplyWords::capacity) {
        throw InternalFault("a read asked for more values than a reply can hold");
    }
    if (retries_ == 0) {
        return attempts_exhausted();
    }
    if (Status started = start_packet(); !started.ok()) {
        return std::move(started.error());
    }
    if (Status sent = send_header(address, command); !sent.ok()) {
        return std::move(sent.error());
    }
    ReplyWords words;
    std::array<std::uint8_t, 255> bytes{};
    for (const std::uint8_t size : sizes) {
        const std::span<std::uint8_t> value(bytes.data(), size);
        if (Status read = read_bytes(value); !read.ok()) {
            return std::move(read.error());
        }
        if (size != 1 && size != 2 && size != 4) {
            return Error("invalid value: " + std::to_string(size) + " needs to be 1, 2 or 4",
                         Error::Kind::damaged_reply);
        }
        std::uint32_t word = 0;
        for (const std::uint8_t byte : value) {
            word = (word << 8) | byte;
        }
        words.push_back(word);
    }
    const std::uint16_t expected = crc_;
    std::array<std::uint8_t, 2> crc{};
    if (Status read = read_bytes(crc); !read.ok()) {
        return std::move(read.error());
    }
    if (((crc[0] << 8) | crc[1]) != expected) {
        return Error("crc mismatch during reading", Error::Kind::damaged_reply);
    }
    return words;
}

namespace {

std::string opening_failure_message(const std::string& port_name, std::uint32_t baud_rate, Duration timeout,
                                    std::uint8_t retries) {
    // The wording, "while while" and "timout" included, is part of the interface:
    // callers match on it.
    return "error while while creating a new serialport using following values:\nport_name: " + port_name +
           "\nbaud_rate: " + std::to_string(baud_rate) + "\ntimout: " + format_duration(timeout) +
           "\nretries: " + std::to_string(retries);
}

}  // namespace

Result<Connection> open_connection(const std::string& port_name, std::uint32_t baud_rate, Duration timeout,
                                   std::uint8_t retries) {
    // Refused before the device is opened: a serial driver takes a rate of 0
    // as the order to hang the line up (DTR dropped), yet reports success.
    if (baud_rate == 0) {
        return Error("a baud rate of 0 hangs the line up: the rate must be above 0")
            .context(opening_failure_message(port_name, baud_rate, timeout, retries));
    }
    auto port = open_port(port_name, baud_rate, port_timeout_milliseconds(timeout));
    if (!port.ok()) {
        return std::move(port.error()).context(opening_failure_message(port_name, baud_rate, timeout, retries));
    }
    return Connection(std::move(port.value()), retries);
}

}  // namespace torquill
