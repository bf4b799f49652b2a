#pragma once
// RateLimiter is a budget per client (an address or a device): `perWindow`
// uses that refill evenly over `window`, spent one at a time. A client whose
// budget is empty is told how long until the next use is allowed, which the
// server answers as 429 with "Retry-After".
//
// Easy to get wrong: checking and spending are separate on purpose: a key
// look-up checks the wrong-key budget first (so no answer beyond it tells
// whether a key exists) and spends from it only when the key was wrong.
// Thread-safe: requests are answered on several worker threads.

#include <chrono>
#include <map>
#include <string>

#include "platform/core/Mutex.h"

namespace fvserver {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(double perWindow, std::chrono::seconds window);

  // Seconds until one use is allowed; 0 when one is allowed now.
  int retryAfter(const std::string& client, Clock::time_point now);
  void spend(const std::string& client, Clock::time_point now);
  // Forgets the clients whose budget is full again, so the table stays small.
  void forgetFull(Clock::time_point now);

 private:
  struct Bucket {
    double left = 0;
    Clock::time_point updated;
  };
  Bucket& refilled(const std::string& client, Clock::time_point now) REQUIRES(mutex_);

  const double capacity_;
  const double perSecond_;
  platform::Mutex mutex_;
  std::map<std::string, Bucket> buckets_ GUARDED_BY(mutex_);
};

}  // namespace fvserver
