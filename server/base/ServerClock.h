#pragma once
// ServerClock is the server's time as its layers read it: the wall time it
// stores (whole seconds since 1970: key expiry, presence, token lifetimes)
// and the monotonic time of its deadlines, both from the server's env
// (ServerEnv: the system's unless a test gives another), never from the
// process-wide Clock::current(). A program that runs the server in-process
// and installs a manual clock for itself (a client test) does not move the
// server's time.
//
// Tests of lifetimes move the wall time forward across a restart with the
// setting "test_clock_offset_seconds" (0 in production, where nothing sets
// it): an offset over the env's wall time.

#include <cstdint>
#include <memory>
#include <utility>

#include "server/work/ServerEnv.h"

namespace fvserver {

class ServerClock {
 public:
  // Null: the system's env.
  explicit ServerClock(std::shared_ptr<ServerEnv> env = nullptr, int64_t offsetSeconds = 0)
      : env_(env ? std::move(env) : ServerEnv::system()), offsetSeconds_(offsetSeconds) {}

  int64_t unixNow() const { return static_cast<int64_t>(env_->wallNow().secondsSince1970) + offsetSeconds_; }
  ServerEnv::TimePoint monotonicNow() const { return env_->monotonicNow(); }
  ServerEnv& env() const { return *env_; }
  const std::shared_ptr<ServerEnv>& sharedEnv() const { return env_; }

 private:
  std::shared_ptr<ServerEnv> env_;
  int64_t offsetSeconds_;
};

}  // namespace fvserver
