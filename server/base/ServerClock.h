#pragma once
// ServerClock is the server's own wall time as it stores it: whole seconds
// since 1970 (key expiry, presence, token lifetimes), read from a clock the
// server is given at construction (the real one unless a test gives another),
// never from the process-wide Clock::current(). A program that runs the
// server in-process and installs a manual clock for itself (a client test)
// does not move the server's time.
//
// Tests of lifetimes move it forward across a restart with the setting
// "test_clock_offset_seconds" (0 in production, where nothing sets it): an
// offset over the clock given.

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/core/Clock.h"

namespace fvserver {

class ServerClock {
 public:
  // Null: the real clock.
  explicit ServerClock(std::shared_ptr<platform::Clock> clock = nullptr, int64_t offsetSeconds = 0)
      : clock_(clock ? std::move(clock) : platform::Clock::system()), offsetSeconds_(offsetSeconds) {}

  int64_t unixNow() const {
    return static_cast<int64_t>(clock_->now().secondsSince1970) + offsetSeconds_;
  }
  const std::shared_ptr<platform::Clock>& clock() const { return clock_; }

 private:
  std::shared_ptr<platform::Clock> clock_;
  int64_t offsetSeconds_;
};

}  // namespace fvserver
