/*
 * Keeps the make-discoverable switch in the user defaults, with a copy in enable_ guarded by
 * mutex_, so reads need not touch the store.
 */
#include "data/PrefMakeDiscoverable.h"

#include "platform/storage/UserDefaults.h"

namespace fv {

using platform::UserDefaults;

std::shared_ptr<PrefMakeDiscoverable> PrefMakeDiscoverable::sharedInstance() {
  static PerSandbox<PrefMakeDiscoverable> shared;
  return shared.instance();
}

bool PrefMakeDiscoverable::isEnable() const {
  std::lock_guard lock(mutex_);
  return enable_;
}

void PrefMakeDiscoverable::loadData() {
  auto& defaults = UserDefaults::standard();
  // A key that was never written reads as enabled.
  const bool enable = defaults.objectForKey(kMakeDiscoverableKey).isNull() || defaults.boolForKey(kMakeDiscoverableKey);
  std::lock_guard lock(mutex_);
  enable_ = enable;
}

void PrefMakeDiscoverable::setEnable(bool enable) {
  auto& defaults = UserDefaults::standard();
  defaults.setObject(kMakeDiscoverableKey, platform::Value(enable ? 1 : 0));
  defaults.synchronize();
  // Reloading after synchronize sets enable_ from what the store now holds.
  loadData();
}

}  // namespace fv
