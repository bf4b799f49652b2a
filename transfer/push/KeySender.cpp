/*
 * Asks the user to confirm sending a key to one device. On OK it calls the push function given at
 * construction, then tells a weakly held delegate. runWithKey stores the key, device id and
 * delegate under the mutex and shows one alert, made on first use and reused afterwards.
 * clickedButtonAtIndex reads the stored pair back under the same mutex.
 */
#include "transfer/push/KeySender.h"

#include "platform/device/Localized.h"
#include "platform/ui/base/MainThread.h"
#include "transfer/push/PushKeyUserInfo.h"

namespace fv {

void KeySender::runWithKey(const std::string& key, const std::string& deviceId, const OptionalText& profileName,
                           const OptionalText& deviceName, std::weak_ptr<KeySenderDelegate> delegate) {
  platform::checkMainThread("KeySender::runWithKey");
  {
    std::lock_guard lock(mutex_);
    key_ = key;
    deviceId_ = deviceId;
    delegate_ = std::move(delegate);
  }
  const std::string deviceText = keySenderText(profileName, deviceName, kUnknownPushTargetText);
  // The alert is made once with an empty title and message. Later runs only replace the message,
  // so alert() keeps returning the same object.
  if (!alert_)
    alert_ = std::make_shared<platform::AlertView>("", "", weak_from_this(), platform::localized("btn_cancel"),
                                                   std::vector<std::string>{platform::localized("btn_ok")});
  alert_->setMessage(platform::localizedFormat("do_you_send_key_to_1_from", deviceText));
  alert_->show();
}

void KeySender::cancel() {
  platform::checkMainThread("KeySender::cancel");
  // Dismisses with the cancel index, animated. clickedButtonAtIndex ignores every index other than
  // kButtonOk, so nothing is pushed.
  if (alert_) alert_->dismissWithClickedButtonIndex(kButtonCancel, true);
}

void KeySender::clickedButtonAtIndex(platform::AlertView&, int buttonIndex) {
  if (buttonIndex != kButtonOk) return;
  std::string key;
  std::string deviceId;
  {
    std::lock_guard lock(mutex_);
    // The pair is copied out so that neither the push nor the delegate is called with the mutex
    // held.
    key = key_;
    deviceId = deviceId_;
  }
  // A friend that takes pushes; its names are not needed to push.
  if (pushKey_) pushKey_(key, DetectPeerDeviceInfo(std::nullopt, std::nullopt, deviceId, std::nullopt, true, true));
  // The push happens before the delegate hears. A delegate that went away is skipped, but the push
  // has already gone.
  if (auto listener = delegate()) listener->keySenderOnSent();
}

std::string KeySender::key() const {
  std::lock_guard lock(mutex_);
  return key_;
}

std::string KeySender::deviceId() const {
  std::lock_guard lock(mutex_);
  return deviceId_;
}

std::shared_ptr<KeySenderDelegate> KeySender::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

}  // namespace fv
