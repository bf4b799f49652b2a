#pragma once
// The local key server (ferro-keyserver, FERRO_KEYSERVER_EXECUTABLE) as a
// child process for benchmarks that move files through it, and the sample
// files they move. The server is killed when the object goes; its files
// live under the data directory it was given, which the benchmark removes.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/ChildProcess.h"

namespace bench {

class LocalKeyServer {
 public:
  // Starts the server on a free loopback port; throws when it does not
  // come up within half a minute.
  explicit LocalKeyServer(const std::filesystem::path& dataDirectory)
      : process_(std::make_unique<fvtest::ChildProcess>(
            FERRO_KEYSERVER_EXECUTABLE, std::vector<std::string>{"--data", dataDirectory.string()})) {
    const std::string line = process_->readLine(std::chrono::seconds(30));
    const std::string prefix = "ferro-keyserver listening on ";
    if (!line.starts_with(prefix)) throw std::runtime_error("the key server did not start");
    api_ = line.substr(prefix.size());
  }

  // The API base, "http://127.0.0.1:<port>/api/v1/".
  const std::string& api() const { return api_; }

 private:
  std::unique_ptr<fvtest::ChildProcess> process_;
  std::string api_;
};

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
