/*
 * Keeps a token budget for each client in a map guarded by one mutex, refilling it lazily from the
 * time passed whenever the client is next touched rather than on a timer. refilled() is the only
 * place that creates or refills a bucket, waitFor() turns a bucket's shortfall into whole seconds,
 * and the public methods lock the mutex before calling either. addressGroup() separately reduces a
 * peer address to the key a per-address budget is counted under.
 */
#include "server/http/RateLimiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace fvserver {

RateLimiter::RateLimiter(double perWindow, std::chrono::seconds window)
    : capacity_(perWindow), perSecond_(perWindow / static_cast<double>(std::max<int64_t>(window.count(), 1))) {}

RateLimiter::Bucket& RateLimiter::refilled(const std::string& client, Clock::time_point now) {
  // A client seen for the first time starts with a full budget; an existing one is refilled only
  // when time has moved forward, so an earlier `now` never rewinds `updated`.
  auto [found, added] = buckets_.try_emplace(client, Bucket{capacity_, now});
  Bucket& bucket = found->second;
  if (!added && now > bucket.updated) {
    const double seconds = std::chrono::duration<double>(now - bucket.updated).count();
    bucket.left = std::min(capacity_, bucket.left + seconds * perSecond_);
    bucket.updated = now;
  }
  return bucket;
}

int RateLimiter::waitFor(const Bucket& bucket) const {
  if (bucket.left >= 1) return 0;
  // A shortfall is rounded up to whole seconds, at least 1; for example, left = -2 at 1/30 per
  // second gives ceil(3 * 30) = 90.
  return std::max(1, static_cast<int>(std::ceil((1 - bucket.left) / perSecond_)));
}

int RateLimiter::retryAfter(const std::string& client, Clock::time_point now) {
  // A budget of zero or less answers a fixed 60 without touching the table, which also avoids
  // dividing by a zero refill rate.
  if (capacity_ <= 0) return 60;
  platform::MutexLock lock(mutex_);
  return waitFor(refilled(client, now));
}

void RateLimiter::spend(const std::string& client, Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  refilled(client, now).left -= 1;
}

void RateLimiter::giveBack(const std::string& client) {
  platform::MutexLock lock(mutex_);
  // A client forgotten meanwhile had its budget full again: nothing to give.
  if (auto found = buckets_.find(client); found != buckets_.end()) {
    found->second.left = std::min(capacity_, found->second.left + 1);
  }
}

int RateLimiter::spendIfAllowed(const std::string& client, Clock::time_point now) {
  if (capacity_ <= 0) return 60;
  platform::MutexLock lock(mutex_);
  Bucket& bucket = refilled(client, now);
  if (int wait = waitFor(bucket); wait > 0) return wait;
  bucket.left -= 1;
  return 0;
}

void RateLimiter::forgetFull(Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refilled(it->first, now);
    // Refilling before the test lets an idle bucket reach full and be erased; a forgotten client
    // later gets a new full bucket, the same state it would have had.
    it = it->second.left >= capacity_ ? buckets_.erase(it) : std::next(it);
  }
}

std::string addressGroup(std::string_view address) {
  std::string text(address);
  // A scoped address ("fe80::1%eth0") counts without its zone.
  if (auto percent = text.find('%'); percent != std::string::npos) text.erase(percent);
  in6_addr v6{};
  // Text that is not IPv6, IPv4 dotted text included, comes back exactly as given, zone and all.
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(address);
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char v4[INET_ADDRSTRLEN];
    // The IPv4 address of a mapped address is its last four bytes.
    return ::inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4) ? std::string(v4) : std::string(address);
  }
  // Zeroing bytes 8 to 15 keeps only the /64 prefix, so 2001:db8:1:2:aaaa:bbbb:cccc:dddd prints as
  // "2001:db8:1:2::".
  std::memset(&v6.s6_addr[8], 0, 8);
  char network[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, &v6, network, sizeof network)) return std::string(address);
  return std::string(network) + "/64";
}

}  // namespace fvserver
