/*
 * Shows the upload notice and turns the button the user taps into one yes-or-no answer for the
 * delegate. start() either shows the alert or, when the preference says to skip it, answers at
 * once as if confirmed. The alert's click comes back through clickedButtonAtIndex, which hands the
 * index to choose().
 */
#include "ui/send/STPreUploadeToServer.h"

#include "data/prefs/PrefManager.h"
#include "platform/device/Localized.h"

namespace fv {

std::shared_ptr<STPreUploadeToServer> STPreUploadeToServer::initWithTransferManager(
    std::weak_ptr<TransferManager> transferManager, std::weak_ptr<STPreUploadeToServerDelegate> delegate) {
  auto notice = std::make_shared<STPreUploadeToServer>();
  notice->transferManager_ = std::move(transferManager);
  notice->delegate_ = std::move(delegate);
  return notice;
}

void STPreUploadeToServer::start() {
  // Skipping the notice still answers the delegate, with upload true, before start() returns.
  if (!PrefManager::isShowAlertUploadToServer()) {
    choose(kButtonConfirm);
    return;
  }
  alertFirst_ = std::make_shared<platform::AlertView>(
      platform::localized("upload"), platform::localized("if_you_are_uploading_reuse_key"),
      std::weak_ptr<platform::AlertViewDelegate>(shared_from_this()), platform::localized("btn_cancel"),
      std::vector<std::string>{platform::localized("dont_show_again"), platform::localized("btn_confirm")});
  alertFirst_->show();
}

void STPreUploadeToServer::cancel() {
  // The delegate is dropped first, so the click that the dismissal reports finds no one to tell.
  delegate_.reset();
  if (alertFirst_) alertFirst_->dismissWithClickedButtonIndex(kButtonCancel, true);
}

void STPreUploadeToServer::clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) {
  if (&alert == alertFirst_.get()) choose(buttonIndex);
}

void STPreUploadeToServer::choose(int buttonIndex) {
  auto delegate = delegate_.lock();
  // The preference is written even when the delegate is gone. "Don't show again" and confirm both
  // count as consent; cancel does not.
  if (buttonIndex == kButtonDontShowAgain) PrefManager::setShowAlertUploadToServer(false);
  if (!delegate) return;
  delegate->STPreUploadeToServerOnNotify(buttonIndex == kButtonDontShowAgain || buttonIndex == kButtonConfirm);
}

}  // namespace fv
