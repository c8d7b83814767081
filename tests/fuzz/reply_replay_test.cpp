// Every input the fuzzer has kept (its corpus, and each input that once
// found a fault) run again as a plain test, with any compiler.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "reply_session.h"

namespace {

std::vector<std::filesystem::path> kept_inputs() {
    std::vector<std::filesystem::path> inputs;
    for (const char* folder : {"corpus", "regressions"}) {
        const std::filesystem::path path = std::filesystem::path(TORQUILL_FUZZ_INPUTS) / folder;
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                inputs.push_back(entry.path());
            }
        }
    }
    return inputs;
}

TEST(KeptFuzzInputs, EveryOutcomeIsTheOneTheLineAllows) {
    const std::vector<std::filesystem::path> inputs = kept_inputs();
    ASSERT_GE(inputs.size(), 20U) << "the kept inputs are missing from " << TORQUILL_FUZZ_INPUTS;
    for (const auto& path : inputs) {
        std::ifstream file(path, std::ios::binary);
        const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const auto wrong = torquill::fuzzing::run_reply_session(input.data(), input.size());
        EXPECT_FALSE(wrong) << path.filename() << ": " << *wrong;
    }
}

}  // namespace
