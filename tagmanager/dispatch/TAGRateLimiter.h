#pragma once
// TAGRateLimiter is a token bucket: it holds up to maxTokens tokens, gains
// one every secondsPerToken seconds of the platform's monotonic clock, and
// each tokenAvailable() that finds a whole token takes it. The bucket is
// full at first, so a burst of maxTokens passes at once. Safe from any
// thread: each step runs under the limiter's lock.

#include <memory>
#include <optional>

#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"

namespace fv {

class TAGRateLimiter {
 public:
  static std::shared_ptr<TAGRateLimiter> rateLimiterWithMaxTokens(double maxTokens, double secondsPerToken);
  TAGRateLimiter(const TAGRateLimiter&) = delete;
  TAGRateLimiter& operator=(const TAGRateLimiter&) = delete;

  // Takes a token when there is a whole one. Never one when secondsPerToken
  // is 0 or less.
  bool tokenAvailable() EXCLUDES(mutex_);

  double secondsPerToken() const EXCLUDES(mutex_);
  double maxTokens() const EXCLUDES(mutex_);
  double tokens() const EXCLUDES(mutex_);
  // When the bucket was last asked; none before the first request.
  std::optional<platform::MonoTime> lastTrackTime() const EXCLUDES(mutex_);

 private:
  TAGRateLimiter(double maxTokens, double secondsPerToken) : secondsPerToken_(secondsPerToken), maxTokens_(maxTokens) {}

  mutable platform::Mutex mutex_;
  double secondsPerToken_ GUARDED_BY(mutex_);
  double maxTokens_ GUARDED_BY(mutex_);
  double tokens_ GUARDED_BY(mutex_) = 0;
  std::optional<platform::MonoTime> lastTrackTime_ GUARDED_BY(mutex_);
};

}  // namespace fv
