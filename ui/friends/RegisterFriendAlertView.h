#pragma once
// RegisterFriendAlertView asks whether a device becomes a friend; on yes the
// device is listed in the friends database as shown (a friend the user
// had hidden comes back) and the delegate hears of it.
//
// Easy to get wrong: the alert is made once and shown again for each
// device, so an alert still open for one device is taken away before it
// asks about the next; the answer is for the device last asked about. The
// delegate is held weakly. Main thread only; make it with std::make_shared.

#include <memory>
#include <string>

#include "platform/core/OptionalText.h"
#include "platform/ui/alerts/AlertView.h"

namespace fv {

class RegisterFriendAlertViewDelegate {
 public:
  virtual ~RegisterFriendAlertViewDelegate() = default;
  virtual void registerFriendAlertViewOnRegisered() = 0;
};

class RegisterFriendAlertView : public platform::AlertViewDelegate,
                                public std::enable_shared_from_this<RegisterFriendAlertView> {
 public:
  static constexpr int kButtonConfirm = 1;

  RegisterFriendAlertView() = default;
  ~RegisterFriendAlertView() override;
  RegisterFriendAlertView(const RegisterFriendAlertView&) = delete;
  RegisterFriendAlertView& operator=(const RegisterFriendAlertView&) = delete;

  void showWithDeviceId(const std::string& deviceId, const platform::OptionalText& profileName,
                        const platform::OptionalText& deviceName,
                        std::weak_ptr<RegisterFriendAlertViewDelegate> delegate);
  // Takes the alert away without an answer.
  void hide();
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;

  const std::shared_ptr<platform::AlertView>& alert() const { return alert_; }
  const std::string& deviceId() const { return deviceId_; }

 private:
  std::shared_ptr<platform::AlertView> alert_;
  std::weak_ptr<RegisterFriendAlertViewDelegate> delegate_;
  std::string deviceId_;
  platform::OptionalText profileName_;
  platform::OptionalText deviceName_;
};

}  // namespace fv
