#pragma once
// KeyExchanges is the mailbox through which the two devices of a
// device-to-device key run their key exchange: three short messages, the
// sender's first, the receiver's answer, the sender's last. The server only
// carries them (it cannot read what they protect); each side posts its
// message and waits, a bounded time, for the other's next one.
//
// Everything here lives on the server's event loop: post() answers through
// its reply function, at once or when the other side's message comes or the
// wait runs out; nothing blocks. The caller (KeyExchangeMessages) has
// checked the device's token and the key, and decided the role, before it
// posts.
//
// Easy to get wrong: an exchange is one guess at the key's short secret, so
// it happens once per key. A failure reported by either side ends it for
// both, for good: the waiting side is answered "failed" at once, and
// `failed` (given at construction) is told so the key can be ended in the
// store. A second receiver never joins an exchange under way, and a side
// never replaces a message it posted.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "platform/core/Value.h"
#include "server/work/ServerEnv.h"

namespace fvserver {

class KeyExchanges {
 public:
  // The longest message a side may post (the format's are far shorter).
  static constexpr size_t kMostMessageBytes = 1024;
  // Exchanges held at once: a waiting exchange costs at most three
  // messages; the oldest are refused past this, so memory stays bounded
  // whatever the number of live keys.
  static constexpr size_t kMostExchanges = 10000;

  enum class Role { sender, receiver };

  struct Post {
    std::string key;         // the key's text
    std::string storageId;   // the key's, which names its exchange
    int64_t expiresTime = 0; // the key's: the exchange ends with it
    Role role = Role::sender;
    std::string deviceId;
    std::string address;     // the client's, as the budgets count it
    // The last step this side has posted (0: none yet), and, when it posts
    // that step now, its message. The side then waits for step + 1.
    int step = 0;
    std::optional<std::string> message;
    // The side says the exchange failed (a tag or a share that did not check).
    bool failed = false;
  };
  struct Reply {
    int status = 200;
    platform::Dictionary body;
  };
  using Answer = std::function<void(Reply)>;
  // Told on the loop, once per exchange, when it fails: the key's text and
  // storage id, so that the key can be ended; `then` answers the side that
  // reported the failure, once the key has ended.
  using Failed =
      std::function<void(const std::string& key, const std::string& storageId, std::function<void()> then)>;
  // Told when the sender posted its last message (the receiver's share and
  // tag checked): the receiver that took part and its address.
  using Completed = std::function<void(const std::string& receiverDeviceId, const std::string& receiverAddress)>;

  // A side waits `waitSeconds` of `env`'s time for the other's step.
  KeyExchanges(boost::asio::io_context& io, ServerEnv& env, double waitSeconds, Failed failed, Completed completed);
  ~KeyExchanges();
  KeyExchanges(const KeyExchanges&) = delete;
  KeyExchanges& operator=(const KeyExchanges&) = delete;

  // On the loop. Answers:
  //   {"state": "message", "step": N, "message": TEXT}  the other side's step N
  //   {"state": "waiting"}   the wait ran out; post again (without a message)
  //   {"state": "sent"}      the sender's last message is posted
  //   {"state": "failed"}    the exchange failed (now or before)
  //   409 out of order, another device's exchange; 413 a message too long;
  //   503 too many exchanges at once.
  void post(Post post, Answer answer);
  // Forgets the exchanges of keys that expired at `now` (unix seconds),
  // answering their waiting sides "failed".
  void sweep(int64_t now);
  size_t size() const;

 private:
  struct Exchange;
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fvserver
