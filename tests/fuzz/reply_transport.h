// The library's Transport seam over a ReplyLine: every byte the Controller
// sends or reads goes through here. receive() is the one place that asks
// the line for the bytes of a reply: it hands over what the line holds, up to
// the bytes still missing, and fails only when the line holds none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "reply_line.h"
#include "torquill/transport.h"

namespace torquill::fuzzing {

class ReplyTransport final : public Transport {
public:
    // `cancel` stands for another thread's Controller::cancel() at the
    // instant a read waits.
    ReplyTransport(ReplyLine& line, std::function<void()> cancel) : line_(line), cancel_(std::move(cancel)) {}

    Status discard_input() override {
        if (interrupted_) {
            return cancelled();
        }
        line_.discard();
        return {};
    }

    Status send(const std::uint8_t* data, std::size_t size) override {
        if (interrupted_) {
            return cancelled();
        }
        if (line_.take_request(data, size)) {
            return {};
        }
        if (line_.after_reply() == AfterReply::cancel_on_send) {
            cancel_();
            if (interrupted_) {
                return cancelled();
            }
        }
        return Error("Input/output error", ErrorKind::port_failed);
    }

    Result<std::size_t> receive(std::uint8_t* data, std::size_t size) override {
        if (interrupted_) {
            return cancelled();
        }
        if (const std::size_t given = line_.serve(data, size); given > 0) {
            return given;
        }
        switch (line_.after_reply()) {
            case AfterReply::link_breaks:
                return Error("Input/output error", ErrorKind::port_failed);
            case AfterReply::cancel:
                cancel_();
                if (interrupted_) {
                    return cancelled();
                }
                break;  // the cancel did not reach the wait: it runs out
            case AfterReply::silence:
            case AfterReply::send_fails:
            case AfterReply::cancel_on_send:
                break;
        }
        return Error("Operation timed out", ErrorKind::timed_out);
    }

    void interrupt() noexcept override { interrupted_ = true; }
    void clear_interrupt() noexcept override { interrupted_ = false; }

private:
    static Error cancelled() { return Error("cancelled", ErrorKind::interrupted); }

    ReplyLine& line_;
    std::function<void()> cancel_;
    bool interrupted_ = false;  // one thread: cancel_ runs inside receive
};

}  // namespace torquill::fuzzing
