/*
 * Builds the push that a key push would make from the store's device records, and keeps each
 * accepted push in a list guarded by `mutex_`. The readers copy that list under the lock through
 * pushes(), so listing() and latestTo() build their results without holding it.
 */
#include "testing/keyserver/PushCapture.h"

#include <algorithm>

#include "server/store/Store.h"

namespace fvtest {

std::optional<KeyPush> PushCapture::prepare(fvserver::Store& store, const std::string& key,
                                            const std::string& fromDeviceId, const std::string& targetDeviceId) {
  if (targetDeviceId.empty()) return std::nullopt;
  // A store that fails here pushes nothing, as a push service would not be
  // reached.
  auto target = store.device(targetDeviceId).value_or(std::nullopt);
  if (!target) return std::nullopt;
  const std::string pushId = target->record.get("push_id").asString().str();
  if (pushId.empty()) return std::nullopt;
  // The alert names the sender as the receiver's list would: its profile
  // name, else its model.
  std::string from;
  if (auto sender = store.device(fromDeviceId).value_or(std::nullopt)) {
    from = sender->record.get("profile_name").asString().str();
    if (from.empty()) from = sender->record.get("model_number").asString().str();
  }
  return KeyPush{key, fromDeviceId, targetDeviceId, pushId,
                 platform::Dictionary{{"alert", "A key from " + from}, {"akey", key}}};
}

void PushCapture::record(KeyPush push) {
  std::lock_guard lock(mutex_);
  pushes_.push_back(std::move(push));
}

std::vector<KeyPush> PushCapture::pushes() const {
  std::lock_guard lock(mutex_);
  return pushes_;
}

platform::Dictionary PushCapture::listing() const {
  platform::Array list;
  for (const auto& push : pushes()) {
    list.push_back(platform::Dictionary{{"key", push.key},
                                        {"from_device_id", push.fromDeviceId},
                                        {"target_device_id", push.targetDeviceId},
                                        {"push_id", push.pushId},
                                        {"payload", push.payload}});
  }
  return {{"pushes", list}};
}

// The copy is searched from its end, so of several pushes to one push id the most recently
// recorded wins.
std::optional<KeyPush> PushCapture::latestTo(const std::string& pushId) const {
  const auto all = pushes();
  auto latest = std::find_if(all.rbegin(), all.rend(), [&](const KeyPush& push) { return push.pushId == pushId; });
  if (latest == all.rend()) return std::nullopt;
  return *latest;
}

}  // namespace fvtest
