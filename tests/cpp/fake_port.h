// An in-memory serial port for testing the link: it records every write and
// answers each request with the next scripted reply.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "serial_port.h"

namespace torquill::testing {

using Bytes = std::vector<std::uint8_t>;

struct FakeLine {
    // Bytes waiting to be read. A read that wants more than is here times out.
    std::deque<std::uint8_t> input;
    // Loaded into `input` one per discard_input, i.e. one per request.
    std::deque<Bytes> replies;
    // Each send_all call, as the bytes it carried.
    std::vector<Bytes> writes;
    int discards = 0;
    int reads = 0;
    std::optional<Error> discard_failure;
    std::optional<Error> read_failure;
    int failing_write = -1;  // index of the send_all call that fails
    bool throw_on_write = false;

    [[nodiscard]] Bytes sent() const {
        Bytes all;
        for (const Bytes& piece : writes) {
            all.insert(all.end(), piece.begin(), piece.end());
        }
        return all;
    }
};

class FakePort final : public SerialPort {
public:
    explicit FakePort(std::shared_ptr<FakeLine> line) : line_(std::move(line)) {}

    Status discard_input() override {
        if (line_->discard_failure) {
            return *line_->discard_failure;
        }
        ++line_->discards;
        line_->input.clear();
        if (!line_->replies.empty()) {
            line_->input.assign(line_->replies.front().begin(), line_->replies.front().end());
            line_->replies.pop_front();
        }
        return {};
    }

    Status send_all(std::span<const std::uint8_t> bytes) override {
        if (line_->throw_on_write) {
            throw std::runtime_error("the device driver threw");
        }
        if (static_cast<int>(line_->writes.size()) == line_->failing_write) {
            line_->writes.emplace_back();
            return Error("failed to write whole buffer", ErrorKind::port_failed);
        }
        line_->writes.emplace_back(bytes.begin(), bytes.end());
        return {};
    }

    Status receive_exact(std::span<std::uint8_t> bytes) override {
        ++line_->reads;
        if (line_->read_failure) {
            return *line_->read_failure;
        }
        for (std::uint8_t& byte : bytes) {
            if (line_->input.empty()) {
                // As the ports do: silence after some of the bytes is a reply cut short.
                const bool begun = &byte != bytes.data();
                return Error("Operation timed out", begun ? Error::Kind::damaged_reply : Error::Kind::timed_out);
            }
            byte = line_->input.front();
            line_->input.pop_front();
            count_received(1);
        }
        return {};
    }

private:
    std::shared_ptr<FakeLine> line_;
};

inline Connection connect(const std::shared_ptr<FakeLine>& line, std::uint8_t retries) {
    return Connection(std::make_unique<FakePort>(line), retries);
}

}  // namespace torquill::testing
