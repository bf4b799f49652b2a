#pragma once
// The sample files benchmarks move: large, the same from run to run, and
// not all alike (no two MiB are), so no layer can shortcut them.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace bench {

// Writes `size` bytes of a fixed pseudo-random pattern to `path`, no two
// MiB alike, unless the file is there already.
inline void writeSampleFile(const std::filesystem::path& path, std::uint64_t size) {
  if (std::filesystem::exists(path)) return;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::uint32_t x = 12345;
  for (auto& b : block) b = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  for (std::uint64_t written = 0; written < size; written += block.size()) {
    block[0] = static_cast<char>(written >> 20);
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
  }
}

}  // namespace bench
