// libFuzzer's entry: the input is what the controller sends back to a run of
// calls it also chooses (reply_session.h). A wrong outcome aborts, so that
// the fuzzer keeps the input as a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "reply_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto wrong = torquill::fuzzing::run_reply_session(data, size)) {
        std::fprintf(stderr, "wrong outcome: %s\n", wrong->c_str());
        std::abort();
    }
    return 0;
}
