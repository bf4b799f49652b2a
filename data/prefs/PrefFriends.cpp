/*
 * Keeps the automatic-friends switch and whether its first-run question is still pending, with one
 * instance per sandbox from PerSandbox. The constructor reads both values once from the standard
 * defaults. The getters answer the cached fields under the mutex. The setter writes the preference
 * first and then updates both cached fields.
 */
#include "data/prefs/PrefFriends.h"

#include "data/prefs/PrefStore.h"
#include "platform/core/Mutex.h"
#include "platform/storage/UserDefaults.h"

namespace fv {

using platform::UserDefaults;

std::shared_ptr<PrefFriends> PrefFriends::sharedInstance() {
  static PerSandbox<PrefFriends> shared;
  return shared.instance();
}

PrefFriends::PrefFriends() {
  auto& defaults = UserDefaults::standard();
  enable_ = defaults.boolForKey(kAddFriendAutomaticallyKey);
  // The question is pending only while the key has no stored object at all, so a stored false
  // still counts as answered.
  showAlert_ = defaults.objectForKey(kAddFriendAutomaticallyKey).isNull();
}

bool PrefFriends::isEnableAddFriendAutomatically() const {
  platform::MutexLock lock(mutex_);
  return enable_;
}

bool PrefFriends::isShowAlertEnableAutoRegister() const {
  platform::MutexLock lock(mutex_);
  return showAlert_;
}

void PrefFriends::setEnableAddFriendAutomatically(bool enable) {
  // The store write happens before the lock is taken, so the mutex is never held during it.
  pref_store::write(kAddFriendAutomaticallyKey, enable);
  platform::MutexLock lock(mutex_);
  enable_ = enable;
  showAlert_ = false;
}

}  // namespace fv
