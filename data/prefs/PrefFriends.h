#pragma once
// PrefFriends holds the switch "register the devices of address-book
// contacts as friends automatically" and whether the first-run question
// about it is still to be asked (until the switch is first written). One
// shared instance per sandbox, loaded at creation. Safe from any thread.

#include <memory>

#include "data/base/PerSandbox.h"
#include "platform/core/Mutex.h"

namespace fv {

class PrefFriends {
 public:
  static constexpr const char* kAddFriendAutomaticallyKey = "pfieafa";

  static std::shared_ptr<PrefFriends> sharedInstance();

  PrefFriends(const PrefFriends&) = delete;
  PrefFriends& operator=(const PrefFriends&) = delete;

  bool isEnableAddFriendAutomatically() const EXCLUDES(mutex_);
  bool isShowAlertEnableAutoRegister() const EXCLUDES(mutex_);
  void setEnableAddFriendAutomatically(bool enable) EXCLUDES(mutex_);

 private:
  friend class PerSandbox<PrefFriends>;
  PrefFriends();

  mutable platform::Mutex mutex_;
  bool enable_ GUARDED_BY(mutex_) = false;
  bool showAlert_ GUARDED_BY(mutex_) = true;
};

}  // namespace fv
