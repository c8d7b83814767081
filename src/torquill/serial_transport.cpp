#include "torquill/serial_transport.h"

#include <utility>

#include "device_port.h"
#include "duration.h"

namespace torquill {

namespace {

std::uint32_t port_milliseconds(std::chrono::milliseconds timeout) {
    const auto count = timeout.count();
    return port_timeout_milliseconds(Duration::from_milliseconds(count < 0 ? 0 : static_cast<std::uint64_t>(count)));
}

class SerialTransport final : public Transport {
public:
    explicit SerialTransport(std::unique_ptr<DevicePort> port) : port_(std::move(port)) {}

    Status configure(const LinkSettings& settings) override {
        if (settings.baud_rate != port_->baud_rate()) {
            return Error("the serial port was opened at " + std::to_string(port_->baud_rate()) +
                             " baud: the Controller's options ask for " + std::to_string(settings.baud_rate),
                         ErrorKind::invalid_argument);
        }
        port_->set_timeout(port_milliseconds(settings.timeout));
        return {};
    }
    Status discard_input() override { return port_->discard_input(); }
    Status send(const std::uint8_t* data, std::size_t size) override { return port_->send_all({data, size}); }
    Result<std::size_t> receive(std::uint8_t* data, std::size_t size) override {
        return port_->receive_some({data, size});
    }
    void interrupt() noexcept override { port_->interrupt(); }
    void clear_interrupt() noexcept override { port_->clear_interrupt(); }

private:
    std::unique_ptr<DevicePort> port_;
};

}  // namespace

Result<std::unique_ptr<Transport>> open_serial_transport(const std::string& port_name, const LinkSettings& settings) {
    const std::string opening = "couldn't open the serial port " + port_name + " at " +
                                std::to_string(settings.baud_rate) + " baud";
    // As for a Controller: a driver takes a rate of 0 as the order to hang the line up.
    if (settings.baud_rate == 0) {
        return Error("a baud rate of 0 hangs the line up: the rate must be above 0", ErrorKind::open_failed)
            .context(opening, ErrorKind::open_failed);
    }
    auto port = open_device_port(port_name, settings.baud_rate, port_milliseconds(settings.timeout));
    if (!port.ok()) {
        return std::move(port.error()).context(opening, ErrorKind::open_failed);
    }
    return std::unique_ptr<Transport>(std::make_unique<SerialTransport>(std::move(port.value())));
}

}  // namespace torquill
