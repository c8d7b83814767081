// The byte link under a Controller, for a program to supply its own: a test
// double, a bridge over TCP, a USB HID link. Controller::open(port_name)
// uses the library's serial port; Controller::open(transport) uses yours.
//
// The Controller calls discard_input, send and receive from one thread at a
// time, and interrupt from any thread, or from a signal handler, while one of
// them may be running: interrupt() must be async-signal-safe (no lock, no
// allocation; an atomic store, a write() to a pipe or eventfd).
// Failures are Errors: a silence is ErrorKind::timed_out, a broken link
// port_failed, a wait ended by interrupt() interrupted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "torquill/result.h"

namespace torquill {

class Transport {
public:
    Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    // Closes the link.
    virtual ~Transport() = default;

    // Drops every byte received and not yet read.
    virtual Status discard_input() = 0;
    // Hands all `size` bytes to the link.
    virtual Status send(const std::uint8_t* data, std::size_t size) = 0;
    // Fills all `size` bytes. A pause longer than the link's time-out fails
    // with ErrorKind::timed_out and the text "Operation timed out" (the
    // Controller tells a reply cut short from a silent one by itself).
    virtual Status receive(std::uint8_t* data, std::size_t size) = 0;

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
