#pragma once
// Test support for the tag manager's tests (not part of the library).

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Log.h"
#include "platform/runtime/RunLoop.h"

namespace fvtest {

// The tag manager's error lines, as its default logger writes them to the
// platform log while this lives, without their "LumoTagManager error: "
// prefix. Lines may come from any thread; each one also wakes the main run
// loop, so that a test pumping it with runUntil() sees the line at once.
class TagErrorLog {
 public:
  TagErrorLog() {
    previous_ = platform::setLogSink([this](std::string_view line) {
      {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
      }
      platform::RunLoop::main()->post([] {});
    });
  }
  ~TagErrorLog() { platform::setLogSink(std::move(previous_)); }
  TagErrorLog(const TagErrorLog&) = delete;
  TagErrorLog& operator=(const TagErrorLog&) = delete;

  std::vector<std::string> errors() const {
    constexpr std::string_view kPrefix = "LumoTagManager error: ";
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_)
      if (line.starts_with(kPrefix)) out.push_back(line.substr(kPrefix.size()));
    return out;
  }
  std::vector<std::string> sortedErrors() const {
    auto out = errors();
    std::sort(out.begin(), out.end());
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  platform::LogSink previous_;
};

}  // namespace fvtest
