#pragma once
// replayFuzzCorpus() runs a fuzz target's body over every file a fuzzer
// kept in a corpus directory, so that the ordinary tests go on checking each
// input that once found something. Header-only, for any folder's tests.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fvtest {

using FuzzTarget = int (*)(const std::uint8_t* data, std::size_t size);

// Each regular file's bytes through `target`, which must answer 0; the
// number of files replayed.
inline std::size_t replayFuzzCorpus(const std::filesystem::path& directory, FuzzTarget target) {
  std::size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream file(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(target(input.data(), input.size()), 0);
    ++replayed;
  }
  return replayed;
}

}  // namespace fvtest
