/*
 * Builds the review prompt's alert and handles its answers; show() shows it only while
 * PrefWriteReview allows it and counts down on every call. The process-wide hostStore switch turns
 * both the showing and the counting off.
 */
#include "transfer/sharing/WriteReviewAlert.h"

#include <atomic>

#include "data/files/Utils.h"
#include "data/prefs/PrefWriteReview.h"
#include "platform/device/Localized.h"
#include "platform/ui/base/MainThread.h"

namespace fv {

using platform::localized;

std::shared_ptr<WriteReviewAlert> WriteReviewAlert::create() {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<WriteReviewAlert> prompt(new WriteReviewAlert());
  // weak_from_this is empty until a shared_ptr owns the object, so the alert's weak delegate can
  // only be set up after construction.
  prompt->init();
  return prompt;
}

void WriteReviewAlert::init() {
  alert_ = std::make_shared<platform::AlertView>(
      localized("like_ferrovane"), localized("leave_rating"), weak_from_this(), localized("no_thanks"),
      std::vector<std::string>{localized("write_a_review"), localized("remind_me_later")});
}

namespace {
std::atomic<bool> hostStore{true};
}  // namespace

bool WriteReviewAlert::setHostHasStore(bool hasStore) { return hostStore.exchange(hasStore); }
bool WriteReviewAlert::hostHasStore() { return hostStore; }

void WriteReviewAlert::show() {
  platform::checkMainThread("WriteReviewAlert::show");
  if (!hostStore) return;
  auto preference = PrefWriteReview::sharedInstance();
  // The visibility check keeps a second show() from stacking another copy of an alert that is
  // already up.
  if (preference->isEnableShow() && !alert_->isVisible()) alert_->show();
  // Counts even when nothing was shown, so the countdown moves forward on every call.
  preference->reduceCountdown();
}

void WriteReviewAlert::dismiss(bool animated) { alert_->dismissWithClickedButtonIndex(kButtonNoThanks, animated); }

void WriteReviewAlert::clickedButtonAtIndex(platform::AlertView&, int buttonIndex) {
  switch (buttonIndex) {
    case kButtonWriteAReview:
      Utils::goToAppStore();
      PrefWriteReview::sharedInstance()->setEnableShow(false);
      return;
    case kButtonNoThanks: PrefWriteReview::sharedInstance()->setEnableShow(false); return;
    default: return;  // "remind_me_later": the countdown brings it back
  }
}

}  // namespace fv
