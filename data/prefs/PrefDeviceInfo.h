#pragma once
// PrefDeviceInfo is this device's identity toward the key server: the device
// id and password that the server assigned, kept per API server (switching
// servers switches credentials), and the push id. The id lies in the
// preferences under "<API server>:uid"; the password is a secret and lies in
// the secure store under "<API server>:upw".
//
// One shared instance per sandbox. Its fields are loaded at creation and by
// `reload`, which must run after another API server is selected; reading the
// fields does not look at the preferences. Safe from any thread.

#include <memory>

#include "data/base/PerSandbox.h"
#include "platform/core/Mutex.h"
#include "platform/core/OptionalText.h"

namespace fv {

using platform::OptionalText;

class PrefDeviceInfo {
 public:
  static constexpr const char* kDeviceIdSuffix = ":uid";
  static constexpr const char* kPasswordSuffix = ":upw";
  static constexpr const char* kPushIdKey = "kPid";

  static std::shared_ptr<PrefDeviceInfo> sharedInstance();

  PrefDeviceInfo(const PrefDeviceInfo&) = delete;
  PrefDeviceInfo& operator=(const PrefDeviceInfo&) = delete;

  // Loads the credentials of the current API server and the push id, then
  // tells the usage-event reporter the device id.
  void reload();
  // Stores the credentials for the current API server, then reloads. When
  // the secure store refuses the password, the credentials are kept for
  // this process only and the stored ones are left as they were.
  void setDeviceId(const OptionalText& deviceId, const OptionalText& password);

  OptionalText did() const EXCLUDES(mutex_);
  OptionalText password() const EXCLUDES(mutex_);
  OptionalText getPushId() const EXCLUDES(mutex_);
  // Writes nothing when the id equals the one held.
  void setPushId(const OptionalText& pushId);

 private:
  friend class PerSandbox<PrefDeviceInfo>;
  PrefDeviceInfo() { reload(); }

  mutable platform::Mutex mutex_;
  OptionalText did_ GUARDED_BY(mutex_);
  OptionalText password_ GUARDED_BY(mutex_);
  OptionalText pushId_ GUARDED_BY(mutex_);
};

}  // namespace fv
