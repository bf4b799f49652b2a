#pragma once
// LMATrackedViewController is a screen that reports itself: each time it has
// appeared, its screen name becomes the permanent screen field ("&cd") of
// its tracker and an app-view hit is sent. The tracker is the one set here,
// or the analytics default tracker when none is set (or it is gone).
//
// Easy to get wrong: the analytics screen name is not the interface kit's
// screenName() (the class name used in printouts); a screen without an
// analytics name only logs "Tracked view controller missing view name." and
// sends nothing. The tracker is not owned. Main thread, like every screen.

#include <memory>
#include <string>

#include "analytics/LMATracker.h"
#include "platform/core/OptionalText.h"
#include "platform/ui/navigation/ViewController.h"

namespace fv {

class LMATrackedViewController : public platform::ViewController {
 public:
  using platform::ViewController::ViewController;

  std::shared_ptr<LMATracker> tracker() const { return tracker_.lock(); }
  void setTracker(const std::shared_ptr<LMATracker>& tracker) { tracker_ = tracker; }
  // The name the screen is reported under.
  const platform::OptionalText& trackedScreenName() const { return screenName_; }
  void setScreenName(platform::OptionalText screenName) { screenName_ = std::move(screenName); }

  void viewDidAppear(bool animated) override;

 private:
  std::weak_ptr<LMATracker> tracker_;
  platform::OptionalText screenName_;
};

}  // namespace fv
