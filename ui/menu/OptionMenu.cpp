/*
 * Builds the overflow sheet and turns the sheet's answer into one action. Each showing keeps the
 * parent and delegate weakly, takes any old sheet away through Cancel and makes a new one, which
 * is the only sheet whose answer counts. didDismissWithButtonIndex drops answers from replaced
 * sheets, answers that come after the parent went, and Cancel. It then dispatches by button
 * number: most rows tell the delegate and then report a usage click, the profile row tells the
 * delegate only, and the review row restarts the countdown and opens the store.
 */
#include "ui/menu/OptionMenu.h"

#include "analytics/StatusEvent.h"
#include "data/files/Utils.h"
#include "data/prefs/PrefManager.h"
#include "data/prefs/PrefWriteReview.h"
#include "platform/device/Localized.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/navigation/ViewController.h"
#include "transfer/sharing/WriteReviewAlert.h"

namespace fv {

using platform::localized;

namespace {

// The received box has no code of its own: 0 reports as "RECV_BOX".
constexpr int kClickReceivedBox = 0;

// StatusEvent::onClick takes a plain int, so each row's click code is passed on as its enum value.
constexpr int clickOf(StatusEventClickCode code) { return static_cast<int>(code); }

}  // namespace

// The function-local static is made on the first call and shared after that. The constructor is
// private, so `new` is used here rather than make_shared.
std::shared_ptr<OptionMenu> OptionMenu::sharedInstance() {
  static const std::shared_ptr<OptionMenu> shared(new OptionMenu());
  return shared;
}

// The rows are listed in Button order, 1 to 6, and the profile name becomes button 0. With the
// review row the sheet has 7 rows and Cancel is 8; without it, Cancel becomes 7.
std::shared_ptr<platform::ActionSheet> OptionMenu::getUIActionSheet() {
  std::vector<std::string> rows{localized("menu_receive_box"),     localized("menu_send_instantly"),
                                localized("menu_send_on_server"),  localized("menu_friends"),
                                localized("menu_app_settings"),    localized("menu_introduce_ferrovane")};
  // The review row opens the store's page: a host without a store (a
  // desktop, where the program comes as a package) has no row for it, and
  // Cancel moves up into its place.
  if (WriteReviewAlert::hostHasStore()) rows.push_back(localized("menu_write_a_review"));
  // weak_from_this needs this menu to be owned by a shared_ptr, which sharedInstance guarantees;
  // the sheet then reports back without keeping the menu alive.
  return std::make_shared<platform::ActionSheet>("", weak_from_this(), localized("btn_cancel"),
                                                 PrefManager::getProfileName(), rows);
}

std::shared_ptr<platform::ActionSheet> OptionMenu::replaceSheet(const std::shared_ptr<platform::ViewController>& parent,
                                                               const std::shared_ptr<OptionMenuDelegate>& delegate) {
  // The new pair is stored before the old sheet is taken away. The old sheet is dismissed through
  // Cancel, which selects nothing. Once uiActionSheet_ is replaced, any later answer from the old
  // sheet fails the identity check.
  parent_ = parent;
  delegate_ = delegate;
  dismiss(false);
  uiActionSheet_ = getUIActionSheet();
  return uiActionSheet_;
}

void OptionMenu::showFromBarButtonItem(const platform::BarButtonItem& item, bool animated,
                                       const std::shared_ptr<platform::ViewController>& parent,
                                       const std::shared_ptr<OptionMenuDelegate>& delegate) {
  platform::checkMainThread("OptionMenu::showFromBarButtonItem");
  replaceSheet(parent, delegate)->showFromBarButtonItem(item, animated);
}

void OptionMenu::showFromRect(const platform::Rect& rect, const std::shared_ptr<platform::ViewController>& parent,
                              const std::shared_ptr<OptionMenuDelegate>& delegate) {
  platform::checkMainThread("OptionMenu::showFromRect");
  auto sheet = replaceSheet(parent, delegate);
  // Without a parent there is no view to point from, so the new sheet is kept but never shown.
  if (parent) sheet->showFromRect(rect, *parent->view(), true);
}

void OptionMenu::dismiss(bool animated) {
  // Dismissing through the cancel index means didDismissWithButtonIndex sees Cancel and runs no
  // row; with no sheet, nothing happens.
  if (uiActionSheet_) uiActionSheet_->dismissWithClickedButtonIndex(uiActionSheet_->cancelButtonIndex(), animated);
}

void OptionMenu::didDismissWithButtonIndex(platform::ActionSheet& sheet, int buttonIndex) {
  // A sheet that a later showing replaced answers nobody; nor does one
  // whose screen has gone meanwhile.
  if (&sheet != uiActionSheet_.get()) return;
  // The sheet is cleared before the row acts, so a sheet that the row itself shows is not wiped
  // out afterwards.
  uiActionSheet_.reset();
  // Cancel is where the review row is on a host without a store.
  if (!parent_.lock() || buttonIndex == sheet.cancelButtonIndex()) return;
  switch (buttonIndex) {
    case kButtonUserInfo: return onSelected_ACTION_USERINFO();
    case kButtonReceivedFile: return onSelected_ACTION_RECEIVED_FILE();
    case kButtonSendImmediately: return onSelected_ACTION_SEND_IMMEDIATELY();
    case kButtonSendOnServer: return onSelected_ACTION_SEND_ON_SERVER();
    case kButtonFriends: return onSelected_ACTION_FRIENDS();
    case kButtonAppSettings: return onSelected_ACTION_APP_SETTINGS();
    case kButtonIntroduceApp: return onSelected_ACTION_INTRODUCE_APP();
    case kButtonWriteAReview: return onSelected_ACTION_WRITE_A_REVIEW();
    // Any number outside 0 to 7 is ignored.
    default: return;
  }
}

void OptionMenu::tellDelegate(void (OptionMenuDelegate::*message)(), int clickCode) {
  // The message goes first and the click is reported after it. The click is reported even if the
  // delegate is gone by then.
  if (auto delegate = delegate_.lock()) ((*delegate).*message)();
  StatusEvent::sharedInstance().onClick(clickCode);
}

// The profile name leads to the account screen, which no other row reaches;
// it is no usage click.
void OptionMenu::onSelected_ACTION_USERINFO() {
  // This row calls the delegate directly and never reaches tellDelegate, so no click is reported.
  if (auto delegate = delegate_.lock()) delegate->optionMenuDelegateOnSelectedUserInfo();
}

void OptionMenu::onSelected_ACTION_RECEIVED_FILE() {
  // The received box uses code 0, which has no StatusEventClickCode of its own.
  tellDelegate(&OptionMenuDelegate::optionMenuDelegateOnSelectedReceivedFile, kClickReceivedBox);
}

void OptionMenu::onSelected_ACTION_SEND_IMMEDIATELY() {
  tellDelegate(&OptionMenuDelegate::optionMenuDelegateOnSelectedSendImmediately, clickOf(StatusEventClickCode::SentFile));
}

void OptionMenu::onSelected_ACTION_SEND_ON_SERVER() {
  tellDelegate(&OptionMenuDelegate::optionMenuDelegateOnSelectedSendOnServer,
               clickOf(StatusEventClickCode::FileOnServer));
}

void OptionMenu::onSelected_ACTION_FRIENDS() {
  tellDelegate(&OptionMenuDelegate::optionMenuDelegateOnSelectedFriends, clickOf(StatusEventClickCode::DeviceList));
}

void OptionMenu::onSelected_ACTION_APP_SETTINGS() {
  tellDelegate(&OptionMenuDelegate::optionMenuDelegateOnSelectedAppSettings,
               clickOf(StatusEventClickCode::AppSettings));
}

void OptionMenu::onSelected_ACTION_INTRODUCE_APP() {
  tellDelegate(&OptionMenuDelegate::optionMenuDelegateOnSelectedIntroduceApp,
               clickOf(StatusEventClickCode::IntroduceApp));
}

void OptionMenu::onSelected_ACTION_WRITE_A_REVIEW() {
  // The countdown restarts before the store opens. No delegate is told and no click is reported.
  PrefWriteReview::sharedInstance()->initCountdown();
  Utils::goToAppStore();
}

}  // namespace fv
