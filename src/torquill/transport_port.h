// A program's own Transport (torquill/transport.h) seen as the link's
// SerialPort.
#pragma once

#include <cstddef>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "serial_port.h"
#include "torquill/transport.h"

namespace torquill {

class TransportPort final : public SerialPort {
public:
    explicit TransportPort(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

    // After interrupt() no attempt begins: the flag is looked at before each
    // of the transport's calls.
    Status discard_input() override {
        if (interrupted_.load()) {
            return cancelled();
        }
        return transport_->discard_input();
    }
    Status send_all(std::span<const std::uint8_t> bytes) override {
        if (interrupted_.load()) {
            return cancelled();
        }
        Status sent = transport_->send(bytes.data(), bytes.size());
        note_handed_over(link_now());
        return sent;
    }
    // A byte at a time, so that the link knows how much of a reply came
    // before a silence: it tells a reply cut short from a silent line by it.
    Status receive_exact(std::span<std::uint8_t> bytes) override {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (interrupted_.load()) {
                return cancelled();
            }
            if (Status got = transport_->receive(&bytes[i], 1); !got) {
                return got;
            }
            count_received(1);
        }
        return {};
    }
    // A transport has no wait of its own for a deadline: this one sleeps
    // until it, looking at the flag every few milliseconds (interrupt() may
    // come from a signal handler, so it cannot wake a condition variable),
    // and the exchange's discard_input then drops what came meanwhile.
    Status discard_until(const Deadline& deadline) override {
        constexpr std::uint32_t slice_ms = 2;
        while (!deadline.passed()) {
            if (interrupted_.load()) {
                return cancelled();
            }
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::clamp<std::uint32_t>(deadline.milliseconds_left(), 1, slice_ms)));
        }
        return interrupted_.load() ? Status(cancelled()) : Status();
    }
    // No lock: safe in a signal handler when the transport's own is.
    void interrupt() noexcept override {
        interrupted_.store(true);
        transport_->interrupt();
    }
    void clear_interrupt() noexcept override {
        interrupted_.store(false);
        transport_->clear_interrupt();
    }

private:
    std::unique_ptr<Transport> transport_;
    static Error cancelled() { return Error("cancelled", Error::Kind::interrupted); }

    std::atomic<bool> interrupted_{false};
};

}  // namespace torquill
