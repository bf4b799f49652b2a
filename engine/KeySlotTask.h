#pragma once
// KeySlotTask moves a typed parked key's slot (its link secret sealed under
// a key only its words give, 44 bytes), one way or the other, after the
// login step:
//
//   fetch: one "key/search/" of the key's digits, whose reply carries the
//          slot ("slot", b64u); slot() holds it once the task succeeded.
//   give:  one "key/slot/" of the key, its owner giving the slot the
//          sender sealed once the server had issued the key's digits.
//
// The slot is of no use without the key's words, which never leave the
// device: the receiver opens it (Argon2id, off the main loop) and goes on
// with the link secret. Success finishes with (1, 0); a key the server does
// not know (or not the device's, to give) ends with ErrorNoExistKey at once;
// a fetched key without a slot, or with one of another size, with
// ErrorWrongKey; a slot refused (given already) with ErrorSendKeyFailed.

#include <string>

#include "engine/KeyServerTask.h"
#include "platform/core/Data.h"

namespace fv {

class KeySlotTask : public KeyServerTask {
 public:
  static constexpr std::size_t kSlotSize = 12 + 16 + 16;

  enum class Direction { fetch, give };

  // Fetches the slot of `key`.
  KeySlotTask(ConstructionKey construction, std::string key)
      : KeyServerTask(construction), key_(std::move(key)), direction_(Direction::fetch) {}
  // Gives `key` its slot.
  KeySlotTask(ConstructionKey construction, std::string key, platform::Bytes slot)
      : KeyServerTask(construction), key_(std::move(key)), direction_(Direction::give), slot_(std::move(slot)) {}

  const std::string& key() const { return key_; }
  Direction direction() const { return direction_; }
  // The slot: the one given, or the one fetched once the task has finished
  // with success (empty before).
  const platform::Bytes& slot() const { return slot_; }

 protected:
  void updateServer() override;
  void didReceivedData(const platform::Value& jsonData) override;
  void didFinishLoading(platform::UrlConnection& connection) override;

 private:
  std::string key_;
  Direction direction_;
  platform::Bytes slot_;
};

}  // namespace fv
