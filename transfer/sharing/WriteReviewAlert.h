#pragma once
// WriteReviewAlert asks, after a transfer, whether the user would rate the
// application: at most every third show() (the countdown of PrefWriteReview)
// and never again once the user has answered "no_thanks" or
// "write_a_review" (which opens the store page). "remind_me_later" leaves
// the countdown to bring it back.
//
// Easy to get wrong: every show() counts, shown or not, so a new prompt
// continues the stored countdown; dismiss() (a screen going away) is not an
// answer. The owner keeps the prompt while its alert may be up: the alert
// holds it weakly. Main thread only.

#include <memory>

#include "platform/ui/alerts/AlertView.h"

namespace fv {

class WriteReviewAlert : public platform::AlertViewDelegate, public std::enable_shared_from_this<WriteReviewAlert> {
 public:
  static constexpr int kButtonNoThanks = 0;
  static constexpr int kButtonWriteAReview = 1;
  static constexpr int kButtonRemindMeLater = 2;

  // A prompt with its alert built.
  static std::shared_ptr<WriteReviewAlert> create();

  WriteReviewAlert(const WriteReviewAlert&) = delete;
  WriteReviewAlert& operator=(const WriteReviewAlert&) = delete;

  // Whether the host has a store page to rate the application on (a
  // phone has); on a host without one (a desktop, where the program comes
  // as a package) show() neither asks nor counts. Process-wide, set by the
  // host program at start; a test that sets it puts it back. Answers the
  // setting before.
  static bool setHostHasStore(bool hasStore);
  static bool hostHasStore();

  // Shows the alert when the countdown allows it, then counts down.
  void show();
  // Takes the alert away as if "no_thanks" had been chosen, without its effect.
  void dismiss(bool animated);
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;

  const std::shared_ptr<platform::AlertView>& alert() const { return alert_; }

 private:
  WriteReviewAlert() = default;
  void init();

  std::shared_ptr<platform::AlertView> alert_;
};

}  // namespace fv
