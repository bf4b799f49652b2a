/*
 * Holds the device id, password and push id in memory behind one mutex. It loads them from the
 * preferences and the secure store under keys built from the current API server, and writes them
 * back through pref_store and pref_secrets. Storage is read or written outside the lock, which is
 * taken only to swap the fields; afterwards the device id is reported to StatusEvent.
 */
#include "data/prefs/PrefDeviceInfo.h"

#include "analytics/StatusEvent.h"
#include "data/prefs/PrefManager.h"
#include "data/prefs/PrefSecrets.h"
#include "data/prefs/PrefStore.h"
#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "platform/storage/UserDefaults.h"

namespace fv {

using platform::UserDefaults;

namespace {

// The current API server followed by the suffix, for example "<server>:uid", so each server has
// its own entries.
std::string serverKey(const char* suffix) { return platform::format("%@%@", PrefManager::getApiServer(), suffix); }

}  // namespace

std::shared_ptr<PrefDeviceInfo> PrefDeviceInfo::sharedInstance() {
  // One instance per sandbox, made on first request; its constructor runs reload.
  static PerSandbox<PrefDeviceInfo> shared;
  return shared.instance();
}

void PrefDeviceInfo::reload() {
  auto& defaults = UserDefaults::standard();
  OptionalText did = defaults.stringForKey(serverKey(kDeviceIdSuffix));
  OptionalText password = pref_secrets::read(pref_secrets::kDeviceService, serverKey(kPasswordSuffix));
  OptionalText pushId = defaults.stringForKey(kPushIdKey);
  {
    // Fields are swapped together, so a reader never sees one server's id paired with another's
    // password.
    platform::MutexLock lock(mutex_);
    did_ = did;
    password_ = std::move(password);
    pushId_ = std::move(pushId);
  }
  StatusEvent::sharedInstance().setDeviceId(did);
}

void PrefDeviceInfo::setDeviceId(const OptionalText& deviceId, const OptionalText& password) {
  // The password is written first, and the id only once the password is accepted, so the stored id
  // always belongs to the stored password.
  if (pref_secrets::write(pref_secrets::kDeviceService, serverKey(kPasswordSuffix), password).ok()) {
    pref_store::write(serverKey(kDeviceIdSuffix), pref_store::textValue(deviceId));
    // Rereads both values from storage and reports the id.
    reload();
    return;
  }
  // The store refused the password. Dropping it would make the next task
  // register yet another device, so this process goes on with the new
  // credentials, while the stored id stays the one the stored password
  // belongs to.
  {
    platform::MutexLock lock(mutex_);
    did_ = deviceId;
    password_ = password;
  }
  StatusEvent::sharedInstance().setDeviceId(deviceId);
}

OptionalText PrefDeviceInfo::did() const {
  platform::MutexLock lock(mutex_);
  return did_;
}

OptionalText PrefDeviceInfo::password() const {
  platform::MutexLock lock(mutex_);
  return password_;
}

OptionalText PrefDeviceInfo::getPushId() const {
  platform::MutexLock lock(mutex_);
  return pushId_;
}

void PrefDeviceInfo::setPushId(const OptionalText& pushId) {
  {
    platform::MutexLock lock(mutex_);
    // An equal id returns before any write, so a value another writer left in the preferences is
    // not overwritten.
    if (pushId_ == pushId) return;
    pushId_ = pushId;
  }
  // Written after the lock is released; the field already holds the new id.
  pref_store::write(kPushIdKey, pref_store::textValue(pushId));
}

}  // namespace fv
