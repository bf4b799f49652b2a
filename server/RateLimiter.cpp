/*
 * Keeps one refilling budget per client in a map under one mutex; retryAfter and spend each refill
 * the client's bucket for the time passed before reading or spending it, and forgetFull drops
 * buckets that have refilled to full.
 */
#include "server/RateLimiter.h"

#include <algorithm>
#include <cmath>

namespace fvserver {

RateLimiter::RateLimiter(double perWindow, std::chrono::seconds window)
    : capacity_(perWindow), perSecond_(perWindow / static_cast<double>(std::max<int64_t>(window.count(), 1))) {}

RateLimiter::Bucket& RateLimiter::refilled(const std::string& client, Clock::time_point now) {
  // A client not seen yet starts with a full budget.
  auto [found, added] = buckets_.try_emplace(client, Bucket{capacity_, now});
  Bucket& bucket = found->second;
  // A `now` at or before the last update refills nothing and keeps the later time.
  if (!added && now > bucket.updated) {
    const double seconds = std::chrono::duration<double>(now - bucket.updated).count();
    bucket.left = std::min(capacity_, bucket.left + seconds * perSecond_);
    bucket.updated = now;
  }
  return bucket;
}

int RateLimiter::retryAfter(const std::string& client, Clock::time_point now) {
  if (capacity_ <= 0) return 60;
  platform::MutexLock lock(mutex_);
  Bucket& bucket = refilled(client, now);
  if (bucket.left >= 1) return 0;
  // With 0.25 left at one per second, ceil(0.75) gives 1; the result is never below 1.
  return std::max(1, static_cast<int>(std::ceil((1 - bucket.left) / perSecond_)));
}

void RateLimiter::spend(const std::string& client, Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  Bucket& bucket = refilled(client, now);
  // Floored at zero, so spending from an empty budget never makes it negative.
  bucket.left = std::max(0.0, bucket.left - 1);
}

void RateLimiter::forgetFull(Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refilled(it->first, now);
    // erase returns the next entry, so the loop stays valid while removing.
    it = it->second.left >= capacity_ ? buckets_.erase(it) : std::next(it);
  }
}

}  // namespace fvserver
