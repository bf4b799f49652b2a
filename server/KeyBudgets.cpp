#include "server/KeyBudgets.h"

#include <algorithm>

#include "platform/core/Strings.h"

namespace fvserver {
namespace {

// The one client of the server-wide wrong-key budget.
constexpr std::string_view kWholeServer = "server";

std::string addressClient(const std::string& address) { return "a:" + addressGroup(address); }
std::string deviceClient(const std::string& deviceId) { return deviceId.empty() ? std::string() : "d:" + deviceId; }

// A key has no control characters, so a newline cannot be part of one.
std::string foundEntry(const std::string& deviceId, const std::string& key) { return deviceId + '\n' + key; }

}  // namespace

void KeyBudgets::FoundKeys::remember(const std::string& deviceId, const std::string& key, Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  // Only finds and keys made add entries, and both have budgets; the cap
  // keeps a flood of them from growing the table past what it is for.
  const std::string entry = foundEntry(deviceId, key);
  if (found_.size() >= most_ && !found_.contains(entry)) return;
  found_[entry] = now;
}

bool KeyBudgets::FoundKeys::found(const std::string& deviceId, const std::string& key, Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  auto it = found_.find(foundEntry(deviceId, key));
  return it != found_.end() && now - it->second < kKept;
}

void KeyBudgets::FoundKeys::forgetOld(Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  std::erase_if(found_, [&](const auto& item) { return now - item.second >= kKept; });
}

KeyBudgets::KeyBudgets(const ServerSettings& settings)
    : lookups_(settings.lookupsPerMinute, std::chrono::seconds(60)),
      wrongKeys_(settings.wrongKeysPerMinute, std::chrono::seconds(60)),
      addressLookups_(settings.addressLookupsPerMinute, std::chrono::seconds(60)),
      addressWrongKeys_(settings.addressWrongKeysPerMinute, std::chrono::seconds(60)),
      serverWrongKeys_(settings.serverWrongKeysPerMinute, std::chrono::seconds(60)),
      standing_(1, std::chrono::seconds(3600)),
      registrations_(settings.registrationsPerHour, std::chrono::seconds(3600)),
      logins_(settings.loginsPerHour, std::chrono::seconds(3600)),
      keyCreations_(settings.keyCreationsPerMinute, std::chrono::seconds(60)),
      addressKeyCreations_(settings.addressKeyCreationsPerMinute, std::chrono::seconds(60)),
      nearbySearches_(settings.nearbySearchesPerMinute, std::chrono::seconds(60)),
      addressNearbySearches_(settings.addressNearbySearchesPerMinute, std::chrono::seconds(60)),
      foundKeys_(settings.maxFoundKeys) {}

int KeyBudgets::wrongKeyPressure(const std::string& group, Clock::time_point now) {
  return std::max(addressWrongKeys_.retryAfter(group, now), serverWrongKeys_.retryAfter(std::string(kWholeServer), now));
}

// A device's budgets are tight and its own: a guesser spends them in
// seconds, while the people who share its address (a NAT, an IPv6 /64) go
// on. An address's budgets are loose, and when its wrong keys (or the
// whole server's) are spent, only devices in good standing are answered:
// those with no wrong key in the last hour, while their address has
// registrations left. Each wrong key made then also spends one of those
// registrations, so fresh devices (which cost a registration each) cannot
// buy a guesser more than the registration budget allows.
int KeyBudgets::lookUp(const std::string& address, const std::string& deviceId, const std::string& key, Spend spend,
                       Clock::time_point now) {
  const std::string group = addressClient(address);
  const std::string device = deviceClient(deviceId);
  platform::MutexLock lock(mutex_);
  int wait = addressLookups_.retryAfter(group, now);
  if (!device.empty()) wait = std::max({wait, lookups_.retryAfter(device, now), wrongKeys_.retryAfter(device, now)});
  if (wait > 0) return wait;
  if (const int pressure = wrongKeyPressure(group, now); pressure > 0) {
    const bool goodStanding = !device.empty() && standing_.retryAfter(device, now) == 0 &&
                              registrations_.retryAfter(group, now) == 0;
    if (!goodStanding && !(!device.empty() && foundKeys_.found(deviceId, platform::trim(key), now))) {
      return pressure;
    }
  }
  if (spend == Spend::nothing) return 0;
  addressLookups_.spend(group, now);
  if (!device.empty()) lookups_.spend(device, now);
  return 0;
}

void KeyBudgets::wrongKey(const std::string& address, const std::string& deviceId, Clock::time_point now) {
  const std::string group = addressClient(address);
  platform::MutexLock lock(mutex_);
  if (wrongKeyPressure(group, now) > 0) registrations_.spend(group, now);
  addressWrongKeys_.spend(group, now);
  serverWrongKeys_.spend(std::string(kWholeServer), now);
  if (!deviceId.empty()) {
    wrongKeys_.spend(deviceClient(deviceId), now);
    standing_.spend(deviceClient(deviceId), now);
  }
}

void KeyBudgets::found(const std::string& deviceId, const std::string& key, Clock::time_point now) {
  if (!deviceId.empty()) foundKeys_.remember(deviceId, key, now);
}

int KeyBudgets::createKey(const std::string& address, const std::string& deviceId, Clock::time_point now) {
  const std::string group = addressClient(address);
  const std::string device = deviceClient(deviceId);
  platform::MutexLock lock(mutex_);
  if (int wait = std::max(keyCreations_.retryAfter(device, now), addressKeyCreations_.retryAfter(group, now));
      wait > 0) {
    return wait;
  }
  keyCreations_.spend(device, now);
  addressKeyCreations_.spend(group, now);
  return 0;
}

int KeyBudgets::registerDevice(const std::string& address, Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  return registrations_.spendIfAllowed(addressClient(address), now);
}

int KeyBudgets::logIn(const std::string& deviceId, Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  return logins_.spendIfAllowed(deviceClient(deviceId), now);
}

int KeyBudgets::searchNearby(const std::string& address, const std::string& deviceId, Clock::time_point now) {
  const std::string group = addressClient(address);
  const std::string device = deviceClient(deviceId);
  platform::MutexLock lock(mutex_);
  if (int wait = std::max(nearbySearches_.retryAfter(device, now), addressNearbySearches_.retryAfter(group, now));
      wait > 0) {
    return wait;
  }
  nearbySearches_.spend(device, now);
  addressNearbySearches_.spend(group, now);
  return 0;
}

void KeyBudgets::forgetOld(Clock::time_point now) {
  // A full budget forgotten is a fresh one: no call's decision changes, so
  // the calls are not held up meanwhile.
  for (RateLimiter* budget : {&lookups_, &wrongKeys_, &addressLookups_, &addressWrongKeys_, &serverWrongKeys_,
                              &standing_, &registrations_, &logins_, &keyCreations_, &addressKeyCreations_,
                              &nearbySearches_, &addressNearbySearches_}) {
    budget->forgetFull(now);
  }
  foundKeys_.forgetOld(now);
}

}  // namespace fvserver
