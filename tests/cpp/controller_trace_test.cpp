// The public observer and counters of a Controller, on a pseudo-terminal
// that nobody answers: every attempt of a write reaches the observer with the
// port's name, and the counters agree with the records.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "torquill/torquill.h"

namespace torquill {
namespace {

TEST(ControllerTrace, TheObserverSeesEachAttemptAndTheCountersAgree) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string port = ptsname(master);
    Options options;
    options.timeout = std::chrono::milliseconds(10);
    options.attempts = 2;
    auto opened = Controller::open(port, options);
    ASSERT_TRUE(opened.ok()) << opened.error().render();
    Controller& controller = opened.value();

    ASSERT_FALSE(controller.set_speed(Motor::M1, 64).ok());  // not traced: no observer yet
    std::vector<std::string> lines;
    controller.set_exchange_observer([&](const ExchangeRecord& record) { lines.push_back(trace_line(record)); });
    ASSERT_FALSE(controller.set_speed(Motor::M1, 64, Address{129}).ok());
    controller.set_exchange_observer(nullptr);
    ASSERT_FALSE(controller.read_serial_timeout().ok());

    ASSERT_EQ(lines.size(), 2U);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string expected = " port=" + port + " address=129 command=0 exchange=write attempt=" +
                                     std::to_string(i + 1) + " outcome=timeout sent=81004044AE received=-";
        EXPECT_NE(lines[i].find(expected), std::string::npos) << lines[i];
    }
    EXPECT_EQ(lines[0].rfind("0.000000 ", 0), 0U) << lines[0];  // time counts from the first record

    const std::vector<LinkCounters> counters = controller.link_counters();
    ASSERT_EQ(counters.size(), 2U);
    EXPECT_EQ(counters[0].address, 128);
    EXPECT_EQ(counters[0].attempts, 3U);  // two for the write, one for the read
    EXPECT_EQ(counters[0].retries, 1U);
    EXPECT_EQ(counters[0].timeouts, 3U);
    EXPECT_EQ(counters[1].address, 129);
    EXPECT_EQ(counters[1].attempts, 2U);
    ::close(master);
}

}  // namespace
}  // namespace torquill
