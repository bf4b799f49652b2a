/*
 * Reports the screen on each appearance: after the base `viewDidAppear`, it stores the screen name
 * on its own tracker, or else on the default tracker, then sends an app-view hit.
 */
#include "trackedscreen/LMATrackedViewController.h"

#include "analytics/LMA.h"
#include "analytics/LMAFields.h"

namespace fv {

void LMATrackedViewController::viewDidAppear(bool animated) {
  platform::ViewController::viewDidAppear(animated);
  if (!screenName_) {
    lmaLogInfo("Tracked view controller missing view name.");
    return;
  }
  auto reportTo = tracker();
  if (!reportTo) reportTo = LMA::sharedInstance().defaultTracker();
  // With neither tracker available, nothing is set or sent.
  if (!reportTo) return;
  reportTo->lma_set(kLMAScreenName, screenName_);
  reportTo->lma_send(platform::Dictionary{{kLMAHitType, kLMAAppViewHit}});
}

}  // namespace fv
