// A program's own Transport (torquill/transport.h) seen as the link's
// SerialPort.
#pragma once

#include <cstddef>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "serial_port.h"
#include "torquill/transport.h"

namespace torquill {

class TransportPort final : public SerialPort {
public:
    explicit TransportPort(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

    Status discard_input() override { return transport_->discard_input(); }
    Status send_all(std::span<const std::uint8_t> bytes) override {
        Status sent = transport_->send(bytes.data(), bytes.size());
        note_handed_over(link_now());
        return sent;
    }
    // A byte at a time, so that the link knows how much of a reply came
    // before a silence: it tells a reply cut short from a silent line by it.
    Status receive_exact(std::span<std::uint8_t> bytes) override {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (Status got = transport_->receive(&bytes[i], 1); !got) {
                return got;
            }
            count_received(1);
        }
        return {};
    }
    // A transport has no wait of its own for a deadline: this one sleeps
    // until it, or until interrupt(), and the exchange's discard_input then
    // drops what came meanwhile.
    Status discard_until(const Deadline& deadline) override {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!interrupted_ && !deadline.passed()) {
            woken_.wait_for(lock, std::chrono::milliseconds(std::max<std::uint32_t>(deadline.milliseconds_left(), 1)));
        }
        if (interrupted_) {
            return Error("cancelled", Error::Kind::interrupted);
        }
        return {};
    }
    void interrupt() noexcept override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            interrupted_ = true;
        }
        woken_.notify_all();
        transport_->interrupt();
    }
    void clear_interrupt() noexcept override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            interrupted_ = false;
        }
        transport_->clear_interrupt();
    }

private:
    std::unique_ptr<Transport> transport_;
    std::mutex mutex_;  // guards interrupted_, which interrupt() sets from any thread
    std::condition_variable woken_;
    bool interrupted_ = false;
};

}  // namespace torquill
