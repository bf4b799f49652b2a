#pragma once
// DeviceKeyAlert tells the person why an encrypted key was not pushed to a
// device, in place of the push: the device's public key is not the one it
// had when this device first pushed to it (both fingerprints, read out by
// its owner from their settings to compare; "Accept" pins the new key and
// pushes, "Cancel" pushes nothing), it tells no key (an older version that
// cannot open an encrypted key), or its key could not be checked.
//
// Easy to get wrong: the alert holds this object weakly, so whoever shows
// it keeps it until answered; Accept is the only way on to a push.
// Main thread.

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/alerts/AlertView.h"
#include "transfer/push/SealedPush.h"

namespace fv {

class DeviceKeyAlert : public platform::AlertViewDelegate, public std::enable_shared_from_this<DeviceKeyAlert> {
 public:
  static constexpr int kButtonCancel = 0;
  static constexpr int kButtonAccept = 1;

  // Shows what `push` (no push: a changed key, no key, a failure) says of
  // the device named `deviceLabel`; `accept` runs on Accept of a changed key.
  static std::shared_ptr<DeviceKeyAlert> show(const std::string& deviceLabel, const SealedPush& push,
                                              std::function<void()> accept);

  DeviceKeyAlert() = default;
  DeviceKeyAlert(const DeviceKeyAlert&) = delete;
  DeviceKeyAlert& operator=(const DeviceKeyAlert&) = delete;

  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;
  const std::shared_ptr<platform::AlertView>& alert() const { return alert_; }

 private:
  std::function<void()> accept_;
  std::shared_ptr<platform::AlertView> alert_;
};

}  // namespace fv
