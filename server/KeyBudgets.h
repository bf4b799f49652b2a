#pragma once
// KeyBudgets are the server's budgets of work per client, as the API and the
// pages spend them: look-ups and wrong keys of a device, of its address and
// of the whole server, a device's good standing, registrations and key
// creations of an address, logins of a device, nearby searches, and the keys
// each device found lately (which it may look up again while its address is
// past its wrong keys). Each call answers the seconds until the work is
// allowed: 0 when it is, and then its use is spent.
//
// Easy to get wrong: a call checks several budgets and spends from them; the
// store workers call at once, so each call checks and spends in one step
// under one lock, or several requests could all pass the check of the last
// use. Clients are "d:<device id>" and "a:<addressGroup()>": one IPv6
// subscriber holds a whole /64. Any thread.

#include <chrono>
#include <map>
#include <string>

#include "platform/core/Mutex.h"
#include "server/RateLimiter.h"
#include "server/ServerSettings.h"

namespace fvserver {

class KeyBudgets {
 public:
  using Clock = RateLimiter::Clock;

  explicit KeyBudgets(const ServerSettings& settings);
  KeyBudgets(const KeyBudgets&) = delete;
  KeyBudgets& operator=(const KeyBudgets&) = delete;

  // Whether a look-up spends a look-up (a receive's later messages do not).
  enum class Spend { lookup, nothing };
  // A key look-up of `deviceId` ("" for a page) from `address`: refused while
  // the device has spent its look-ups or its wrong keys, or its address its
  // look-ups, or while its address or the whole server has spent its wrong
  // keys and the device is not in good standing (nor asks for `key`, which
  // it found lately).
  int lookUp(const std::string& address, const std::string& deviceId, const std::string& key, Spend spend,
             Clock::time_point now) EXCLUDES(mutex_);
  // A wrong key: spent from the device's, the address's and the server's
  // wrong keys and the device's standing, and while the address or the
  // server is past its wrong keys, from the address's registrations too.
  void wrongKey(const std::string& address, const std::string& deviceId, Clock::time_point now) EXCLUDES(mutex_);
  // `deviceId` found or made `key`.
  void found(const std::string& deviceId, const std::string& key, Clock::time_point now);
  int createKey(const std::string& address, const std::string& deviceId, Clock::time_point now) EXCLUDES(mutex_);
  int registerDevice(const std::string& address, Clock::time_point now) EXCLUDES(mutex_);
  int logIn(const std::string& deviceId, Clock::time_point now) EXCLUDES(mutex_);
  int searchNearby(const std::string& address, const std::string& deviceId, Clock::time_point now) EXCLUDES(mutex_);
  // Forgets full budgets and old finds, so the tables stay small.
  void forgetOld(Clock::time_point now) EXCLUDES(mutex_);

 private:
  // Seconds until the address's and the server's wrong-key budgets allow one
  // more: 0 when neither is spent.
  int wrongKeyPressure(const std::string& group, Clock::time_point now) REQUIRES(mutex_);

  // Keys each device has found or made lately. Looking one up again tells
  // the device nothing it does not know, so it is answered while its
  // address or the server is past its wrong keys, whatever the device's
  // standing: a receive under way goes on.
  class FoundKeys {
   public:
    explicit FoundKeys(size_t most) : most_(most) {}
    void remember(const std::string& deviceId, const std::string& key, Clock::time_point now) EXCLUDES(mutex_);
    bool found(const std::string& deviceId, const std::string& key, Clock::time_point now) EXCLUDES(mutex_);
    void forgetOld(Clock::time_point now) EXCLUDES(mutex_);

   private:
    static constexpr auto kKept = std::chrono::hours(1);
    const size_t most_;
    platform::Mutex mutex_;
    std::map<std::string, Clock::time_point> found_ GUARDED_BY(mutex_);
  };

  // Held across each call's checks and spends.
  platform::Mutex mutex_;
  RateLimiter lookups_;
  RateLimiter wrongKeys_;
  RateLimiter addressLookups_;
  RateLimiter addressWrongKeys_;
  RateLimiter serverWrongKeys_;
  // A device's good standing: spent by each wrong key it makes, back after an hour.
  RateLimiter standing_;
  RateLimiter registrations_;
  RateLimiter logins_;
  RateLimiter keyCreations_;
  RateLimiter addressKeyCreations_;
  RateLimiter nearbySearches_;
  RateLimiter addressNearbySearches_;
  FoundKeys foundKeys_;
};

}  // namespace fvserver
