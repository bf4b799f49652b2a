/*
 * Asks once per device whether it becomes a friend, reusing one alert: showWithDeviceId records
 * the device and shows the alert, and clickedButtonAtIndex, called back by the alert, writes a
 * confirmed device to the friends database and then tells the weakly held delegate.
 */
#include "ui/friends/RegisterFriendAlertView.h"

#include "data/db/FriendDB.h"
#include "platform/core/Log.h"
#include "platform/device/Localized.h"

namespace fv {

RegisterFriendAlertView::~RegisterFriendAlertView() {
  // Unlinks the alert from this object, since others can still hold the alert through alert().
  if (alert_) alert_->setDelegate({});
}

void RegisterFriendAlertView::showWithDeviceId(const std::string& deviceId, const platform::OptionalText& profileName,
                                               const platform::OptionalText& deviceName,
                                               std::weak_ptr<RegisterFriendAlertViewDelegate> delegate) {
  deviceId_ = deviceId;
  profileName_ = profileName;
  deviceName_ = deviceName;
  delegate_ = std::move(delegate);
  // Built on the first call only, because the alert's delegate comes from shared_from_this, which
  // needs an owning shared pointer.
  if (!alert_) {
    alert_ = std::make_shared<platform::AlertView>(
        platform::localized("friend_register_device_title"), std::string(),
        std::weak_ptr<platform::AlertViewDelegate>(shared_from_this()), platform::localized("btn_cancel"),
        std::vector<std::string>{platform::localized("btn_confirm")});
  }
  // Index 0 is not kButtonConfirm, so if this dismissal reports a click, nothing is registered.
  if (alert_->isVisible()) alert_->dismissWithClickedButtonIndex(0, false);
  alert_->setMessage(platform::localizedFormat("friend_register_device_message", profileName_.value_or(""),
                                               deviceName_.value_or("")));
  alert_->show();
}

void RegisterFriendAlertView::hide() {
  if (alert_ && alert_->isVisible()) alert_->dismissWithClickedButtonIndex(0, false);
}

void RegisterFriendAlertView::clickedButtonAtIndex(platform::AlertView&, int buttonIndex) {
  // Cancel, or no device asked about yet, writes nothing.
  if (buttonIndex != kButtonConfirm || deviceId_.empty()) return;
  FriendDB friends;
  // Inserting and then unhiding makes a device the user had hidden show again.
  friends.insert(deviceId_);
  if (!friends.setHide(false, deviceId_)) platform::log("friend not registered: the friends list refused the device");
  if (auto delegate = delegate_.lock()) delegate->registerFriendAlertViewOnRegisered();
}

}  // namespace fv
