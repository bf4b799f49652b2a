/*
 * The library's tracker operations. Each public operation records its usage letter and then calls
 * its lma_ form. lma_send checks the hit type, takes a throttle credit under the lock, stores the
 * usage sequence in the model, and copies the model with the hit laid over it. The copy is handed
 * to the dispatcher after the lock is released.
 */
#include "analytics/LMATrackerImpl.h"

#include <algorithm>

#include "analytics/LMA.h"
#include "analytics/LMAFields.h"
#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"

namespace fv {

using platform::Dictionary;
using platform::OptionalText;
using platform::Value;

std::shared_ptr<LMATrackerImpl> LMATrackerImpl::trackerWithDispatcher(std::shared_ptr<LMADispatchSender> dispatcher,
                                                                      std::string name) {
  if (!dispatcher) {
    lmaLogError("initialization failed: dispatcher is required.");
    return nullptr;
  }
  // `new` rather than make_shared, because the constructor is protected.
  return std::shared_ptr<LMATrackerImpl>(new LMATrackerImpl(std::move(dispatcher), std::move(name)));
}

LMATrackerImpl::LMATrackerImpl(std::shared_ptr<LMADispatchSender> dispatcher, std::string name)
    : dispatcher_(std::move(dispatcher)), name_(std::move(name)) {}

// ---------------------------------------------------------------- Permanent values

void LMATrackerImpl::set(std::string_view key, const OptionalText& value) {
  usageTracker_.track(LMAUsageAction::TrackerSet);
  lma_set(key, value);
}

void LMATrackerImpl::lma_set(std::string_view key, const OptionalText& value) {
  platform::MutexLock lock(mutex_);
  // Nothing is stored as the null marker, so the key stays present and the hit sends it as null.
  model_.setValue(key, value ? Value(*value) : Value());
}

void LMATrackerImpl::lma_set(const Dictionary& values) {
  platform::MutexLock lock(mutex_);
  // Entries are stored as they come, of any value type.
  for (const auto& [key, value] : values) model_.setValue(key, value);
}

OptionalText LMATrackerImpl::get(std::string_view key) {
  usageTracker_.track(LMAUsageAction::TrackerGet);
  return lma_get(key);
}

OptionalText LMATrackerImpl::lma_get(std::string_view key) {
  std::optional<Value> stored;
  {
    platform::MutexLock lock(mutex_);
    // Only the stored lookup is done under the lock.
    stored = model_.storedValue(key);
  }
  // A value from a method ("&cid" waits for the hit store's set-up) is
  // read outside the lock.
  const Value value = stored ? std::move(*stored) : LMATrackerModel::methodValueForKey(key);
  // The null marker and values that are not text, such as numbers, read as nothing.
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

// ---------------------------------------------------------------- Sending

void LMATrackerImpl::send(const Dictionary& hit) {
  usageTracker_.track(LMAUsageAction::TrackerSend);
  lma_send(hit);
}

void LMATrackerImpl::lma_send(const Dictionary& hit) {
  const Value& hitType = hit.get(kLMAHitType);
  // Only a warning: the hit goes on to the throttle and may be queued.
  if (!hitType.isString() || hitType.asString().empty()) lmaLogWarning("Bad or missing hit type.");
  std::shared_ptr<LMATrackerModel> model;
  {
    platform::MutexLock lock(mutex_);
    // Exempt hits skip takeTrackingCredit altogether. They spend no credit and do not move
    // lastTrackTime_.
    const bool exempt =
        hitType.isString() && (hitType.asString() == kLMATransactionHit || hitType.asString() == kLMAItemHit);
    if (!exempt && !takeTrackingCredit()) {
      lmaLogInfo("Excessive tracking detected and throttled.");
      return;
    }
    // Stored permanently under "&_u" before the copy, so the hit's own "&_u", laid on top, would
    // win.
    model_.setValue(kLMAUsage, Value(LMAUsageTracker::getUsageSequence()));
    model = model_.copyWithOverride(hit);
  }
  // Outside the lock, so the dispatcher's work cannot hold up other callers of this tracker.
  dispatcher_->queueModel(std::move(model));
}

bool LMATrackerImpl::takeTrackingCredit() {
  const double now = platform::Clock::current()->now().secondsSince1970;
  // No refill on the first hit, when lastTrackTime_ is still 0, or while the credits are full.
  if (lastTrackTime_ != 0 && trackingCredits_ < kMaxTrackingCredits) {
    const double elapsed = now - lastTrackTime_;
    // A clock that stood still or went back adds nothing. Example: 60 credits spent, 2 s later
    // there is 1 credit again.
    if (elapsed > 0) trackingCredits_ = std::min(kMaxTrackingCredits, trackingCredits_ + elapsed * kCreditsPerSecond);
  }
  // Updated even when the hit is then dropped, so the next refill counts from this attempt.
  lastTrackTime_ = now;
  if (trackingCredits_ < 1) return false;
  trackingCredits_ -= 1;
  return true;
}

}  // namespace fv
