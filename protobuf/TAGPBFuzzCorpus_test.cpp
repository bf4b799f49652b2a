// Replays the kept fuzz inputs through the fuzz target's own body, so that
// every input that once found something keeps being checked by the tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "protobuf/TAGPBCodedInputStream_fuzz.cpp"

namespace {

TEST(TAGPBFuzzCorpus, EveryKeptInputIsHandledSoundly) {
  std::size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FERRO_PROTOBUF_FUZZ_CORPUS)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream file(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0);
    ++replayed;
  }
  EXPECT_GT(replayed, 0u);
}

}  // namespace
