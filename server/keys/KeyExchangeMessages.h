#pragma once
// KeyExchangeMessages serve the key exchange of a typed device-to-device
// key ("POST /api/v1/files/exchange"): each side's message checked on a
// store worker (its token, the key, the budgets, the side's role), then
// carried by the mailbox (KeyExchanges) on the loop, where a side waits for
// the other's next message without holding a worker. A failed exchange's
// key ends in the store, as a delete ends it.
//
// Easy to get wrong: a receiver's answer is a guess at the key's short
// secret, and its report of a failure ends the key as a wrong guess does:
// both are budgeted per device and per address (one given back for each
// exchange that completes), so that nobody ends people's keys in a loop,
// however many they find. The mailbox is held by the instance that holds
// the key; a side that reached another instance is sent there (421).

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "platform/core/Mutex.h"
#include "server/http/RateLimiter.h"
#include "server/keys/KeyExchanges.h"
#include "server/keys/ServiceContext.h"

namespace fvserver::keyservice {

class KeyExchangeMessages {
 public:
  KeyExchangeMessages(boost::asio::io_context& io, const ServiceContext& context);
  KeyExchangeMessages(const KeyExchangeMessages&) = delete;
  KeyExchangeMessages& operator=(const KeyExchangeMessages&) = delete;

  // The loop's own.
  void handle(const std::shared_ptr<Exchange>& exchange);
  // Forgets the exchanges of keys that expired at `now` (unix seconds).
  void sweep(int64_t now) { exchanges_.sweep(now); }
  // A side still waiting in the mailbox holds its connection, and the
  // connection the service: ended once the loop has stopped, or neither
  // would ever go.
  void endAll() { exchanges_.sweep(std::numeric_limits<int64_t>::max()); }

 private:
  // One side's message checked, on a store worker: the mailbox's post, or
  // the reply that refuses it.
  std::variant<Response, KeyExchanges::Post> check(const Request& request);
  // On the loop. The store's removal on a worker (queued whatever the queue
  // holds: the failure was admitted and must end the key), then `then`.
  void endExchangedKey(const std::string& key, const std::string& storageId, std::function<void()> then);
  // One guess of the device and of the address, checked and spent in one
  // step; the seconds until one is allowed when not.
  int spendGuess(const std::string& deviceId, const std::string& address);

  const ServiceContext& context_;
  KeyExchanges exchanges_;
  platform::Mutex guessesMutex_;
  RateLimiter deviceGuesses_;
  RateLimiter addressGuesses_;
};

}  // namespace fvserver::keyservice
