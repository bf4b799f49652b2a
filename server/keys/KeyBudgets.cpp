#include "server/keys/KeyBudgets.h"

#include <algorithm>
#include <utility>

#include "platform/core/Strings.h"

namespace fvserver {
namespace {

// The one client of the server-wide wrong-key budget.
const std::string kWholeServer = "server";

std::string addressClient(const std::string& address) { return "a:" + addressGroup(address); }
std::string deviceClient(const std::string& deviceId) { return deviceId.empty() ? std::string() : "d:" + deviceId; }

// A key has no control characters, so a newline cannot be part of one.
std::string foundEntry(const std::string& client, const std::string& key) { return client + '\n' + key; }

}  // namespace

struct KeyBudgets::State {
  explicit State(const ServerSettings& settings)
      : lookups(settings.lookupsPerMinute, std::chrono::seconds(60)),
        wrongKeys(settings.wrongKeysPerMinute, std::chrono::seconds(60)),
        addressLookups(settings.addressLookupsPerMinute, std::chrono::seconds(60)),
        addressWrongKeys(settings.addressWrongKeysPerMinute, std::chrono::seconds(60)),
        serverWrongKeys(settings.serverWrongKeysPerMinute, std::chrono::seconds(60)),
        standing(settings.goodStandingWrongKeysPerHour, std::chrono::seconds(3600)),
        registrations(settings.registrationsPerHour, std::chrono::seconds(3600)),
        logins(settings.loginsPerHour, std::chrono::seconds(3600)),
        keyCreations(settings.keyCreationsPerMinute, std::chrono::seconds(60)),
        addressKeyCreations(settings.addressKeyCreationsPerMinute, std::chrono::seconds(60)),
        nearbySearches(settings.nearbySearchesPerMinute, std::chrono::seconds(60)),
        addressNearbySearches(settings.addressNearbySearchesPerMinute, std::chrono::seconds(60)),
        mostFound(settings.maxFoundKeys) {}

  bool foundLately(const std::string& client, const std::string& key, Clock::time_point now) REQUIRES(mutex) {
    auto it = found.find(foundEntry(client, key));
    return it != found.end() && now - it->second < kFoundKept;
  }
  void remember(const std::string& client, const std::string& key, Clock::time_point now) REQUIRES(mutex) {
    // Only finds and keys made add entries, and both have budgets; the cap
    // keeps a flood of them from growing the table past what it is for.
    const std::string entry = foundEntry(client, key);
    if (found.size() >= mostFound && !found.contains(entry)) return;
    found[entry] = now;
  }

  // Held across each call's checks and spends.
  platform::Mutex mutex;
  RateLimiter lookups;
  RateLimiter wrongKeys;
  RateLimiter addressLookups;
  RateLimiter addressWrongKeys;
  RateLimiter serverWrongKeys;
  // A device's good standing: a few wrong keys an hour (a person mistypes).
  RateLimiter standing;
  RateLimiter registrations;
  RateLimiter logins;
  RateLimiter keyCreations;
  RateLimiter addressKeyCreations;
  RateLimiter nearbySearches;
  RateLimiter addressNearbySearches;
  // Keys each client ("d:" a device, "a:" an address for the pages) found
  // or made lately. Looking one up again tells the client nothing it does
  // not know, so it is answered while its address or the server is past its
  // wrong keys, whatever its standing: a receive under way goes on, and a
  // page's downloads follow the page.
  static constexpr auto kFoundKept = std::chrono::hours(1);
  const size_t mostFound;
  std::map<std::string, Clock::time_point> found GUARDED_BY(mutex);
};

// --- Hold ---------------------------------------------------------------------

KeyBudgets::Hold::~Hold() { giveBack(); }

KeyBudgets::Hold::Hold(Hold&& other) noexcept
    : state_(std::move(other.state_)), refusedFor_(other.refusedFor_), group_(std::move(other.group_)),
      device_(std::move(other.device_)), taken_(std::exchange(other.taken_, 0)) {}

KeyBudgets::Hold& KeyBudgets::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    giveBack();
    state_ = std::move(other.state_);
    refusedFor_ = other.refusedFor_;
    group_ = std::move(other.group_);
    device_ = std::move(other.device_);
    taken_ = std::exchange(other.taken_, 0);
  }
  return *this;
}

void KeyBudgets::Hold::wrong() { taken_ = 0; }

void KeyBudgets::Hold::found(const std::string& key, Clock::time_point now) {
  if (!state_ || refusedFor_ > 0) return;
  giveBack();
  platform::MutexLock lock(state_->mutex);
  state_->remember(device_.empty() ? group_ : device_, key, now);
}

void KeyBudgets::Hold::giveBack() {
  if (!state_ || taken_ == 0) return;
  State& state = *state_;
  platform::MutexLock lock(state.mutex);
  if (taken_ & deviceWrongKey) state.wrongKeys.giveBack(device_);
  if (taken_ & addressWrongKey) state.addressWrongKeys.giveBack(group_);
  if (taken_ & serverWrongKey) state.serverWrongKeys.giveBack(kWholeServer);
  if (taken_ & standing) state.standing.giveBack(device_);
  if (taken_ & registration) state.registrations.giveBack(group_);
  taken_ = 0;
}

// --- KeyBudgets ---------------------------------------------------------------

KeyBudgets::KeyBudgets(const ServerSettings& settings) : state_(std::make_shared<State>(settings)) {}
KeyBudgets::~KeyBudgets() = default;

// A device's budgets are tight and its own: a guesser spends them in
// seconds, while the people who share its address (a NAT, an IPv6 /64) go
// on. An address's budgets are loose, and the server's looser still. Past
// its address's or the server's wrong keys, a look-up is answered only for
// a client that can pay for one more wrong key with its address's
// registrations (the cost of a fresh device, so fresh devices cannot buy a
// guesser more): a device in good standing (few wrong keys in the last
// hour), or a page from an address that has wrong keys of its own left
// (pages have no device to tell people apart, so an address that spent its
// own is refused them).
KeyBudgets::Hold KeyBudgets::lookUp(const std::string& address, const std::string& deviceId, const std::string& key,
                                    Spend spend, Clock::time_point now) {
  Hold hold;
  hold.state_ = state_;
  hold.group_ = addressClient(address);
  hold.device_ = deviceClient(deviceId);
  const std::string& group = hold.group_;
  const std::string& device = hold.device_;
  State& state = *state_;
  platform::MutexLock lock(state.mutex);
  int wait = state.addressLookups.retryAfter(group, now);
  if (!device.empty()) {
    wait = std::max({wait, state.lookups.retryAfter(device, now), state.wrongKeys.retryAfter(device, now)});
  }
  if (wait > 0) {
    hold.refusedFor_ = wait;
    return hold;
  }
  const int addressPressure = state.addressWrongKeys.retryAfter(group, now);
  const int pressure = std::max(addressPressure, state.serverWrongKeys.retryAfter(kWholeServer, now));
  const bool standing = !device.empty() && state.standing.retryAfter(device, now) == 0;
  unsigned taking = 0;
  if (pressure == 0) {
    taking = Hold::addressWrongKey | Hold::serverWrongKey;
  } else if (!state.foundLately(device.empty() ? group : device, platform::trim(key), now)) {
    const bool canPay = state.registrations.retryAfter(group, now) == 0 &&
                        (device.empty() ? addressPressure == 0 : standing);
    if (!canPay) {
      hold.refusedFor_ = pressure;
      return hold;
    }
    taking = Hold::registration | (device.empty() ? Hold::addressWrongKey : 0u);
  }
  if (!device.empty()) taking |= Hold::deviceWrongKey | (standing ? Hold::standing : 0u);

  if (taking & Hold::deviceWrongKey) state.wrongKeys.spend(device, now);
  if (taking & Hold::addressWrongKey) state.addressWrongKeys.spend(group, now);
  if (taking & Hold::serverWrongKey) state.serverWrongKeys.spend(kWholeServer, now);
  if (taking & Hold::standing) state.standing.spend(device, now);
  if (taking & Hold::registration) state.registrations.spend(group, now);
  hold.taken_ = taking;
  if (spend == Spend::lookup) {
    state.addressLookups.spend(group, now);
    if (!device.empty()) state.lookups.spend(device, now);
  }
  return hold;
}

void KeyBudgets::found(const std::string& deviceId, const std::string& key, Clock::time_point now) {
  if (deviceId.empty()) return;
  platform::MutexLock lock(state_->mutex);
  state_->remember(deviceClient(deviceId), key, now);
}

int KeyBudgets::createKey(const std::string& address, const std::string& deviceId, Clock::time_point now) {
  const std::string group = addressClient(address);
  const std::string device = deviceClient(deviceId);
  State& state = *state_;
  platform::MutexLock lock(state.mutex);
  if (int wait = std::max(state.keyCreations.retryAfter(device, now), state.addressKeyCreations.retryAfter(group, now));
      wait > 0) {
    return wait;
  }
  state.keyCreations.spend(device, now);
  state.addressKeyCreations.spend(group, now);
  return 0;
}

int KeyBudgets::registerDevice(const std::string& address, Clock::time_point now) {
  platform::MutexLock lock(state_->mutex);
  return state_->registrations.spendIfAllowed(addressClient(address), now);
}

int KeyBudgets::logIn(const std::string& deviceId, Clock::time_point now) {
  platform::MutexLock lock(state_->mutex);
  return state_->logins.spendIfAllowed(deviceClient(deviceId), now);
}

int KeyBudgets::searchNearby(const std::string& address, const std::string& deviceId, Clock::time_point now) {
  const std::string group = addressClient(address);
  const std::string device = deviceClient(deviceId);
  State& state = *state_;
  platform::MutexLock lock(state.mutex);
  if (int wait = std::max(state.nearbySearches.retryAfter(device, now),
                          state.addressNearbySearches.retryAfter(group, now));
      wait > 0) {
    return wait;
  }
  state.nearbySearches.spend(device, now);
  state.addressNearbySearches.spend(group, now);
  return 0;
}

void KeyBudgets::forgetOld(Clock::time_point now) {
  State& state = *state_;
  // A full budget forgotten is a fresh one: no call's decision changes, so
  // the calls are not held up meanwhile.
  for (RateLimiter* budget : {&state.lookups, &state.wrongKeys, &state.addressLookups, &state.addressWrongKeys,
                              &state.serverWrongKeys, &state.standing, &state.registrations, &state.logins,
                              &state.keyCreations, &state.addressKeyCreations, &state.nearbySearches,
                              &state.addressNearbySearches}) {
    budget->forgetFull(now);
  }
  platform::MutexLock lock(state.mutex);
  std::erase_if(state.found, [&](const auto& item) { return now - item.second >= State::kFoundKept; });
}

}  // namespace fvserver
