#pragma once
// RateLimiter is a budget per client (an address or a device): `perWindow`
// uses that refill evenly over `window`, spent one at a time. A client whose
// budget is empty is told how long until the next use is allowed, which the
// server answers as 429 with "Retry-After". Any thread may call it: one
// mutex inside guards the table.
//
// Easy to get wrong: a use must be checked and taken in one step, or
// requests answered at once could all pass the check of the last use. One
// budget does so by itself (spendIfAllowed); a check of several budgets and
// their spending are made one step by their caller (KeyBudgets, under a
// lock of its own, with retryAfter and then spend). What a request may
// spend only once its outcome is known (a wrong key) is taken before it
// starts and given back when it turns out not to be spent (giveBack): never
// spent after the fact, when others may have taken the last use meanwhile.
// And a client is what addressGroup() makes of an address, never the
// address as it came: one IPv6 subscriber holds a whole /64.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "platform/core/Mutex.h"

namespace fvserver {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(double perWindow, std::chrono::seconds window);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Seconds until one use is allowed; 0 when one is allowed now.
  int retryAfter(const std::string& client, Clock::time_point now) EXCLUDES(mutex_);
  // One use spent, after its caller checked it was allowed. What goes below
  // zero is owed, never forgiven: the client waits until it is paid back.
  void spend(const std::string& client, Clock::time_point now) EXCLUDES(mutex_);
  // One use taken before and not spent after all, back (never past the
  // budget's size).
  void giveBack(const std::string& client) EXCLUDES(mutex_);
  // retryAfter(), and when it is 0 one use spent, in one step (two callers
  // cannot both take the last use).
  int spendIfAllowed(const std::string& client, Clock::time_point now) EXCLUDES(mutex_);
  // Forgets the clients whose budget is full again, so the table stays small.
  void forgetFull(Clock::time_point now) EXCLUDES(mutex_);

 private:
  struct Bucket {
    double left = 0;
    Clock::time_point updated;
  };
  Bucket& refilled(const std::string& client, Clock::time_point now) REQUIRES(mutex_);
  int waitFor(const Bucket& bucket) const;

  const double capacity_;
  const double perSecond_;
  platform::Mutex mutex_;
  std::map<std::string, Bucket, std::less<>> buckets_ GUARDED_BY(mutex_);
};

// The client a budget per address counts: an IPv4 address as it is (an
// IPv4-mapped IPv6 address as its IPv4 address), an IPv6 address as its /64
// network ("2001:db8:1:2::/64"), since a subscriber is given a whole /64 and
// picks any address of it; any other text as it is.
std::string addressGroup(std::string_view address);

}  // namespace fvserver
