// The controller's side of the line as a fuzz input dictates it: each request
// the host sends draws the next reply segment from the input (its bytes and
// how the line behaves once they run out), appended to the input not yet
// read, as a real line keeps unread bytes until the host discards them.
//
// Segment layout: one header byte, then (header & 0x1F) bytes of reply.
// The header's top three bits say what happens when the host asks for a
// byte beyond them: 0 to 4 silence (a time-out), 5 the link breaks, 6 the
// call is cancelled while it waits; 7 the request itself fails to go out,
// and 3 the call is cancelled as the request goes out.
// With 4 the line also appends the CRC that makes the bytes a valid reply
// to the request, so that the fuzzer need not find CRCs by itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace torquill::fuzzing {

// What the input reads as, one byte at a time; 0 once it is used up.
class InputCursor {
public:
    InputCursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    [[nodiscard]] bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return empty() ? std::uint8_t{0} : data_[at_++]; }
    std::uint32_t word() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = (value << 8) | byte();
        }
        return value;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// CRC-16 as the controller computes it (polynomial 0x1021 from 0), the
// line's own: the library's is what is under test.
inline std::uint16_t crc_of(const std::vector<std::uint8_t>& bytes) {
    unsigned crc = 0;
    for (const std::uint8_t byte : bytes) {
        crc ^= unsigned{byte} << 8U;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000U) != 0 ? ((crc << 1U) ^ 0x1021U) & 0xFFFFU : (crc << 1U) & 0xFFFFU;
        }
    }
    return static_cast<std::uint16_t>(crc);
}

enum class AfterReply : std::uint8_t { silence, link_breaks, cancel, send_fails, cancel_on_send };

struct Segment {
    std::vector<std::uint8_t> bytes;
    AfterReply after = AfterReply::silence;
    bool crc_appended = false;
};

// One request as the line saw it and what the host took after it.
struct RequestSeen {
    std::vector<std::uint8_t> sent;
    Segment segment;
    std::size_t reach = 0;   // how far into the reply the host asked to read
    std::size_t served = 0;  // bytes it was given
};

class ReplyLine {
public:
    explicit ReplyLine(InputCursor& input) : input_(input) {}

    void discard() { pending_.clear(); }

    // A request goes out: false when the segment it draws says it does not
    // (after_reply() then tells why).
    bool take_request(const std::uint8_t* data, std::size_t size) {
        Segment segment = draw_segment();
        if (segment.crc_appended) {
            std::vector<std::uint8_t> covered(data, data + size);
            covered.insert(covered.end(), segment.bytes.begin(), segment.bytes.end());
            const std::uint16_t crc = crc_of(covered);
            segment.bytes.push_back(static_cast<std::uint8_t>(crc >> 8U));
            segment.bytes.push_back(static_cast<std::uint8_t>(crc));
        }
        const bool fails = segment.after == AfterReply::send_fails || segment.after == AfterReply::cancel_on_send;
        if (!fails) {
            pending_.insert(pending_.end(), segment.bytes.begin(), segment.bytes.end());
        }
        requests_.push_back({std::vector<std::uint8_t>(data, data + size), std::move(segment), 0, 0});
        return !fails;
    }

    // Up to `wanted` bytes of what has come and not been read; how many.
    std::size_t serve(std::uint8_t* data, std::size_t wanted) {
        std::size_t given = 0;
        while (given < wanted && !pending_.empty()) {
            data[given++] = pending_.front();
            pending_.pop_front();
        }
        if (!requests_.empty()) {
            RequestSeen& request = requests_.back();
            request.reach = std::max(request.reach, request.served + wanted);
            request.served += given;
        }
        return given;
    }

    // What happens to a read that finds nothing more to take.
    [[nodiscard]] AfterReply after_reply() const {
        return requests_.empty() ? AfterReply::silence : requests_.back().segment.after;
    }

    // The requests seen since the last call, handed over and forgotten.
    std::vector<RequestSeen> take_requests() {
        std::vector<RequestSeen> seen;
        seen.swap(requests_);
        return seen;
    }

private:
    Segment draw_segment() {
        Segment segment;
        if (input_.empty()) {
            return segment;  // the input used up: a silent controller
        }
        const std::uint8_t header = input_.byte();
        const unsigned mode = header >> 5U;
        segment.after = mode == 5 ? AfterReply::link_breaks
                        : mode == 6 ? AfterReply::cancel
                        : mode == 7 ? AfterReply::send_fails
                        : mode == 3 ? AfterReply::cancel_on_send
                                    : AfterReply::silence;
        segment.crc_appended = mode == 4;
        for (unsigned i = 0; i < (header & 0x1FU) && !input_.empty(); ++i) {
            segment.bytes.push_back(input_.byte());
        }
        return segment;
    }

    InputCursor& input_;
    std::deque<std::uint8_t> pending_;
    std::vector<RequestSeen> requests_;
};

}  // namespace torquill::fuzzing
