/*
 * Caches the discoverable switch in one instance per sandbox. `loadData` asks
 * pref_store::switchOnByDefault and stores the answer under the mutex. `setEnable` writes the
 * entry and then reloads it, so the cached value is whatever the store now answers.
 */
#include "data/prefs/PrefMakeDiscoverable.h"

#include "data/prefs/PrefStore.h"
#include "platform/core/Mutex.h"

namespace fv {

std::shared_ptr<PrefMakeDiscoverable> PrefMakeDiscoverable::sharedInstance() {
  static PerSandbox<PrefMakeDiscoverable> shared;
  return shared.instance();
}

bool PrefMakeDiscoverable::isEnable() const {
  platform::MutexLock lock(mutex_);
  return enable_;
}

void PrefMakeDiscoverable::loadData() {
  const bool enable = pref_store::switchOnByDefault(kMakeDiscoverableKey);
  platform::MutexLock lock(mutex_);
  enable_ = enable;
}

void PrefMakeDiscoverable::setEnable(bool enable) {
  // Stored as the number 1 or 0, not as a bool; the test expects a number under this key.
  pref_store::write(kMakeDiscoverableKey, platform::Value(enable ? 1 : 0));
  loadData();
}

}  // namespace fv
