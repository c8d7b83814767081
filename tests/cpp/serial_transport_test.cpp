// The library's serial port as a Transport, on a pseudo-terminal: a program
// wraps it (here to log both ways) and a Controller runs over the wrapper;
// the opening's failures carry the system's reason and the port's rate.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "crc16.h"
#include "torquill/torquill.h"

namespace torquill {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Everything that went through, both ways, in order.
class LoggedTransport final : public Transport {
public:
    // Takes over the inner transport but just refers to the log, which must therefore outlive this
    // object and the Controller that owns it.
    LoggedTransport(std::unique_ptr<Transport> inner, Bytes& log) : inner_(std::move(inner)), log_(log) {}
    Status configure(const LinkSettings& settings) override { return inner_->configure(settings); }
    Status discard_input() override { return inner_->discard_input(); }
    Status send(const std::uint8_t* data, std::size_t size) override {
        // Logged before sending, so the bytes of a failed send are in the log too.
        log_.insert(log_.end(), data, data + size);
        return inner_->send(data, size);
    }
    Result<std::size_t> receive(std::uint8_t* data, std::size_t size) override {
        Result<std::size_t> got = inner_->receive(data, size);
        if (got) {
            // `size` is the room in the buffer; only the first *got bytes were received, and a
            // failed read adds nothing.
            log_.insert(log_.end(), data, data + *got);
        }
        return got;
    }
    // The interrupt calls don't touch the log, which has no lock.
    void interrupt() noexcept override { inner_->interrupt(); }
    void clear_interrupt() noexcept override { inner_->clear_interrupt(); }

private:
    std::unique_ptr<Transport> inner_;
    Bytes& log_;
};

// The test plays the controller on the master side, while the library opens the other side by its
// ptsname() as if it were a serial device.
class Pty : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        // A fatal failure here keeps the test body from running without a terminal.
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
    }
    void TearDown() override { close(master_); }

    // Reads a 2-byte read request from the line and answers it with `values` and the CRC.
    void answer_read(Bytes values) {
        Bytes request(2);
        std::size_t got = 0;
        // A terminal may hand over the two bytes one at a time, so reading goes on until both are
        // in.
        while (got < request.size()) {
            struct pollfd wait = {master_, POLLIN, 0};
            // The 5 s limit ends the thread if no request comes; otherwise join() in the test
            // would hang.
            ASSERT_EQ(poll(&wait, 1, 5000), 1);
            const ssize_t n = read(master_, request.data() + got, request.size() - got);
            ASSERT_GT(n, 0);
            got += static_cast<std::size_t>(n);
        }
        // The CRC runs over the request first and then the values, and goes out with its high byte
        // first.
        std::uint16_t crc = 0;
        for (const std::uint8_t byte : request) crc = crc16_fold(crc, byte);
        for (const std::uint8_t byte : values) crc = crc16_fold(crc, byte);
        values.push_back(static_cast<std::uint8_t>(crc >> 8));
        values.push_back(static_cast<std::uint8_t>(crc));
        ASSERT_EQ(write(master_, values.data(), values.size()), static_cast<ssize_t>(values.size()));
    }

    int master_ = -1;
};

TEST_F(Pty, AControllerRunsOverTheSerialTransportWrappedByTheProgram) {
    const LinkSettings settings{38400, std::chrono::milliseconds(500)};
    auto port = open_serial_transport(ptsname(master_), settings);
    ASSERT_TRUE(port) << port.error().render();
    Bytes log;
    auto opened = Controller::open(std::make_unique<LoggedTransport>(std::move(port).value(), log));
    ASSERT_TRUE(opened) << opened.error().render();
    // read_encoder_speed() blocks until the reply is in, so the answer has to come from another
    // thread.
    std::thread controller_side([this] { answer_read({0x00, 0x00, 0x00, 0x07, 0x00}); });
    Result<std::int64_t> speed = opened->read_encoder_speed(Motor::M2);
    // Joined before the next ASSERT: a fatal assertion returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    controller_side.join();
    ASSERT_TRUE(speed) << speed.error().render();
    EXPECT_EQ(*speed, 7);
    // Two request bytes, then five value bytes and two of CRC.
    ASSERT_EQ(log.size(), 2U + 7U);
    EXPECT_EQ(Bytes(log.begin(), log.begin() + 2), (Bytes{0x80, 19}));
}

TEST_F(Pty, ALineSpeedOtherThanThePortsIsRefusedWhenTheControllerOpens) {
    auto port = open_serial_transport(ptsname(master_), {38400, std::chrono::milliseconds(100)});
    ASSERT_TRUE(port) << port.error().render();
    Options options;
    // The port itself opened without trouble at 38400; the mismatch comes to light when the
    // Controller compares its options with it.
    options.baud_rate = 9600;
    auto opened = Controller::open(std::move(port).value(), options);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::open_failed);
    EXPECT_EQ(opened.error().render(),
              "couldn't make a new connection\n\nCaused by:\n    the serial port was opened at 38400 baud: the "
              "Controller's options ask for 9600");
}

TEST(SerialTransportOpen, AFailureIsOpenFailedWithTheSystemsReasonAndCode) {
    const struct {
        const char* name;
        std::uint32_t baud_rate;
        const char* cause;
        int system_error;  // 0: none
    } cases[] = {
        {"/dev/torquill-no-such-port", 38400, "No such file or directory", ENOENT},
        {"/dev/torquill-no-such-port", 0, "a baud rate of 0 hangs the line up: the rate must be above 0", 0},
    };
    for (const auto& c : cases) {
        auto port = open_serial_transport(c.name, {c.baud_rate, std::chrono::milliseconds(100)});
        ASSERT_FALSE(port);
        EXPECT_EQ(port.error().kind(), ErrorKind::open_failed);
        EXPECT_EQ(port.error().message(), std::string("couldn't open the serial port ") + c.name + " at " +
                                              std::to_string(c.baud_rate) + " baud");
        // Comparing the whole vector also shows that there is exactly one cause.
        EXPECT_EQ(port.error().causes(), std::vector<std::string>{c.cause});
        EXPECT_EQ(port.error().system_code().value(), c.system_error);
    }
}

}  // namespace
}  // namespace torquill
