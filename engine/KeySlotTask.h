#pragma once
// KeySlotTask fetches a typed parked key's slot: after the login step, one
// "key/search/" of the key's digits, whose reply carries the slot the
// sender stored with the key ("slot", 44 bytes in b64u). The slot is of no
// use without the key's words, which never leave the device: the caller
// opens it (Argon2id, off the main loop) and goes on with the link secret.
//
// A reply with a slot finishes with (1, 0) and slot() set; a key the server
// does not know ends with ErrorNoExistKey (at once, without a retry); a key
// without a slot, or with one of another size, with ErrorWrongKey.

#include <string>

#include "engine/KeyServerTask.h"
#include "platform/core/Data.h"

namespace fv {

class KeySlotTask : public KeyServerTask {
 public:
  static constexpr std::size_t kSlotSize = 12 + 16 + 16;

  KeySlotTask(ConstructionKey construction, std::string key) : KeyServerTask(construction), key_(std::move(key)) {}

  const std::string& key() const { return key_; }
  // The slot, once the task has finished with success; empty before.
  const platform::Bytes& slot() const { return slot_; }

 protected:
  void updateServer() override;
  void didReceivedData(const platform::Value& jsonData) override;
  void didFinishLoading(platform::UrlConnection& connection) override;

 private:
  std::string key_;
  platform::Bytes slot_;
};

}  // namespace fv
