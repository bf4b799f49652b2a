#pragma once
// KeyBudgets are the server's budgets of work per client, as the API and the
// pages spend them: look-ups and wrong keys of a device, of its address and
// of the whole server, a device's good standing, registrations and key
// creations of an address, logins of a device, nearby searches, and the keys
// each client found lately (which it may look up again whatever the other
// budgets say). Each call answers the seconds until the work is allowed: 0
// when it is, and then its use is spent.
//
// A key look-up is answered or refused before anyone knows whether the key
// is live, from what its client has spent alone: a refusal that depended on
// the key would itself tell the key is wrong. So what a wrong key costs is
// taken when the look-up is allowed (a Hold), kept when the key turns out
// wrong and given back when it is live. When the whole server has spent its
// wrong keys, a look-up is answered only for a client that can pay for a
// wrong key otherwise: a device in good standing, or a page from an address
// that has not spent its own wrong keys, while its address has
// registrations left, each wrong key then costing one. A flood of wrong keys
// from elsewhere thus never turns away someone who holds a right one.
//
// Easy to get wrong: a call checks several budgets and spends from them; the
// store workers call at once, so each call checks and spends in one step
// under one lock, or several requests could all pass the check of the last
// use. Clients are "d:<device id>" and "a:<addressGroup()>": one IPv6
// subscriber holds a whole /64. Any thread.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "platform/core/Mutex.h"
#include "server/http/RateLimiter.h"
#include "server/base/ServerSettings.h"

namespace fvserver {

class KeyBudgets {
  struct State;

 public:
  using Clock = RateLimiter::Clock;

  explicit KeyBudgets(const ServerSettings& settings);
  ~KeyBudgets();
  KeyBudgets(const KeyBudgets&) = delete;
  KeyBudgets& operator=(const KeyBudgets&) = delete;

  // What a look-up allowed holds of the budgets until it knows whether its
  // key was wrong: settled once, by wrong() (the wrong key stays spent) or
  // found() (given back); one dropped unsettled (the store failed, the
  // client left) gives it back. Any thread; it keeps the budgets alive, so
  // it may outlive the KeyBudgets that made it.
  class Hold {
   public:
    Hold() = default;
    ~Hold();
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Seconds until the look-up would be allowed; 0 when it is.
    int refusedFor() const { return refusedFor_; }
    void wrong();
    // The look-up found `key` (the store's own text of it).
    void found(const std::string& key, Clock::time_point now);

   private:
    friend class KeyBudgets;
    // What was taken, to give back.
    enum Taken : unsigned {
      deviceWrongKey = 1,
      addressWrongKey = 2,
      serverWrongKey = 4,
      standing = 8,
      registration = 16,
    };
    void giveBack();

    std::shared_ptr<State> state_;
    int refusedFor_ = 0;
    std::string group_;   // "a:<address group>"
    std::string device_;  // "d:<device id>", "" for a page
    unsigned taken_ = 0;
  };

  // Whether a look-up spends a look-up (a receive's later messages and
  // downloads do not).
  enum class Spend { lookup, nothing };
  // A key look-up of `deviceId` ("" for a page) from `address`: refused
  // while the device has spent its look-ups or its wrong keys, or its
  // address its look-ups; while its address or the whole server has spent
  // its wrong keys, refused unless its client found `key` lately or can pay
  // for a wrong key (see above).
  Hold lookUp(const std::string& address, const std::string& deviceId, const std::string& key, Spend spend,
              Clock::time_point now);
  // `deviceId` made `key`.
  void found(const std::string& deviceId, const std::string& key, Clock::time_point now);
  int createKey(const std::string& address, const std::string& deviceId, Clock::time_point now);
  int registerDevice(const std::string& address, Clock::time_point now);
  int logIn(const std::string& deviceId, Clock::time_point now);
  int searchNearby(const std::string& address, const std::string& deviceId, Clock::time_point now);
  // Forgets full budgets and old finds, so the tables stay small.
  void forgetOld(Clock::time_point now);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace fvserver
