#pragma once
// OptionMenu is the sheet behind the overflow button of every main screen:
// the user's profile name on top, then the received box, the sent items,
// the keys on the server, friends, settings, the invitation and the review.
// Each row but the review tells the screen that showed the menu (its
// delegate) and then reports the row's usage click; the profile-name row
// asks the screen for the account screen and reports nothing; the review
// row restarts the review countdown and opens the store page. A host
// without a store (WriteReviewAlert::hostHasStore) shows no review row.
//
// Easy to get wrong: the buttons are numbered as the platform numbers them,
// the profile name (the destructive button) 0, the seven rows 1 to 7,
// cancel 8 (7 where there is no review row, so Cancel is told by the
// sheet's cancel index, never by its number); dismiss() goes through
// Cancel, which selects nothing. Parent and
// delegate are held weakly and an answer is bound to the sheet it came
// from: a choice that arrives after the screen went, or from a sheet that
// another showing replaced, does nothing at all.
//
// One shared instance; main thread only.

#include <memory>

#include "platform/core/Geometry.h"
#include "platform/ui/alerts/ActionSheet.h"
#include "ui/frame/MenuDelegates.h"

namespace platform {
class BarButtonItem;
class ViewController;
}  // namespace platform

namespace fv {

class OptionMenu : public platform::ActionSheetDelegate, public std::enable_shared_from_this<OptionMenu> {
 public:
  // The sheet's button numbers.
  enum Button : int {
    kButtonUserInfo = 0,
    kButtonReceivedFile = 1,
    kButtonSendImmediately = 2,
    kButtonSendOnServer = 3,
    kButtonFriends = 4,
    kButtonAppSettings = 5,
    kButtonIntroduceApp = 6,
    kButtonWriteAReview = 7,
    kButtonCancel = 8,
  };

  static std::shared_ptr<OptionMenu> sharedInstance();

  OptionMenu(const OptionMenu&) = delete;
  OptionMenu& operator=(const OptionMenu&) = delete;

  // Keep parent and delegate, take a sheet still shown away, and show a
  // new one from the bar item (animated as asked) or from `rect` in the
  // parent's view (animated).
  void showFromBarButtonItem(const platform::BarButtonItem& item, bool animated,
                             const std::shared_ptr<platform::ViewController>& parent,
                             const std::shared_ptr<OptionMenuDelegate>& delegate);
  void showFromRect(const platform::Rect& rect, const std::shared_ptr<platform::ViewController>& parent,
                    const std::shared_ptr<OptionMenuDelegate>& delegate);
  // Takes the sheet away as if cancel (8) had been chosen.
  void dismiss(bool animated);

  std::shared_ptr<platform::ActionSheet> getUIActionSheet();
  void didDismissWithButtonIndex(platform::ActionSheet& sheet, int buttonIndex) override;

  void onSelected_ACTION_USERINFO();
  void onSelected_ACTION_RECEIVED_FILE();
  void onSelected_ACTION_SEND_IMMEDIATELY();
  void onSelected_ACTION_SEND_ON_SERVER();
  void onSelected_ACTION_FRIENDS();
  void onSelected_ACTION_APP_SETTINGS();
  void onSelected_ACTION_INTRODUCE_APP();
  void onSelected_ACTION_WRITE_A_REVIEW();

  std::shared_ptr<platform::ActionSheet> uiActionSheet() const { return uiActionSheet_; }
  std::shared_ptr<platform::ViewController> parent() const { return parent_.lock(); }
  std::shared_ptr<OptionMenuDelegate> delegate() const { return delegate_.lock(); }

 private:
  OptionMenu() = default;
  // Keeps the pair and replaces the sheet; the new sheet, not yet shown.
  std::shared_ptr<platform::ActionSheet> replaceSheet(const std::shared_ptr<platform::ViewController>& parent,
                                                     const std::shared_ptr<OptionMenuDelegate>& delegate);
  // Sends `message` to the delegate, if it is still there, then reports
  // the click code.
  void tellDelegate(void (OptionMenuDelegate::*message)(), int clickCode);

  std::shared_ptr<platform::ActionSheet> uiActionSheet_;
  std::weak_ptr<platform::ViewController> parent_;
  std::weak_ptr<OptionMenuDelegate> delegate_;
};

}  // namespace fv
