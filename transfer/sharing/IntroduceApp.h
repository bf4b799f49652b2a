#pragma once
// IntroduceApp is the tell-a-friend sheet of the option menu: a sheet whose
// heading does nothing and whose buttons send the invitation text
// ("announce_ferrovane") by e-mail or text message and, from interface
// version 6.0 on, as a social-network post (with the product's home page,
// the information dictionary's kHomePageUrlInfoKey) or as a tweet. Each
// channel opens the platform's composer over the screen that showed the
// sheet; mail or text that the device cannot send gets an alert instead.
//
// Easy to get wrong: the buttons are numbered as the platform numbers
// them, heading 0, channels from 1, cancel after the last channel, so the
// cancel button is 3 below 6.0 and 5 from 6.0 on; dismiss() goes through
// index 5, which selects nothing on either. The screen is held weakly: a
// choice made after it went away opens nothing.
//
// One shared instance; main thread only.

#include <memory>
#include <optional>

#include "platform/core/Url.h"
#include "platform/ui/alerts/ActionSheet.h"
#include "platform/ui/handoff/MailComposeViewController.h"
#include "platform/ui/handoff/MessageComposeViewController.h"

namespace platform {
class BarButtonItem;
class ViewController;
}  // namespace platform

namespace fv {

class IntroduceApp : public platform::ActionSheetDelegate,
                     public platform::MailComposeViewControllerDelegate,
                     public platform::MessageComposeViewControllerDelegate,
                     public std::enable_shared_from_this<IntroduceApp> {
 public:
  // The product's home page, attached to social-network posts.
  static constexpr const char* kHomePageUrlInfoKey = "FVHomePageURL";

  // The sheet's button numbers from 6.0 on (below it, 3 is cancel).
  static constexpr int kButtonHeading = 0;
  static constexpr int kButtonEmail = 1;
  static constexpr int kButtonTextMessage = 2;
  static constexpr int kButtonFeedPlaza = 3;
  static constexpr int kButtonTweet = 4;
  static constexpr int kButtonDismiss = 5;

  static std::shared_ptr<IntroduceApp> sharedInstance();

  IntroduceApp(const IntroduceApp&) = delete;
  IntroduceApp& operator=(const IntroduceApp&) = delete;

  // Keeps `parent`, takes a sheet still shown away, and shows a new one
  // from the bar item.
  void showFromBarButtonItem(const platform::BarButtonItem& item, bool animated,
                             const std::shared_ptr<platform::ViewController>& parent);
  std::shared_ptr<platform::ActionSheet> getUIActionSheet();
  // Takes the sheet away as if button 5 had been chosen.
  void dismiss(bool animated);

  void didDismissWithButtonIndex(platform::ActionSheet& sheet, int buttonIndex) override;

  void onSelected_ACTION_EMAIL();
  void onSelected_ACTION_TEXT_MESSAGE();
  void onSelected_ACTION_FEED_PLAZA();
  void onSelected_ACTION_TWEET();

  void mailComposeControllerDidFinish(platform::MailComposeViewController& composer, platform::MailComposeResult result,
                                      const std::optional<platform::Error>& error) override;
  void messageComposeViewControllerDidFinish(platform::MessageComposeViewController& composer,
                                             platform::MessageComposeResult result) override;

  // The home page as configured; none when absent or not an http(s) URL.
  static std::optional<platform::Url> homePageUrl();

  std::shared_ptr<platform::ActionSheet> uiActionSheet() const { return uiActionSheet_; }
  std::shared_ptr<platform::ViewController> parent() const { return parent_.lock(); }

 private:
  IntroduceApp() = default;
  // Shows the composer over the parent; nothing when the parent is gone.
  void present(std::shared_ptr<platform::ViewController> composer);
  // The composer goes, through the parent that showed it when it is still there.
  void dismissComposer(platform::ViewController& composer);

  std::shared_ptr<platform::ActionSheet> uiActionSheet_;
  std::weak_ptr<platform::ViewController> parent_;
};

}  // namespace fv
