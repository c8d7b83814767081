// Ordinary moves and temporaries that a program meets, built with
// AddressSanitizer and UndefinedBehaviorSanitizer where the compiler has
// them: a moved-from Error read again, a reference to a temporary's message
// or cause kept, a Motor cast from a number that names no channel. Prints
// one line per check; the exit status is the number of failed checks (a
// sanitizer's finding ends the program with its report).
#include <torquill/torquill.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using torquill::ErrorKind;
using torquill::Motor;

int failures = 0;

void check(bool passed, const std::string& what) {
    std::cout << (passed ? "ok   " : "FAIL ") << what << '\n';
    failures += passed ? 0 : 1;
}

// Records what is sent; nothing ever answers.
class SilentLine final : public torquill::Transport {
public:
    explicit SilentLine(std::shared_ptr<std::vector<std::uint8_t>> sent) : sent_(std::move(sent)) {}

    torquill::Status discard_input() override { return {}; }
    torquill::Status send(const std::uint8_t* data, std::size_t size) override {
        sent_->insert(sent_->end(), data, data + size);
        return {};
    }
    torquill::Result<std::size_t> receive(std::uint8_t* /*data*/, std::size_t /*size*/) override {
        return torquill::unexpected(torquill::Error("Operation timed out", ErrorKind::timed_out));
    }

private:
    std::shared_ptr<std::vector<std::uint8_t>> sent_;
};

}  // namespace

int main() {
    auto sent = std::make_shared<std::vector<std::uint8_t>>();
    auto opened = torquill::Controller::open(std::make_unique<SilentLine>(sent));
    if (!opened) {
        std::cerr << opened.error().render() << '\n';
        return 1;
    }
    torquill::Controller controller = std::move(opened).value();

    // The message of a temporary's error, kept by reference.
    const std::string& message = controller.set_speed(Motor::M1, 300).error().message();
    check(message == "speed 300 is outside -127 to 127", "a temporary's message kept by const reference");

    // A cause of a held Error, kept by reference while the Error lives.
    const torquill::Error chain = torquill::Error("No such file or directory", ErrorKind::port_failed)
                                      .context("couldn't make a new connection", ErrorKind::open_failed);
    const auto& cause = chain.causes().front();
    check(cause == "No such file or directory", "a cause kept by reference into a held Error");

    // The Error left behind by moving it out of a Result, read again.
    auto failed = controller.read_encoder(Motor::M1, torquill::Address{300});
    torquill::Error taken = std::move(failed).error();
    const torquill::Error& left = failed.error();
    check(left.message().empty() && left.causes().empty() && left.render().empty(),
          "a moved-from Error reads as empty");
    check(taken.kind() == ErrorKind::invalid_argument && left.kind() == ErrorKind::invalid_argument,
          "both keep the kind");

    // Motors cast from numbers that name no channel: refused, nothing sent.
    for (const int number : {0, 3, 200}) {
        const auto motor = static_cast<Motor>(number);
        const torquill::Status set = controller.set_speed(motor, 10);
        const auto read = controller.read_encoder(motor);
        check(!set && set.error().kind() == ErrorKind::invalid_argument && !read &&
                  read.error().kind() == ErrorKind::invalid_argument,
              "Motor " + std::to_string(number) + " refused");
    }
    check(sent->empty(), "nothing sent");
    return failures;
}
