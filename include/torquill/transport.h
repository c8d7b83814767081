// The byte link under a Controller, for a program to supply its own: a test
// double, a bridge over TCP, a USB HID link, or the library's own serial port
// wrapped to log or bridge it (serial_transport.h). Controller::open(port_name)
// uses the library's serial port; Controller::open(transport) uses yours.
//
// The Controller calls configure once, when it opens the transport; then
// discard_input, send and receive from one thread at a time, and interrupt
// from any thread, or from a signal handler, while one of them may be
// running: interrupt() must be async-signal-safe (no lock, no allocation; an
// atomic store, a write() to a pipe or eventfd).
// Failures are Errors: a silence is ErrorKind::timed_out, a broken link
// port_failed, a wait ended by interrupt() interrupted. An exception thrown
// by configure, discard_input, send or receive (std::bad_alloc excepted,
// which passes on) fails that call as ErrorKind::port_failed, "the
// transport threw: " and its what(); the next command calls the transport
// again.
//
// A minimal transport implements discard_input, send and receive:
//
//     Status discard_input() override { /* drop what is buffered */ return {}; }
//     Status send(const std::uint8_t* data, std::size_t size) override { ... }
//     Result<std::size_t> receive(std::uint8_t* data, std::size_t size) override {
//         // wait up to the time-out for input, then hand over what is there
//     }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "torquill/result.h"

namespace torquill {

// What the Controller's Options say of the line, handed to the transport
// when the Controller opens it.
struct LinkSettings {
    // The Options' baud_rate, as given (0 for a link with no line rate).
    std::uint32_t baud_rate = 0;
    // The Options' time-out, 0 to 4294967294 ms (a negative one is 0): how
    // long each receive waits for its first byte, each send for the link to
    // take any byte.
    std::chrono::milliseconds timeout{0};
};

class Transport {
public:
    Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    // Closes the link.
    virtual ~Transport() = default;

    // Called once by Controller::open, before any other call: the time-out
    // and line speed to use. A failure ends the open (ErrorKind::open_failed,
    // "couldn't make a new connection" above your Error). The default takes
    // any settings and keeps none.
    virtual Status configure(const LinkSettings& /*settings*/) { return {}; }

    // Drops every byte received and not yet handed out by receive, those
    // the transport holds in buffers of its own included. It need not wait
    // for bytes still in flight (on a network or in a bridge): after an
    // exchange that went without its answer the Controller itself waits out
    // the time a late reply may take, before calling this again.
    virtual Status discard_input() = 0;
    // Hands all `size` bytes to the link.
    virtual Status send(const std::uint8_t* data, std::size_t size) = 0;
    // Asked for the bytes still missing of the reply being read, `size` of
    // them (at least 1): puts between 1 and `size` bytes at `data` and
    // returns how many. It waits at most the time-out for the first byte and
    // no longer once one is there: hand over what has come, and the
    // Controller asks again for the rest. Nothing within the time-out fails
    // with ErrorKind::timed_out and the text "Operation timed out" (the
    // Controller tells a reply cut short from a silent one by itself). A
    // return of 0 counts as that silence; more than `size` is a broken link.
    virtual Result<std::size_t> receive(std::uint8_t* data, std::size_t size) = 0;

    // From another thread or a signal handler, so async-signal-safe: the
    // call in progress, and every later one until clear_interrupt(), ends at
    // once with ErrorKind::interrupted. The default does nothing, and a
    // cancelled exchange then ends once the call in progress returns; the
    // Controller makes no further call of yours after interrupt() either way.
    virtual void interrupt() noexcept {}
    // Called before and after each command: forget an earlier interrupt().
    virtual void clear_interrupt() noexcept {}
};

}  // namespace torquill
