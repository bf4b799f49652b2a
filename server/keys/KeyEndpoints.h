#pragma once
// KeyEndpoints serve the keys themselves: a key made ("key/create", its
// text drawn), a key wished for ("key/update/<key>": the owner's own key
// made again, or a text no live key holds), found ("key/search/<key>"),
// described ("key/device/<key>", what a receiver's notification shows),
// deleted ("key/delete/<key>") and a typed parked key's slot set once
// ("key/slot/<key>"); with what a new key may claim: the device's live keys,
// its listed files, and the room of a parked key's announced bytes.
//
// Easy to get wrong: whether a key's text is held is what a guesser wants
// to know, so another device's key reads like one that does not exist and
// every miss spends a wrong key; and what a key claims (its files, its
// bytes) is given back on any refusal or store failure after the claim. The
// endpoints run on the store workers.

#include <variant>
#include <vector>

#include "server/keys/ServiceContext.h"

namespace fvserver::keyservice {

class KeyEndpoints {
 public:
  explicit KeyEndpoints(const ServiceContext& context) : context_(context) {}
  KeyEndpoints(const KeyEndpoints&) = delete;
  KeyEndpoints& operator=(const KeyEndpoints&) = delete;

  Reply createKey(Call& call);
  Reply updateKey(Call& call);
  Reply searchKey(Call& call);
  Reply describeKey(Call& call);
  Reply deleteKey(Call& call);
  Reply setKeySlot(Call& call);

 private:
  // 429 when the device or its address has made too many keys; otherwise
  // spends one key of each.
  std::optional<Response> keyCreationAllowed(const Call& call);
  // A refusal for a device that may not make keys (not registered with an
  // invitation, where invitations are required).
  platform::Result<std::optional<Response>> uninvited(const Call& call);
  // A key record for `call`, its files and room claimed, or the reply that
  // refuses it.
  platform::Result<std::variant<KeyRecord, Response>> keyRequest(const Call& call);
  // The key the body of `call` asks for, as far as the body alone decides
  // it, or the reply that refuses it.
  std::variant<KeyRecord, Response> keyOfBody(const Call& call) const;
  // The body's "file" list, checked against one key's limits, or the reply
  // that refuses it.
  std::variant<std::vector<StoredFile>, Response> announcedFiles(const platform::Value& files) const;
  // Claims `total` announced bytes of a parked key for the device of
  // `call`: nothing when they are claimed, else the reply that refuses them.
  platform::Result<std::optional<Response>> claimParkedRoom(const Call& call, uint64_t total);
  Response issue(KeyRecord record, RoomClaim& claim);
  std::string link(const std::string& key) const;

  const ServiceContext& context_;
};

}  // namespace fvserver::keyservice
