/*
 * Implements the token bucket: tokenAvailable refills lazily from the monotonic time since the
 * previous call, and the accessors read single fields under the same mutex.
 */
#include "tagmanager/dispatch/TAGRateLimiter.h"

#include <algorithm>

#include "platform/core/Mutex.h"

namespace fv {

std::shared_ptr<TAGRateLimiter> TAGRateLimiter::rateLimiterWithMaxTokens(double maxTokens, double secondsPerToken) {
  return std::shared_ptr<TAGRateLimiter>(new TAGRateLimiter(maxTokens, secondsPerToken));
}

bool TAGRateLimiter::tokenAvailable() {
  platform::MutexLock lock(mutex_);
  if (secondsPerToken_ <= 0) return false;
  const platform::MonoTime now = platform::Clock::current()->monotonicNow();
  // A full bucket gains nothing. Example: 3 max, 2 s per token, 0 tokens, 1 s later: 0 + 1/2 =
  // 0.5, refused; 1 s after that: 1.0, granted.
  if (tokens_ < maxTokens_) {
    // Nothing asked before: as if the bucket had been filling for ever.
    tokens_ = lastTrackTime_ ? std::min(maxTokens_, tokens_ + (now - *lastTrackTime_).count() / secondsPerToken_)
                             : maxTokens_;
  }
  // Stamped even on a refusal; the fraction stays in tokens_, so no elapsed time is lost.
  lastTrackTime_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

double TAGRateLimiter::secondsPerToken() const {
  platform::MutexLock lock(mutex_);
  return secondsPerToken_;
}

double TAGRateLimiter::maxTokens() const {
  platform::MutexLock lock(mutex_);
  return maxTokens_;
}

double TAGRateLimiter::tokens() const {
  platform::MutexLock lock(mutex_);
  return tokens_;
}

std::optional<platform::MonoTime> TAGRateLimiter::lastTrackTime() const {
  platform::MutexLock lock(mutex_);
  return lastTrackTime_;
}

}  // namespace fv
