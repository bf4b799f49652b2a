#pragma once
// PrefFriends holds the switch "register the devices of address-book
// contacts as friends automatically" and whether the first-run question
// about it is still to be asked (until the switch is first written). One
// shared instance per sandbox, loaded at creation. Safe from any thread.

#include <memory>
#include <mutex>

#include "data/base/PerSandbox.h"

namespace fv {

class PrefFriends {
 public:
  static constexpr const char* kAddFriendAutomaticallyKey = "pfieafa";

  static std::shared_ptr<PrefFriends> sharedInstance();

  PrefFriends(const PrefFriends&) = delete;
  PrefFriends& operator=(const PrefFriends&) = delete;

  bool isEnableAddFriendAutomatically() const;
  bool isShowAlertEnableAutoRegister() const;
  void setEnableAddFriendAutomatically(bool enable);

 private:
  friend class PerSandbox<PrefFriends>;
  PrefFriends();

  mutable std::mutex mutex_;
  bool enable_ = false;
  bool showAlert_ = true;
};

}  // namespace fv
