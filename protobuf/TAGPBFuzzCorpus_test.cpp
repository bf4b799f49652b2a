// Replays the kept fuzz inputs through the fuzz target's own body, so that
// every input that once found something keeps being checked by the tests.

#include <gtest/gtest.h>

#include "protobuf/TAGPBCodedInputStream_fuzz.cpp"
#include "testing/FuzzCorpus.h"

namespace {

TEST(TAGPBFuzzCorpus, EveryKeptInputIsHandledSoundly) {
  EXPECT_GT(fvtest::replayFuzzCorpus(FERRO_PROTOBUF_FUZZ_CORPUS, &LLVMFuzzerTestOneInput), 0u);
}

}  // namespace
