// A torquill::Transport over a TCP connection to a serial-to-network bridge
// (ser2net, socat) that has the controller's serial line: the bridge sets
// the line's rate itself, so configure() keeps only the time-out. POSIX.
#pragma once

#include <torquill/torquill.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class TcpTransport final : public torquill::Transport {
public:
    // Connects to `host`:`port`, waiting at most `timeout` for the connection.
    static torquill::Result<std::unique_ptr<torquill::Transport>> connect(const std::string& host,
                                                                         const std::string& port,
                                                                         std::chrono::milliseconds timeout);
    ~TcpTransport() override;

    torquill::Status configure(const torquill::LinkSettings& settings) override;
    torquill::Status discard_input() override;
    torquill::Status send(const std::uint8_t* data, std::size_t size) override;
    torquill::Result<std::size_t> receive(std::uint8_t* data, std::size_t size) override;
    // A byte into a pipe that every wait watches: safe in a signal handler.
    void interrupt() noexcept override;
    void clear_interrupt() noexcept override;

private:
    TcpTransport(int socket, int wake_read, int wake_write) : socket_(socket), wake_read_(wake_read), wake_write_(wake_write) {}
    enum class Ready { yes, timed_out, interrupted, failed };
    // Waits for `events` on the socket, or for interrupt().
    Ready wait(short events, std::chrono::milliseconds timeout);

    int socket_;
    int wake_read_;
    int wake_write_;
    std::chrono::milliseconds timeout_{100};
};
