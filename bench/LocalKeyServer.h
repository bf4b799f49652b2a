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

#include "bench/SampleFile.h"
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

}  // namespace bench
