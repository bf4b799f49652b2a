// Replays the inputs the JSON fuzzer found worth keeping.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "http/TXJsonRoundTripCheck.h"

namespace fv {
namespace {

// Each regular file in the directory named by FERRO_HTTP_FUZZ_CORPUS is read whole in binary and
// must pass checkJsonRoundTrip, which answers an empty string when every property holds.
TEST(TXJsonCorpusTest, EveryKeptInputReadsOrFailsCleanly) {
  std::size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FERRO_HTTP_FUZZ_CORPUS)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file name is streamed so that a failure shows which input broke.
    EXPECT_EQ(checkJsonRoundTrip(input), "") << entry.path().filename();
    ++replayed;
  }
  // Keeps an empty or missing corpus from passing without checking anything.
  EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace fv
