/*
 * Turns one fuzz input into a series of Controller calls and works out separately what each must
 * send, ask to read and return. One cursor feeds both sides: a call is drawn from the input, and
 * the replies to its requests come from the bytes that follow while the call runs. After each
 * call, a plan made from the call alone is set against the requests the line saw, then the result,
 * then the observer's records if the input asked for them. The first difference is returned as
 * text. Encoder wraps are carried from one call to the next.
 */
#include "reply_session.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "reply_transport.h"
#include "torquill/controller.h"

namespace torquill::fuzzing {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The calls worth making in one input; the rest of a longer one is ignored.
constexpr int max_calls = 64;

// Both ends are allowed values.
struct Range {
    std::int64_t low;
    std::int64_t high;
};

// A high end of 127 is also how plan_for() knows a speed, so another single-argument method with
// that limit would be framed as one.
constexpr Range speed_range{-127, 127};
constexpr Range duty_range{INT16_MIN, INT16_MAX};
constexpr Range word_range{INT32_MIN, INT32_MAX};
constexpr Range watchdog_range{0, 255};

// Each method with what the oracle needs of it: its command for M1, how
// far on M2's is (0: one command for both), its argument ranges, and for a
// read its reply's sizes.
struct MethodInfo {
    // Not just for messages: read_result() picks its case by this text, so a rename here must be
    // made there too.
    const char* name;
    std::uint8_t command;
    // Added to the command for M2: set_speed uses 0 or 1 for M1 and 4 or 5 for M2, the odd ones
    // for negative speeds.
    std::uint8_t m2_step;
    std::vector<Range> arguments;
    // In bytes and in reply order, without the two CRC bytes that expect_read() adds.
    std::vector<std::uint8_t> reply_sizes;  // empty: a write
};

// The position in this table is the method number: draw_call() takes it from four bits, so sixteen
// entries leave no index out of bounds, and the cases of make_call() must keep the same order.
const std::array<MethodInfo, 16>& methods() {
    static const std::array<MethodInfo, 16> table = {{
        {"set_speed", 0, 4, {speed_range}, {}},
        {"drive", 8, 0, {speed_range}, {}},
        {"turn", 10, 0, {speed_range}, {}},
        {"set_speed_duty", 32, 1, {duty_range}, {}},
        {"drive_duty", 34, 0, {duty_range}, {}},
        {"reset_encoders", 20, 0, {}, {}},
        {"set_encoder", 22, 1, {word_range}, {}},
        {"set_velocity_pid", 28, 1, {word_range, word_range, word_range, word_range}, {}},
        {"set_serial_timeout", 14, 0, {watchdog_range}, {}},
        {"read_encoder", 16, 1, {}, {4, 1}},
        {"read_encoder_speed", 18, 1, {}, {4, 1}},
        {"read_raw_speed", 30, 1, {}, {4, 1}},
        {"read_avg_speed", 108, 0, {}, {4, 4}},
        {"read_speed_error", 111, 0, {}, {4, 4}},
        {"read_position_error", 114, 0, {}, {4, 4}},
        {"read_serial_timeout", 15, 0, {}, {1}},
    }};
    return table;
}

struct Call {
    std::size_t method;
    Motor motor;
    // Empty means that the session's default address applies. The type is wider than a byte so
    // that -2 or 256 can be held and then refused.
    std::optional<std::int64_t> address;
    std::vector<std::int64_t> arguments;
};

// The low four bits of the first byte choose the method, 0x10 the motor M2, 0x20 an address of the
// call's own, 0x40 values that may be out of range. For example 0x35 is reset_encoders for M2,
// with the address in the next byte.
Call draw_call(InputCursor& input) {
    const std::uint8_t choice = input.byte();
    const bool wild = (choice & 0x40U) != 0;
    Call call{choice & 0x0FU, (choice & 0x10U) != 0 ? Motor::M2 : Motor::M1, std::nullopt, {}};
    if ((choice & 0x20U) != 0) {
        // Two bytes, high one first, read as signed: FF FE gives -2 and 01 00 gives 256, both to
        // be refused, while 00 80 gives a valid 128.
        if (wild) {
            const auto high = static_cast<std::uint16_t>(input.byte() << 8U);
            call.address = static_cast<std::int16_t>(high | input.byte());
        } else {
            call.address = input.byte();
        }
    }
    for (const Range range : methods()[call.method].arguments) {
        const std::uint32_t word = input.word();
        // The product is taken in 64 bits, so it cannot overflow. Small words still land in range:
        // 10 gives a speed of 30.
        if (wild) {
            // Either side of every range, by some way.
            call.arguments.push_back(static_cast<std::int64_t>(static_cast<std::int32_t>(word)) * 3);
        } else {
            // The span of a full 32-bit range is 2^32, which needs the 64-bit type; there the
            // remainder leaves the word as it is. For a speed the span is 255, so a word of 300
            // gives 45 and the speed -127 + 45 = -82.
            const auto span = static_cast<std::uint64_t>(range.high - range.low) + 1;
            call.arguments.push_back(range.low + static_cast<std::int64_t>(word % span));
        }
    }
    return call;
}

// What a call returned, reduced to what the oracle compares.
struct Outcome {
    // On success the kind and the message are value-initialised, both here and in the expected
    // outcome, so check() can compare all four fields without asking first whether the call
    // succeeded.
    bool ok = false;
    ErrorKind kind = ErrorKind::timed_out;
    std::string message;
    std::int64_t value = 0;  // a read's result
};

Outcome failure(ErrorKind kind, std::string message) { return {false, kind, std::move(message), 0}; }

template <class T>
Outcome outcome_of(const Result<T>& result) {
    if (!result) {
        return failure(result.error().kind(), result.error().message());
    }
    // The period is compared by its count, which must equal the reply's single byte as it came,
    // with no scaling.
    if constexpr (std::is_same_v<T, WatchdogPeriod>) {
        return {true, {}, {}, result->count()};
    } else {
        return {true, {}, {}, static_cast<std::int64_t>(*result)};
    }
}

// A write has no value to give, so it reports the 0 that expect_write() also puts in a success.
Outcome outcome_of(const Status& status) {
    return status ? Outcome{true, {}, {}, 0} : failure(status.error().kind(), status.error().message());
}

Outcome make_call(Controller& controller, const Call& call) {
    std::optional<Address> address;
    if (call.address) {
        // The address may lie outside 0 to 255 here; plan_for() then expects the call to be
        // refused.
        address = Address(*call.address);
    }
    // draw_call() adds one argument for each range in the table, so the indexes used below exist
    // as long as each case takes as many as its table entry lists.
    const auto& a = call.arguments;
    const Motor m = call.motor;
    switch (call.method) {
        case 0: return outcome_of(controller.set_speed(m, a[0], address));
        case 1: return outcome_of(controller.drive(a[0], address));
        case 2: return outcome_of(controller.turn(a[0], address));
        case 3: return outcome_of(controller.set_speed_duty(m, a[0], address));
        case 4: return outcome_of(controller.drive_duty(a[0], address));
        case 5: return outcome_of(controller.reset_encoders(address));
        case 6: return outcome_of(controller.set_encoder(m, a[0], address));
        case 7: return outcome_of(controller.set_velocity_pid(m, a[0], a[1], a[2], a[3], address));
        case 8: return outcome_of(controller.set_serial_timeout(WatchdogPeriod::tenths(a[0]), address));
        case 9: return outcome_of(controller.read_encoder(m, address));
        case 10: return outcome_of(controller.read_encoder_speed(m, address));
        case 11: return outcome_of(controller.read_raw_speed(m, address));
        case 12: return outcome_of(controller.read_avg_speed(m, address));
        case 13: return outcome_of(controller.read_speed_error(m, address));
        case 14: return outcome_of(controller.read_position_error(m, address));
        // Method 15, the one number left, since draw_call() masks the method to four bits.
        default: return outcome_of(controller.read_serial_timeout(address));
    }
}

// The oracle's own framing: values in the fewest of 1, 2 or 4 bytes,
// big-endian; the CRC is the line's (reply_line.h).
void put_word(Bytes& packet, std::uint32_t word) {
    // 0xFF takes one byte, 0x100 goes out as 01 00, and 0x10000 already takes four, 00 01 00 00.
    // Zero still takes one byte.
    const int width = word <= 0xFFU ? 1 : word <= 0xFFFFU ? 2 : 4;
    for (int i = width - 1; i >= 0; --i) {
        packet.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
}

// What must happen on the line for one call, worked out from the call alone.
struct Plan {
    bool refused = false;  // an argument out of range: nothing is sent
    std::uint8_t address = 0;
    std::uint8_t command = 0;
    // The whole packet, CRC included, for a write; just the address and the command for a read.
    Bytes request;
    std::vector<std::uint8_t> reply_sizes;
};

Plan plan_for(const Call& call, std::uint8_t default_address) {
    const MethodInfo& info = methods()[call.method];
    Plan plan;
    for (std::size_t i = 0; i < call.arguments.size(); ++i) {
        plan.refused |= call.arguments[i] < info.arguments[i].low || call.arguments[i] > info.arguments[i].high;
    }
    if (call.address) {
        plan.refused |= *call.address < 0 || *call.address > 255;
    }
    // Leaving here keeps values that are out of range away from the narrowing casts below, which
    // would turn an address of 256 into 0.
    if (plan.refused) {
        return plan;
    }
    plan.address = call.address ? static_cast<std::uint8_t>(*call.address) : default_address;
    plan.command = static_cast<std::uint8_t>(info.command + (call.motor == Motor::M2 ? info.m2_step : 0));
    std::vector<std::uint32_t> words;
    // After the range check the speed is within -127 to 127, so its size fits one byte. set_speed
    // for M2 at -5 becomes command 0 + 4 + 1 = 5 with the value 5.
    if (info.arguments.size() == 1 && info.arguments[0].high == 127) {  // a speed: the sign picks the command
        const std::int64_t speed = call.arguments[0];
        plan.command = static_cast<std::uint8_t>(plan.command + (speed < 0 ? 1 : 0));
        words.push_back(static_cast<std::uint32_t>(speed < 0 ? -speed : speed));
    } else if (info.arguments.size() == 4) {  // the controller's order of the velocity terms
        // The last argument goes first and the first goes last: arguments 1, 2, 3, 4 are sent as
        // 4, 2, 3, 1.
        for (const std::size_t i : {std::size_t{3}, std::size_t{1}, std::size_t{2}, std::size_t{0}}) {
            words.push_back(static_cast<std::uint32_t>(call.arguments[i]));
        }
    } else {
        for (const std::int64_t argument : call.arguments) {
            // A negative value becomes its 32-bit two's complement and so takes four bytes: a duty
            // of -1 is sent as FF FF FF FF, one of 300 as 01 2C.
            words.push_back(static_cast<std::uint32_t>(argument));
        }
    }
    plan.request = {plan.address, plan.command};
    plan.reply_sizes = info.reply_sizes;
    // A read carries no CRC of its own; its two bytes are instead the start of what the reply's
    // CRC covers.
    if (plan.reply_sizes.empty()) {
        for (const std::uint32_t word : words) {
            put_word(plan.request, word);
        }
        const std::uint16_t crc = crc_of(plan.request);
        plan.request.push_back(static_cast<std::uint8_t>(crc >> 8U));
        plan.request.push_back(static_cast<std::uint8_t>(crc));
    }
    return plan;
}

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4U];
        text += digits[byte & 0x0FU];
    }
    // An empty packet is spelled out, so that a message about bytes never sent or received still
    // reads clearly.
    return text.empty() ? "(none)" : text;
}

std::string describe(const Outcome& outcome) {
    if (outcome.ok) {
        return "success, value " + std::to_string(outcome.value);
    }
    return std::string(to_string(outcome.kind)) + " \"" + outcome.message + "\"";
}

// The session: a Controller over the line, the wraps the oracle carries for
// read_encoder, and the records of the observer.
class Session {
public:
    // The line keeps a reference to input_, so input_ must be declared before line_, and a Session
    // must not be copied or moved.
    Session(const std::uint8_t* data, std::size_t size) : input_(data, size), line_(input_) {}

    std::optional<std::string> run() {
        const std::uint8_t options_byte = input_.byte();
        const unsigned choice = options_byte & 0x7FU;
        // The value 0x7F stands for 255 attempts, and others give 0 to 4. An options byte of 0x83
        // therefore means three attempts with the observer on.
        attempts_ = choice == 0x7F ? 255U : choice % 5U;
        default_address_ = input_.byte();
        Options options;
        options.timeout = std::chrono::milliseconds(0);  // the line's silences are immediate
        options.baud_rate = 0;
        options.attempts = attempts_;
        options.address = Address(default_address_);
        // The callback looks up controller_ when it runs, not now, while the pointer is still
        // null. No cancel may therefore come before the pointer is set below.
        auto opened = Controller::open(std::make_unique<ReplyTransport>(line_, [this] { controller_->cancel(); }),
                                       options);
        if (!opened) {
            return "the Controller did not open: " + opened.error().render();
        }
        Controller controller = std::move(opened).value();
        // Taken after the move, so that it points at the object the calls are made on. That object
        // is local to run(), and the pointer is of no use once run() returns.
        controller_ = &controller;
        if ((options_byte & 0x80U) != 0) {
            // The text from trace_line() is dropped; it is called so that the formatting also runs
            // on each record the input brings about.
            controller.set_exchange_observer([this](const ExchangeRecord& record) {
                (void)trace_line(record);
                records_.push_back(record);
            });
            observed_ = true;
        }
        // Replies drawn during a call use up the same input, so the loop may end well before
        // max_calls. A call takes at least one byte.
        for (int index = 0; index < max_calls && !input_.empty(); ++index) {
            const Call call = draw_call(input_);
            // Records must start afresh with each call, because check_records() matches record i
            // with request i of this call alone.
            records_.clear();
            const Outcome got = make_call(controller, call);
            if (std::optional<std::string> wrong = check(call, got)) {
                return "call " + std::to_string(index + 1) + ", " + methods()[call.method].name + ": " + *wrong;
            }
        }
        return std::nullopt;
    }

private:
    // What one attempt met, as the line gave it.
    struct Attempt {
        AttemptOutcome outcome;
        std::size_t bound;  // the most bytes the host may ask for after the request
    };

    // The order of the checks matters: the counts must agree before attempts is indexed by
    // request, and each request's served count must be within its segment before check_records()
    // copies that many bytes.
    std::optional<std::string> check(const Call& call, const Outcome& got) {
        const Plan plan = plan_for(call, default_address_);
        const std::vector<RequestSeen> seen = line_.take_requests();
        Outcome expected;
        std::vector<Attempt> attempts;
        if (plan.refused) {
            // The message is copied from the result itself, so a refusal may word it freely and
            // only its kind is checked. The list of attempts stays empty, so a request sent all
            // the same is reported.
            expected = failure(ErrorKind::invalid_argument, got.message);
        } else if (attempts_ == 0) {
            // With no attempts allowed, a read too must send nothing and fail with this text.
            expected = failure(ErrorKind::timed_out, "timeout after 0");
        } else if (plan.reply_sizes.empty()) {
            expected = expect_write(seen, attempts);
        } else {
            expected = expect_read(plan, call, seen, attempts);
        }
        if (seen.size() != attempts.size()) {
            return std::to_string(seen.size()) + " requests sent where the line allows " +
                   std::to_string(attempts.size());
        }
        for (std::size_t i = 0; i < seen.size(); ++i) {
            // Retries are held to the same plan, so each one must repeat the packet byte for byte.
            if (seen[i].sent != plan.request) {
                return "request " + std::to_string(i + 1) + " was " + hex(seen[i].sent) + ", not " + hex(plan.request);
            }
            // A host that was given more bytes than the segment holds took some left unread from
            // an earlier reply, as when one byte is served after a silent request.
            if (seen[i].served > seen[i].segment.bytes.size()) {
                return "read bytes that came before request " + std::to_string(i + 1) + " as its reply";
            }
            // The reach counts bytes asked for even when none came, so asking for two bytes to
            // acknowledge a write is caught although the line is silent.
            if (seen[i].reach > attempts[i].bound) {
                return "asked for byte " + std::to_string(seen[i].reach) + " of the reply to request " +
                       std::to_string(i + 1) + ", beyond its " + std::to_string(attempts[i].bound);
            }
        }
        if (got.ok != expected.ok || got.kind != expected.kind || got.message != expected.message ||
            got.value != expected.value) {
            return "returned " + describe(got) + " where the line allows only " + describe(expected);
        }
        if (observed_) {
            return check_records(seen, attempts);
        }
        return std::nullopt;
    }

    // A request that did not go out ends the call: nothing is read after it.
    static std::optional<Outcome> not_sent(const Segment& segment, std::vector<Attempt>& attempts) {
        // The bound of 0 in both cases means that even asking for a byte afterwards is wrong. An
        // empty result tells the caller that the request went out and its reply is to be judged.
        if (segment.after == AfterReply::send_fails) {
            attempts.push_back({AttemptOutcome::port_error, 0});
            return failure(ErrorKind::port_failed, "Input/output error");
        }
        if (segment.after == AfterReply::cancel_on_send) {
            attempts.push_back({AttemptOutcome::interrupted, 0});
            return failure(ErrorKind::interrupted, "cancelled");
        }
        return std::nullopt;
    }

    // Attempts until one reads 0xFF first, or the attempts run out.
    Outcome expect_write(const std::vector<RequestSeen>& seen, std::vector<Attempt>& attempts) const {
        // Silence and a wrong first byte lead to the next attempt; an acknowledgement, a failed
        // send, a broken link or a cancel ends the call. Each pass adds exactly one attempt, which
        // keeps the list in step with the requests.
        for (std::size_t k = 0; k < attempts_; ++k) {
            // With three attempts and two silent requests seen, the list still grows to three, and
            // check() reports two requests where three were due.
            if (k >= seen.size()) {  // fewer requests than needed: the count tells
                attempts.push_back({AttemptOutcome::timed_out, 1});
                continue;
            }
            const Segment& segment = seen[k].segment;
            if (std::optional<Outcome> unsent = not_sent(segment, attempts)) {
                return *unsent;
            }
            if (!segment.bytes.empty()) {
                // Only the first byte decides, so FF 00 is a success. A segment with an appended
                // CRC and no bytes of its own is judged by the high byte of that CRC.
                const bool acknowledged = segment.bytes[0] == 0xFF;
                attempts.push_back(
                    {acknowledged ? AttemptOutcome::acknowledged : AttemptOutcome::wrong_acknowledgement, 1});
                if (acknowledged) {
                    return {true, {}, {}, 0};
                }
                continue;
            }
            // How the line behaves after its bytes matters only here, where there are none: a
            // first byte, once there, is served before the link can break.
            if (segment.after == AfterReply::link_breaks) {
                attempts.push_back({AttemptOutcome::port_error, 1});
                return failure(ErrorKind::port_failed, "Input/output error");
            }
            if (segment.after == AfterReply::cancel) {
                attempts.push_back({AttemptOutcome::interrupted, 1});
                return failure(ErrorKind::interrupted, "cancelled");
            }
            attempts.push_back({AttemptOutcome::timed_out, 1});
        }
        // Wrong acknowledgements count as well: with two attempts, a wrong byte and then silence
        // still give "timeout after 2".
        return failure(ErrorKind::timed_out, "timeout after " + std::to_string(attempts_));
    }

    // One request; the reply is right only when whole and its CRC continues
    // the request's.
    Outcome expect_read(const Plan& plan, const Call& call, const std::vector<RequestSeen>& seen,
                        std::vector<Attempt>& attempts) {
        // Starts with the two CRC bytes: read_encoder needs 2 + 4 + 1 = 7 bytes, and
        // read_serial_timeout needs 3.
        std::size_t needed = 2;
        for (const std::uint8_t size : plan.reply_sizes) {
            needed += size;
        }
        // The one attempt added here makes check() report no requests where one was due; the
        // outcome returned is then not compared.
        if (seen.empty()) {
            attempts.push_back({AttemptOutcome::timed_out, needed});
            return failure(ErrorKind::timed_out, "Operation timed out");
        }
        const Segment& segment = seen[0].segment;
        if (std::optional<Outcome> unsent = not_sent(segment, attempts)) {
            return *unsent;
        }
        const Bytes& bytes = segment.bytes;
        // A reply that is long enough is judged by its bytes alone, since the host has no reason
        // to ask beyond them and meet the break or the cancel.
        if (bytes.size() < needed) {
            // Three bytes out of seven and then silence make a damaged reply, while no bytes at
            // all make a time-out, with the same message for both.
            const bool begun = !bytes.empty();
            if (segment.after == AfterReply::link_breaks) {
                attempts.push_back({AttemptOutcome::port_error, needed});
                return failure(ErrorKind::port_failed, "Input/output error");
            }
            if (segment.after == AfterReply::cancel) {
                attempts.push_back({AttemptOutcome::interrupted, needed});
                return failure(ErrorKind::interrupted, "cancelled");
            }
            attempts.push_back({begun ? AttemptOutcome::cut_short : AttemptOutcome::timed_out, needed});
            return failure(begun ? ErrorKind::damaged_reply : ErrorKind::timed_out, "Operation timed out");
        }
        // The CRC runs over the address and command sent, then the reply's data without its own
        // CRC. For read_encoder that is two bytes and then five, with the CRC in bytes 5 and 6;
        // bytes after those are ignored.
        Bytes covered = plan.request;
        covered.insert(covered.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(needed - 2));
        const auto crc = static_cast<std::uint16_t>((bytes[needed - 2] << 8U) | bytes[needed - 1]);
        if (crc != crc_of(covered)) {
            attempts.push_back({AttemptOutcome::crc_mismatch, needed});
            return failure(ErrorKind::damaged_reply, "crc mismatch during reading");
        }
        attempts.push_back({AttemptOutcome::value, needed});
        std::vector<std::uint32_t> words;
        // The position runs on from one value to the next, and each value is big-endian: 00 00 01
        // 2C gives 300.
        std::size_t at = 0;
        for (const std::uint8_t size : plan.reply_sizes) {
            std::uint32_t word = 0;
            for (std::size_t i = 0; i < size; ++i) {
                word = (word << 8U) | bytes[at++];
            }
            words.push_back(word);
        }
        // Reached only with a whole reply and a matching CRC. read_result() changes the stored
        // wraps, so calling it for a rejected reply would spoil later reads.
        return {true, {}, {}, read_result(call, plan.address, words)};
    }

    // A read's result from its reply's words, as each method defines it.
    std::int64_t read_result(const Call& call, std::uint8_t address, const std::vector<std::uint32_t>& words) {
        const std::string name = methods()[call.method].name;
        if (name == "read_encoder") {
            // The wraps the controller flags add up per address and channel.
            std::uint64_t& wraps = wraps_[{address, call.motor}];
            // Unsigned arithmetic lets the total go below zero and come back. A count of FFFFFFFF
            // is -1, so with flag 0x04 on the first read the result is 2^32 - 1 = 4294967295; a
            // later count of 5 without flags gives 2^32 + 5.
            if ((words[1] & 0x04U) != 0) {
                wraps += std::uint64_t{1} << 32U;
            }
            if ((words[1] & 0x01U) != 0) {
                wraps -= std::uint64_t{1} << 32U;
            }
            return static_cast<std::int64_t>(wraps + static_cast<std::uint64_t>(static_cast<std::int32_t>(words[0])));
        }
        if (name == "read_encoder_speed" || name == "read_raw_speed") {
            // The word is a size without sign, and the second value gives the sign: 300 with 1 is
            // -300, and with anything else 300.
            return words[1] == 1 ? -static_cast<std::int64_t>(words[0]) : static_cast<std::int64_t>(words[0]);
        }
        // Both channels come in one reply, M1 first. The encoder reads also have two values, so
        // their cases must be dealt with before this one.
        if (words.size() == 2) {
            return static_cast<std::int32_t>(words[call.motor == Motor::M1 ? 0 : 1]);
        }
        return words[0];
    }

    // The observer's records tell each attempt as the line saw it.
    std::optional<std::string> check_records(const std::vector<RequestSeen>& seen,
                                             const std::vector<Attempt>& attempts) const {
        // One record is due for each request, including one that failed to go out, and none for a
        // refused call.
        if (records_.size() != seen.size()) {
            return std::to_string(records_.size()) + " records for " + std::to_string(seen.size()) + " requests";
        }
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const ExchangeRecord& record = records_[i];
            const Segment& segment = seen[i].segment;
            // The line keeps the bytes of a request that failed to go out, but its record must
            // show nothing sent.
            const bool unsent = segment.after == AfterReply::send_fails || segment.after == AfterReply::cancel_on_send;
            const Bytes sent = unsent ? Bytes{} : seen[i].sent;
            // What was received is the part of the reply the host took, not all that the line had
            // ready: one byte for a write answered FF 00.
            const Bytes received(segment.bytes.begin(),
                                 segment.bytes.begin() + static_cast<std::ptrdiff_t>(seen[i].served));
            // Attempts are numbered from 1 in the records and from 0 here.
            if (record.attempt != i + 1 || record.outcome != attempts[i].outcome || record.sent != sent ||
                record.received != received) {
                return "record " + std::to_string(i + 1) + " says attempt " + std::to_string(record.attempt) + " " +
                       to_string(record.outcome) + " sent " + hex(record.sent) + " received " +
                       hex(record.received) + "; the line saw attempt " + std::to_string(i + 1) + " " +
                       to_string(attempts[i].outcome) + " sent " + hex(sent) + " received " + hex(received);
            }
        }
        return std::nullopt;
    }

    InputCursor input_;
    ReplyLine line_;
    unsigned attempts_ = 0;
    std::uint8_t default_address_ = 0;
    Controller* controller_ = nullptr;
    bool observed_ = false;
    std::vector<ExchangeRecord> records_;
    // The key holds the address used on the line, so a call that names the default address shares
    // its wraps with one that leaves it out.
    std::map<std::pair<std::uint8_t, Motor>, std::uint64_t> wraps_;
};

}  // namespace

// A new Session for each input starts with no wraps, records or unread bytes from the one before.
std::optional<std::string> run_reply_session(const std::uint8_t* data, std::size_t size) {
    return Session(data, size).run();
}

}  // namespace torquill::fuzzing
