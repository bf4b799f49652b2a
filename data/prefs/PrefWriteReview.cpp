/*
 * Holds the review prompt's countdown and on/off switch in one instance per sandbox, filled from
 * the user defaults when it is created. Every read and write takes `mutex_`, and each change sets
 * the field and its preference together, through storeCountdown or setEnableShow.
 */
#include "data/prefs/PrefWriteReview.h"

#include "platform/core/Mutex.h"
#include "platform/storage/UserDefaults.h"

namespace fv {

using platform::UserDefaults;

std::shared_ptr<PrefWriteReview> PrefWriteReview::sharedInstance() {
  static PerSandbox<PrefWriteReview> shared;
  return shared.instance();
}

PrefWriteReview::PrefWriteReview() {
  auto& defaults = UserDefaults::standard();
  // A key never written leaves the field's default, so a first run starts at a countdown of 2 with
  // the prompt enabled.
  if (!defaults.objectForKey(kCountdownKey).isNull()) countdown_ = defaults.integerForKey(kCountdownKey);
  if (!defaults.objectForKey(kEnableShowKey).isNull()) enableShow_ = defaults.boolForKey(kEnableShowKey);
}

bool PrefWriteReview::isEnableShow() const {
  platform::MutexLock lock(mutex_);
  return countdown_ <= 0 && enableShow_;
}

std::int64_t PrefWriteReview::countdown() const {
  platform::MutexLock lock(mutex_);
  return countdown_;
}

void PrefWriteReview::initCountdown() {
  platform::MutexLock lock(mutex_);
  storeCountdown(kInitialCountdown);
}

void PrefWriteReview::reduceCountdown() {
  platform::MutexLock lock(mutex_);
  // Cycles 2, 1, 0, 2; a stored value below zero also starts over at 2.
  storeCountdown(countdown_ <= 0 ? kInitialCountdown : countdown_ - 1);
}

void PrefWriteReview::setEnableShow(bool enable) {
  platform::MutexLock lock(mutex_);
  enableShow_ = enable;
  UserDefaults::standard().setBool(kEnableShowKey, enable);
}

void PrefWriteReview::storeCountdown(std::int64_t value) {
  countdown_ = value;
  UserDefaults::standard().setInteger(kCountdownKey, value);
}

}  // namespace fv
