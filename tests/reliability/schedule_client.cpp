// Runs one schedule of calls through the C++ Controller and prints one JSON
// line per call, for the same oracle as the Python schedules
// (tests/reliability/oracle.py, driven by schedules.py --client).
//
// Standard input: first "PORT BAUD TIMEOUT_MS ATTEMPTS", then one call a
// line: "THREAD METHOD ADDRESS CANCEL_US ARG...", CANCEL_US being when
// another thread cancels the call (microseconds after it starts; -1: no
// cancel; -1 - K: as soon as attempt K has ended, where the next attempt is
// about to go out). Calls of thread 0 run on the main thread, those of thread 1 on a
// second thread, on the same Controller. Times are steady_clock seconds
// (CLOCK_MONOTONIC on Linux, the simulator's clock).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "torquill/torquill.h"

namespace {

using torquill::Address;
using torquill::Controller;
using torquill::Motor;

// The timed cancel turns a value from here back into a steady_clock time_point, so both places
// must keep using the same clock.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Call {
    int thread = 0;
    int index = 0;
    std::string method;
    int address = 128;
    long long cancel_us = -1;
    std::vector<long long> args;
};

// The defaults describe a successful call that returns no value. json_value goes into the output
// unquoted, so it must be valid JSON as it stands.
struct Outcome {
    std::string kind = "value";  // value, error, interrupted, busy
    std::string json_value = "true";
    std::string error;
};

// Any number but 1 selects M2; nothing is rejected.
Motor motor_of(long long value) { return value == 1 ? Motor::M1 : Motor::M2; }

// Interrupted and busy keep kinds of their own; every other error kind becomes "error" and differs
// only by its message.
Outcome from_error(const torquill::Error& error) {
    Outcome outcome;
    outcome.json_value = "null";
    outcome.error = error.message();
    outcome.kind = error.kind() == torquill::ErrorKind::interrupted ? "interrupted"
                   : error.kind() == torquill::ErrorKind::busy      ? "busy"
                                                                     : "error";
    return outcome;
}

Outcome from_status(const torquill::Status& status) {
    return status.ok() ? Outcome{} : from_error(status.error());
}

// The value is read through as_number only after ok() has held, so a reader may dereference the
// result without checking it.
template <class R>
Outcome from_result(const R& result, long long (*as_number)(const R&)) {
    if (!result.ok()) {
        return from_error(result.error());
    }
    Outcome outcome;
    outcome.json_value = std::to_string(as_number(result));
    return outcome;
}

template <class R>
long long plain_number(const R& result) {
    return static_cast<long long>(*result);
}

long long tenths(const torquill::Result<torquill::WatchdogPeriod>& result) { return result->count(); }

// Arguments are taken by position with at(), so a call line with too few throws std::out_of_range
// instead of reading past the vector. Surplus arguments are ignored.
Outcome run(Controller& controller, const Call& call) {
    const std::optional<Address> at{Address(call.address)};
    const auto& a = call.args;
    const std::string& m = call.method;
    if (m == "set_speed") return from_status(controller.set_speed(motor_of(a.at(0)), a.at(1), at));
    if (m == "drive") return from_status(controller.drive(a.at(0), at));
    if (m == "turn") return from_status(controller.turn(a.at(0), at));
    if (m == "set_speed_duty") return from_status(controller.set_speed_duty(motor_of(a.at(0)), a.at(1), at));
    if (m == "drive_duty") return from_status(controller.drive_duty(a.at(0), at));
    if (m == "reset_encoders") return from_status(controller.reset_encoders(at));
    if (m == "set_encoder") return from_status(controller.set_encoder(motor_of(a.at(0)), a.at(1), at));
    if (m == "set_velocity_pid") {
        return from_status(controller.set_velocity_pid(motor_of(a.at(0)), a.at(1), a.at(2), a.at(3), a.at(4), at));
    }
    if (m == "set_serial_timeout") return from_status(controller.set_serial_timeout(torquill::WatchdogPeriod::tenths(a.at(0)), at));
    if (m == "read_serial_timeout") return from_result(controller.read_serial_timeout(at), &tenths);
    using I64 = torquill::Result<std::int64_t>;
    using I32 = torquill::Result<std::int32_t>;
    if (m == "read_encoder") return from_result<I64>(controller.read_encoder(motor_of(a.at(0)), at), &plain_number);
    if (m == "read_encoder_speed") {
        return from_result<I64>(controller.read_encoder_speed(motor_of(a.at(0)), at), &plain_number);
    }
    if (m == "read_raw_speed") return from_result<I64>(controller.read_raw_speed(motor_of(a.at(0)), at), &plain_number);
    if (m == "read_avg_speed") return from_result<I32>(controller.read_avg_speed(motor_of(a.at(0)), at), &plain_number);
    if (m == "read_speed_error") {
        return from_result<I32>(controller.read_speed_error(motor_of(a.at(0)), at), &plain_number);
    }
    if (m == "read_position_error") {
        return from_result<I32>(controller.read_position_error(motor_of(a.at(0)), at), &plain_number);
    }
    // An unknown method becomes an outcome of its own without touching the controller, and the
    // calls after it still run.
    Outcome unknown;
    unknown.kind = "error";
    unknown.error = "the client knows no method " + m;
    return unknown;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Six characters and the terminating null need seven bytes.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::mutex output_lock;

// A cancel right after an attempt: the exchange observer (on the calling
// thread) hands over to the cancelling thread and waits until cancel() has
// returned, so the next attempt, if any, starts only then.
enum Phase : int { waiting, asked, done, call_over };
// phase goes from waiting to asked to done when the chosen attempt is reached, or from waiting to
// call_over when the call ends first.
struct AfterAttempt {
    unsigned attempt = 0;  // 0: no cancel of this kind
    std::atomic<int> phase{waiting};
};
// Both calling threads share one observer function, so each needs its own pointer to the cancel it
// is waiting for. It is null during calls without one.
thread_local AfterAttempt* after_attempt = nullptr;

// The exchange from waiting to asked succeeds once per call, so a second record with the same
// attempt number cannot ask again. This relies on cancel() being able to return while the observer
// is still blocked.
void observe(const torquill::ExchangeRecord& record) {
    AfterAttempt* cancel = after_attempt;
    int expected = waiting;
    if (cancel != nullptr && record.attempt == cancel->attempt && cancel->phase.compare_exchange_strong(expected, asked)) {
        while (cancel->phase.load() != done) {
            std::this_thread::yield();
        }
    }
}

void run_thread(Controller& controller, const std::vector<Call>& calls) {
    for (const Call& call : calls) {
        // Stays -1 in the output when no cancel was made. The cancelling thread holds references
        // to this and to the other locals, so it must be joined before they go out of scope.
        std::atomic<double> cancelled_at{-1.0};
        std::thread canceller;
        AfterAttempt after;
        // Taken before the cancelling thread is created, so the time spent creating it does not
        // postpone the deadline.
        const double start = now_s();
        if (call.cancel_us < -1) {
            // -2 gives attempt 1 and -3 gives attempt 2; -1 enters neither branch.
            after.attempt = static_cast<unsigned>(-1 - call.cancel_us);
            after_attempt = &after;
            canceller = std::thread([&controller, &cancelled_at, &after] {
                int phase = waiting;
                while ((phase = after.phase.load()) == waiting) {
                    std::this_thread::yield();
                }
                if (phase == asked) {
                    controller.cancel();
                    // Stored before done, so the time is recorded before the observer lets the
                    // call go on.
                    cancelled_at = now_s();
                    after.phase = done;
                }
            });
        } else if (call.cancel_us >= 0) {
            canceller = std::thread([&controller, &cancelled_at, start, &call] {
                // The deadline is absolute: with cancel_us 2500 it is start plus 0.0025 s, and one
                // already past does not sleep.
                std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(start + static_cast<double>(call.cancel_us) / 1e6))));
                controller.cancel();
                cancelled_at = now_s();  // when cancel() had returned
            });
        }
        const Outcome outcome = run(controller, call);
        // Taken before the join, so waiting for the cancelling thread does not count as part of
        // the call.
        const double end = now_s();
        int unasked = waiting;
        // Without this the cancelling thread would spin on waiting and the join below would never
        // return. A phase already at done is left alone.
        after.phase.compare_exchange_strong(unasked, call_over);  // the call ended before that attempt
        // after dies with this iteration, so the pointer must not outlive it.
        after_attempt = nullptr;
        if (canceller.joinable()) {
            canceller.join();
        }
        std::ostringstream line;
        // Seventeen significant digits bring a double back exactly; the default six would print
        // 12345.678901 as 12345.7.
        line.precision(17);
        line << "{\"thread\": " << call.thread << ", \"index\": " << call.index << ", \"start\": " << start
             << ", \"end\": " << end << ", \"outcome\": " << quoted(outcome.kind) << ", \"value\": "
             << outcome.json_value << ", \"error\": " << quoted(outcome.error)
             << ", \"cancel\": " << cancelled_at.load() << "}\n";
        // Each record is built beforehand and written under the lock, so lines from the two
        // threads cannot mix.
        const std::lock_guard<std::mutex> hold(output_lock);
        std::cout << line.str() << std::flush;
    }
}

}  // namespace

int main() {
    std::string port;
    unsigned baud = 0;
    long long timeout_ms = 0;
    unsigned attempts = 0;
    if (!(std::cin >> port >> baud >> timeout_ms >> attempts)) {
        std::cerr << "schedule_client: expected \"PORT BAUD TIMEOUT_MS ATTEMPTS\" first\n";
        return 2;
    }
    std::vector<Call> calls[2];
    std::string text;
    // Consumes the rest of the first line; otherwise the loop would take that remainder for a
    // malformed call.
    std::getline(std::cin, text);
    int index = 0;
    while (std::getline(std::cin, text)) {
        std::istringstream fields(text);
        Call call;
        // The thread number indexes calls, which has two elements. The whole schedule is parsed
        // before the port is opened, so a malformed line stops the program before any call runs.
        if (!(fields >> call.thread >> call.method >> call.address >> call.cancel_us) || call.thread < 0 ||
            call.thread > 1) {
            std::cerr << "schedule_client: a call line reads \"THREAD METHOD ADDRESS CANCEL_US ARG...\": " << text << "\n";
            return 2;
        }
        long long arg = 0;
        while (fields >> arg) {
            call.args.push_back(arg);
        }
        // Counted across both threads: lines for threads 0, 1, 0 get 0, 1, 2, which ties
        // interleaved output to its input line.
        call.index = index++;
        calls[call.thread].push_back(call);
    }
    torquill::Options options;
    options.baud_rate = baud;
    options.timeout = std::chrono::milliseconds(timeout_ms);
    options.attempts = attempts;
    auto opened = Controller::open(port, options);
    if (!opened.ok()) {
        std::cerr << "schedule_client: " << opened.error().message() << "\n";
        return 3;
    }
    Controller controller = std::move(*opened);
    // Set before the second thread starts, so calls on both threads are observed.
    controller.set_exchange_observer(observe);
    std::thread second;
    if (!calls[1].empty()) {
        second = std::thread([&controller, &calls] { run_thread(controller, calls[1]); });
    }
    run_thread(controller, calls[0]);
    // The second thread uses controller and calls by reference, so it must finish before main
    // returns.
    if (second.joinable()) {
        second.join();
    }
    // Failed calls do not change the exit status; they show only in their JSON lines.
    return 0;
}
