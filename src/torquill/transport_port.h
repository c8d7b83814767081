// A program's own Transport (torquill/transport.h) seen as the link's
// SerialPort.
#pragma once

#include <cstddef>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "serial_port.h"
#include "torquill/transport.h"

namespace torquill {

// A program's transport call, whose exception (a socket library's, a
// logger's) would otherwise leave the link's lock held as broken for good:
// it fails this call as a broken link instead, and the next may go on. Out of
// memory stays a throw, as it is everywhere in the library.
template <class Call>
auto transport_call(Call&& call) -> decltype(call()) {
    try {
        return std::forward<Call>(call)();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& thrown) {
        return Error(std::string("the transport threw: ") + thrown.what(), Error::Kind::port_failed);
    } catch (...) {
        return Error("the transport threw an exception", Error::Kind::port_failed);
    }
}

class TransportPort final : public SerialPort {
public:
    explicit TransportPort(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

    // After interrupt() no attempt begins: the flag is looked at before each
    // of the transport's calls.
    Status discard_input() override {
        if (interrupted_.load()) {
            return cancelled();
        }
        return transport_call([&] { return transport_->discard_input(); });
    }
    Status send_all(std::span<const std::uint8_t> bytes) override {
        if (interrupted_.load()) {
            return cancelled();
        }
        Status sent = transport_call([&] { return transport_->send(bytes.data(), bytes.size()); });
        note_handed_over(link_now());
        return sent;
    }
    // The transport is asked for all the bytes still missing, and again for
    // the rest after each piece: the count of what came before a silence
    // tells the link a reply cut short from a silent line.
    Status receive_exact(std::span<std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            if (interrupted_.load()) {
                return cancelled();
            }
            Result<std::size_t> got = transport_call([&] { return transport_->receive(bytes.data(), bytes.size()); });
            if (!got.ok()) {
                return std::move(got.error());
            }
            const std::size_t count = got.value();
            if (count == 0) {
                return Error("Operation timed out", Error::Kind::timed_out);
            }
            if (count > bytes.size()) {
                return Error("the transport handed over more bytes than it was asked for", Error::Kind::port_failed);
            }
            count_received(count);
            bytes = bytes.subspan(count);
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
