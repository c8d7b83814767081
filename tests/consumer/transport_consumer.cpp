// A program's own tests of its use of the library, with no port at all: a
// Transport of its own stands in for the line (as docs/cpp.md shows). It
// checks what such tests rely on: arguments out of range are refused with
// nothing sent, a moved-from Controller fails every call, cancel() from
// another thread ends a waiting call, value() of a failure throws, a reply
// cut short is damaged, a reply that is there whole takes one receive, a
// read of both channels is one exchange. Prints one line per check; the exit
// status is the number of failed checks.
#include <torquill/torquill.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using torquill::ErrorKind;
using torquill::Motor;

int failures = 0;

void check(bool passed, const std::string& what) {
    std::cout << (passed ? "ok   " : "FAIL ") << what << '\n';
    failures += passed ? 0 : 1;
}

// The line as the test sees it: what was sent, what is to be received.
struct Line {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint8_t> sent;
    std::deque<std::uint8_t> replies;
    bool interrupted = false;
    bool waiting = false;
    std::size_t receives = 0;
};

// CRC-16/XMODEM, as the controller's replies carry it, over the request and the values.
std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> request, const std::vector<std::uint8_t>& values) {
    std::uint16_t crc = 0;
    request.insert(request.end(), values.begin(), values.end());
    for (const std::uint8_t byte : request) {
        crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    std::vector<std::uint8_t> reply = values;
    reply.push_back(static_cast<std::uint8_t>(crc >> 8));
    reply.push_back(static_cast<std::uint8_t>(crc));
    return reply;
}

// Answers from `replies`; with nothing there it waits up to 5 s, as a silent
// controller would, unless interrupted.
class TestLine final : public torquill::Transport {
public:
    explicit TestLine(std::shared_ptr<Line> line) : line_(std::move(line)) {}

    torquill::Status discard_input() override { return {}; }

    torquill::Status send(const std::uint8_t* data, std::size_t size) override {
        const std::lock_guard<std::mutex> lock(line_->mutex);
        line_->sent.insert(line_->sent.end(), data, data + size);
        return {};
    }

    // Hands out what has come, as a socket's read does.
    torquill::Result<std::size_t> receive(std::uint8_t* data, std::size_t size) override {
        std::unique_lock<std::mutex> lock(line_->mutex);
        ++line_->receives;
        if (line_->replies.empty()) {
            line_->waiting = true;
            line_->changed.notify_all();
            const bool woken =
                line_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return line_->interrupted; });
            line_->waiting = false;
            if (woken) {
                return torquill::Error("interrupted", ErrorKind::interrupted);
            }
            return torquill::Error("Operation timed out", ErrorKind::timed_out);
        }
        std::size_t count = 0;
        for (; count < size && !line_->replies.empty(); ++count) {
            data[count] = line_->replies.front();
            line_->replies.pop_front();
        }
        return count;
    }

    void interrupt() noexcept override {
        const std::lock_guard<std::mutex> lock(line_->mutex);
        line_->interrupted = true;
        line_->changed.notify_all();
    }

    void clear_interrupt() noexcept override {
        const std::lock_guard<std::mutex> lock(line_->mutex);
        line_->interrupted = false;
    }

private:
    std::shared_ptr<Line> line_;
};

}  // namespace

int main() {
    auto line = std::make_shared<Line>();
    auto opened = torquill::Controller::open(std::make_unique<TestLine>(line));
    if (!opened) {
        std::cout << "FAIL open: " << opened.error().render() << '\n';
        return 100;
    }
    torquill::Controller controller = std::move(opened).value();

    const torquill::Status fast = controller.set_speed(Motor::M1, 200);
    check(!fast && fast.error().kind() == ErrorKind::invalid_argument, "speed 200 is invalid_argument");
    const torquill::Status reverse = controller.drive(-128);
    check(!reverse && reverse.error().kind() == ErrorKind::invalid_argument, "speed -128 is invalid_argument");
    auto elsewhere = controller.read_encoder(Motor::M1, torquill::Address{300});
    check(!elsewhere && elsewhere.error().kind() == ErrorKind::invalid_argument, "address 300 is invalid_argument");
    check(line->sent.empty(), "nothing was sent for them");

    line->replies = {0xFF};
    check(controller.set_speed(Motor::M1, -40, torquill::Address{129}).has_value(), "speed -40 at 129 acknowledged");
    check(line->sent.size() == 5 && line->sent[0] == 129 && line->sent[1] == 1 && line->sent[2] == 40,
          "sent as address 129, command 1 (M1 backward), magnitude 40");

    const std::vector<std::uint8_t> encoder = with_crc({128, 16}, {0x00, 0x00, 0x00, 0x64, 0x00});
    line->replies.assign(encoder.begin(), encoder.end());
    line->receives = 0;
    auto position = controller.read_encoder(Motor::M1);
    check(position && *position == 100 && line->receives <= 3,
          "a 7-byte encoder reply in at most 3 receive calls (" + std::to_string(line->receives) + ")");

    const std::vector<std::uint8_t> averages = with_crc({128, 108}, {0xFF, 0xFF, 0xFF, 0xF6, 0x00, 0x00, 0x01, 0x2C});
    line->replies.assign(averages.begin(), averages.end());
    line->sent.clear();
    auto both = controller.read_avg_speeds();
    check(both && both->m1 == -10 && both->m2 == 300 && line->sent == std::vector<std::uint8_t>{128, 108},
          "both channels' average speeds from one exchange (command 108)");

    line->replies = {0x00, 0x00, 0x01, 0x00};  // 4 of the 7 bytes of an encoder reply
    auto cut = controller.read_encoder(Motor::M1);
    check(!cut && cut.error().kind() == ErrorKind::damaged_reply && cut.error().render() == "Operation timed out",
          "a reply cut short is damaged_reply, its text \"Operation timed out\"");

    try {
        (void)cut.value();
        check(false, "value() of a failure throws");
    } catch (const torquill::BadResultAccess& access) {
        check(access.error() != nullptr && access.error()->kind() == ErrorKind::damaged_reply,
              "value() of a failure throws BadResultAccess with the error");
    }

    // cancel() from another thread, once the read waits for its reply.
    using Clock = std::chrono::steady_clock;
    Clock::time_point cancelled;
    std::thread canceller([&] {
        std::unique_lock<std::mutex> lock(line->mutex);
        line->changed.wait(lock, [&] { return line->waiting; });
        lock.unlock();
        cancelled = Clock::now();
        controller.cancel();
    });
    auto waiting = controller.read_serial_timeout();
    const auto returned = Clock::now();
    canceller.join();
    check(!waiting && waiting.error().kind() == ErrorKind::interrupted, "cancel() ends the waiting read");
    check(returned - cancelled < std::chrono::seconds(2), "well before the line's 5 s");

    torquill::Controller taken = std::move(controller);
    auto after_move = controller.read_encoder(Motor::M1);  // NOLINT(bugprone-use-after-move)
    check(!controller.is_open() && !after_move && after_move.error().kind() == ErrorKind::not_open,
          "a moved-from Controller fails with not_open");
    check(taken.is_open(), "the Controller moved to is open");
    return failures;
}
