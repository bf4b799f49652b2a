#pragma once
// PushPollTask asks the key server once for the keys pushed to this device:
// after the login step, one "GET push/poll" naming the device's push id
// (the options' getPushId(), registered through device/update), carrying
// the ids of pushes already taken ("ack"), and waiting on the server at
// most `waitSeconds` for one to come. Any HTTP 200 reply finishes it with
// (1, 0) and its pushes (none when the wait ran out); without a push id it
// fails at once with (2, ErrorSendKeyFailed) and sends nothing, as it does
// when the server refuses the poll (a 4xx but 401 and 429).
//
// Easy to get wrong: the server answers a poll only when a push comes or
// the wait ends, so the request's time-out is the wait plus the usual one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/KeyServerTask.h"

namespace fv {

// A key another device pushed to this one: what the server's channel
// carries ("id", "akey", "alert", "friend"), the alert as the pushing
// device's owner is named ("A key from <name>", and ", a nearby device that
// is not a friend" after it when it is not), unescaped. `fromFriend` is
// false only when the server says the sender is no friend (a server that
// does not say is taken at its alert). `sealed`: the key's link secret
// sealed to this device ("sealed", b64u), none when the push carries none;
// bytes that are not b64u are kept empty, so that opening them fails.
struct PushedKey {
  int64_t id = 0;
  std::string key;
  std::string alert;
  bool fromFriend = true;
  std::optional<platform::Bytes> sealed;
};

class PushPollTask : public KeyServerTask {
 public:
  PushPollTask(ConstructionKey construction, std::vector<int64_t> acknowledged, double waitSeconds)
      : KeyServerTask(construction), acknowledged_(std::move(acknowledged)), waitSeconds_(waitSeconds) {}

  const std::vector<PushedKey>& pushes() const { return pushes_; }
  // Whether the server refused the push id (403: not the one registered).
  bool pushIdRefused() const { return pushIdRefused_; }
  // The pushes of a reply (entries without a key are skipped).
  static std::vector<PushedKey> pushesFromReply(const platform::Value& jsonData);

 protected:
  void updateServer() override;
  void didReceivedData(const platform::Value& jsonData) override;
  // A refusal (4xx but 401 and 429) ends the poll at once: asking again
  // would be refused again; the listener decides when to come back.
  void didFinishLoading(platform::UrlConnection& connection) override;

 private:
  bool pushIdRefused_ = false;
  std::vector<int64_t> acknowledged_;
  double waitSeconds_;
  std::vector<PushedKey> pushes_;
};

}  // namespace fv
