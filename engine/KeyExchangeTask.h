#pragma once
// KeyExchangeTask runs one side of a typed device-to-device key's exchange
// through the key server's mailbox ("files/exchange"): the sender posts
// message 1 and 3, the receiver message 2, each waiting on the server for
// the other's next one. The messages themselves come from a Party the
// caller gives (the engine does no cryptography; the key exchange of
// docs/e2e.md is in e2e/, and the caller binds it). After the login step:
//
//   sender:   post 1 -> wait for 2 -> Party::answer(2) -> post 3 -> "sent": (1, 0)
//   receiver: wait for 1 -> Party::answer(1) -> post 2 -> wait for 3 -> Party::answer(3): (1, 0)
//
// A key held by another instance of the server's name is answered 421
// with that instance's API base ("Location"): the task posts there from then
// on (once; an https URL, or http when the task was on http), so that both sides meet in one
// mailbox. A side whose Party refuses a message tells the server the exchange failed
// (so the other side hears it too) and ends with (2, ErrorWrongKey) then
// (1, FinishedError); failure() then says why. The same when the server
// says the other side failed: failure() is `otherSideFailed`. A key the
// server does not know ends with ErrorNoExistKey.
//
// Easy to get wrong: an exchange is run once per key. A retry of the task
// posts the same step and message again, which the server takes as the one
// it holds (it never takes a different one), so nothing is guessed twice;
// but a failed task must never be run again with the same key.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/KeyServerTask.h"
#include "platform/core/Error.h"
#include "platform/core/Result.h"

namespace fv {

class KeyExchangeTask : public KeyServerTask {
 public:
  enum class Role { sender, receiver };

  struct Party {
    // Message 1 (the sender's; a receiver's is never asked).
    std::function<platform::Result<std::string>()> opening;
    // The other side's message of `step`: this side's next message, none
    // when the exchange is complete on this side, or the failure that ends
    // it (refused, final).
    std::function<platform::Result<std::optional<std::string>>(int step, std::string_view message)> answer;
  };

  KeyExchangeTask(ConstructionKey construction, Role role, std::string key, Party party,
                  platform::Error otherSideFailed)
      : KeyServerTask(construction),
        role_(role),
        key_(std::move(key)),
        party_(std::move(party)),
        otherSideFailed_(std::move(otherSideFailed)) {}

  Role role() const { return role_; }
  const std::string& key() const { return key_; }
  // Why the exchange failed, once it has (a refused message, or the other
  // side's report); none otherwise.
  const std::optional<platform::Error>& failure() const { return failure_; }

  // The mailbox's path under the API base.
  static constexpr std::string_view kExchangePath = "files/exchange";

 protected:
  void updateServer() override;
  void didReceivedData(const platform::Value& jsonData) override;
  void didReceiveResponse(platform::UrlConnection& connection, const platform::HttpResponse& response) override;
  void didFinishLoading(platform::UrlConnection& connection) override;

 private:
  // Ends the exchange for both: tells the server, then fails with `why`.
  void failExchange(platform::Error why);
  void postStep();

  const Role role_;
  const std::string key_;
  Party party_;
  const platform::Error otherSideFailed_;
  // The last step this side posted (0: none), and the message of it while
  // the server has not answered its post.
  int step_ = 0;
  std::optional<std::string> pending_;
  bool opened_ = false;
  bool moved_ = false;
  // The instance a 421 names, for the reply being read.
  std::optional<std::string> holder_;
  std::optional<platform::Error> failure_;
};

}  // namespace fv
