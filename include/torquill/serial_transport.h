// The library's own serial port as a Transport (transport.h), for a program
// that wraps it: to log every byte, to count, to bridge it to another link.
//
//     auto port = torquill::open_serial_transport("/dev/ttyACM0", {115200, std::chrono::milliseconds(100)});
//     if (!port) { std::cerr << port.error().render() << '\n'; return 1; }
//     auto opened = torquill::Controller::open(std::make_unique<Logged>(std::move(port).value()), options);
//
// It keeps the port's rules: DTR on and RTS off, the advisory lock, a
// reply awaited from the request's last byte on, receive returning as soon
// as some bytes are in, interrupt() safe in a signal handler. A Controller
// opened over it waits out late replies by sleeping instead of watching the
// line, and dropping what came afterwards; it behaves the same otherwise.
#pragma once

#include <memory>
#include <string>

#include "torquill/export.h"
#include "torquill/result.h"
#include "torquill/transport.h"

namespace torquill {

// Opens `port_name` as Controller::open does (8 data bits, no parity, one
// stop bit, no flow control) at `settings.baud_rate`, each wait lasting
// `settings.timeout`. A failure is ErrorKind::open_failed with the system's
// reason beneath and its code. The transport's configure() takes another
// time-out; a baud rate other than the port's is invalid_argument.
TORQUILL_API Result<std::unique_ptr<Transport>> open_serial_transport(const std::string& port_name,
                                                                     const LinkSettings& settings);

}  // namespace torquill
