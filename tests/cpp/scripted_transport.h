// A Transport (the public seam) for testing Controllers without a port: it
// records what was sent, answers from a script, and can hold a read until
// interrupt() or its time-out, as a silent controller does.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "torquill/transport.h"

namespace torquill::testing {

struct Script {
    std::mutex mutex;
    std::condition_variable woken;
    std::vector<std::uint8_t> sent;
    std::deque<std::uint8_t> input;  // handed out by receive
    std::chrono::milliseconds silence{0};  // how long a read of nothing waits
    bool interrupted = false;
    std::size_t clears = 0;  // clear_interrupt() calls
    bool waiting = false;    // a receive is waiting now
    std::size_t piece = 0;   // the most one receive hands out (0: all there is)
    std::vector<std::size_t> asked;  // what each receive was asked for
};

class ScriptedTransport final : public Transport {
public:
    explicit ScriptedTransport(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    Status discard_input() override { return {}; }

    Status send(const std::uint8_t* data, std::size_t size) override {
        const std::lock_guard<std::mutex> lock(script_->mutex);
        script_->sent.insert(script_->sent.end(), data, data + size);
        return {};
    }

    Result<std::size_t> receive(std::uint8_t* data, std::size_t size) override {
        std::unique_lock<std::mutex> lock(script_->mutex);
        script_->asked.push_back(size);
        if (script_->input.empty()) {
            script_->waiting = true;
            script_->woken.notify_all();
            script_->woken.wait_for(lock, script_->silence, [&] { return script_->interrupted; });
            script_->waiting = false;
            if (script_->interrupted) {
                return Error("interrupted", ErrorKind::interrupted);
            }
            if (script_->input.empty()) {
                return Error("Operation timed out", ErrorKind::timed_out);
            }
        }
        std::size_t count = std::min(size, script_->input.size());
        if (script_->piece != 0) {
            count = std::min(count, script_->piece);
        }
        for (std::size_t i = 0; i < count; ++i) {
            data[i] = script_->input.front();
            script_->input.pop_front();
        }
        return count;
    }

    void interrupt() noexcept override {
        const std::lock_guard<std::mutex> lock(script_->mutex);
        script_->interrupted = true;
        script_->woken.notify_all();
    }

    void clear_interrupt() noexcept override {
        const std::lock_guard<std::mutex> lock(script_->mutex);
        script_->interrupted = false;
        ++script_->clears;
    }

private:
    std::shared_ptr<Script> script_;
};

}  // namespace torquill::testing
