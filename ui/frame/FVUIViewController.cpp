/*
 * Each override lets its platform base run its own appearance step first. It then tells the shared
 * usage reporter what happened: a full screen is reported by name as it appears, and a modal
 * screen is reported by name as it appears and without a name as it goes.
 */
#include "ui/frame/FVUIViewController.h"

#include "analytics/StatusEvent.h"

namespace fv {

void FVUIViewController::viewWillAppear(bool animated) {
  platform::ViewController::viewWillAppear(animated);
  StatusEvent::sharedInstance().viewWillAppear(screenName());
}

void FVUIModalViewController::viewWillAppear(bool animated) {
  platform::ViewController::viewWillAppear(animated);
  StatusEvent::sharedInstance().modalviewWillAppear(screenName());
}

void FVUIModalViewController::viewWillDisappear(bool animated) {
  platform::ViewController::viewWillDisappear(animated);
  StatusEvent::sharedInstance().modalviewWillDisappear();
}

void FVUIModalPrefViewController::viewWillAppear(bool animated) {
  platform::TableViewController::viewWillAppear(animated);
  StatusEvent::sharedInstance().modalviewWillAppear(screenName());
}

// Only the report happens here: the table base has no matching step, so subclasses call this
// themselves as they close.
void FVUIModalPrefViewController::viewWillDismiss() { StatusEvent::sharedInstance().modalviewWillDisappear(); }

}  // namespace fv
