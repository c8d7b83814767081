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

Connection::Connection(std::unique_ptr<SerialPort> port, std::uint8_t retries)
    : interruptible_(port.get()), retries_(retries) {
    port_ = std::make_unique<GuardedPort>(std::move(port));
}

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

Status Connection::send_folded(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) {
        crc_ = crc16_fold(crc_, byte);
    }
    return send(bytes);
}

Status Connection::send_header(std::uint8_t address, std::uint8_t command) {
    if (Status sent = send_folded({&address, 1}); !sent.ok()) {
        return sent;
    }
    return send_folded({&command, 1});
}

Error Connection::attempts_exhausted() const {
    return Error("timeout after " + std::to_string(retries_), Error::Kind::timed_out);
}

Status Connection::write_command(std::uint8_t address, std::uint8_t command,
                                 std::span<const std::uint32_t> values) {
    for (std::uint8_t attempt = 0; attempt < retries_;) {
        if (Status started = start_packet(); !started.ok()) {
            return started;
        }
        if (Status sent = send_header(address, command); !sent.ok()) {
            return sent;
        }
        ++attempt;
        for (const std::uint32_t value : values) {
            std::array<std::uint8_t, 4> scratch{};
            if (Status sent = send_folded(encode_value(value, scratch)); !sent.ok()) {
                return sent;
            }
        }
        const std::array<std::uint8_t, 2> crc = {static_cast<std::uint8_t>(crc_ >> 8),
                                                 static_cast<std::uint8_t>(crc_)};
        if (Status sent = send(crc); !sent.ok()) {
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

namespace {

// Silence after some bytes of a reply is a damaged reply, not a silent
// controller; the text stays the port's.
Error cut_short_if_begun(Error error, bool begun) {
    if (begun && error.timed_out()) {
        return Error(error.message(), Error::Kind::damaged_reply, error.system_code());
    }
    return error;
}

}  // namespace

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
            return cut_short_if_begun(std::move(read.error()), words.size() > 0);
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
        return cut_short_if_begun(std::move(read.error()), words.size() > 0);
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
    auto port = open_port(port_name, baud_rate, port_timeout_milliseconds(timeout));
    if (!port.ok()) {
        return std::move(port.error()).context(opening_failure_message(port_name, baud_rate, timeout, retries));
    }
    return Connection(std::move(port.value()), retries);
}

}  // namespace torquill
