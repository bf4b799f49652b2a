#pragma once
// LMATrackerImpl is the library's tracker: it keeps the permanent field
// values of one property in an LMATrackerModel and, for each hit, lays the
// hit's fields over a copy of them and hands that copy to its dispatcher,
// which builds and stores it on the analytics thread.
//
// Hits are rate-limited: a tracker starts with 60 credits, each hit costs
// one, and credits come back at 0.5 a second (counted on the platform
// clock) up to 60; a hit that finds less than one credit is dropped.
// "transaction" and "item" hits are never dropped.
//
// Easy to get wrong: the tracker's lock guards the model and the throttle
// only. Nothing waits for the analytics thread while holding it: reading
// "&cid" may wait for the hit store's set-up, and the analytics thread
// itself reads the entry point while it builds hits.

#include <memory>
#include <string>

#include "analytics/LMABatchingDispatcher.h"
#include "analytics/LMATracker.h"
#include "analytics/LMATrackerModel.h"
#include "analytics/LMAUsageTracker.h"
#include "platform/core/Mutex.h"

namespace fv {

class LMATrackerImpl : public LMATracker {
 public:
  static constexpr double kMaxTrackingCredits = 60.0;
  static constexpr double kCreditsPerSecond = 0.5;

  // nullptr, with the error "initialization failed: dispatcher is
  // required.", without a dispatcher.
  static std::shared_ptr<LMATrackerImpl> trackerWithDispatcher(std::shared_ptr<LMADispatchSender> dispatcher,
                                                               std::string name);
  LMATrackerImpl(const LMATrackerImpl&) = delete;
  LMATrackerImpl& operator=(const LMATrackerImpl&) = delete;

  void set(std::string_view key, const platform::OptionalText& value) override;
  platform::OptionalText get(std::string_view key) override;
  void send(const platform::Dictionary& hit) override;
  std::string name() const override { return name_; }

  void lma_set(std::string_view key, const platform::OptionalText& value) override;
  platform::OptionalText lma_get(std::string_view key) override;
  // Warns "Bad or missing hit type." for a hit without "&t" and sends it
  // all the same; a throttled hit is dropped with the info line "Excessive
  // tracking detected and throttled.". Each hit that passes takes the usage
  // sequence into the permanent "&_u".
  void lma_send(const platform::Dictionary& hit) override;
  // lma_set for each entry.
  void lma_set(const platform::Dictionary& values);

  const std::shared_ptr<LMADispatchSender>& dispatcher() const { return dispatcher_; }

 protected:
  LMATrackerImpl(std::shared_ptr<LMADispatchSender> dispatcher, std::string name);

 private:
  // Under mutex_: the throttle. Refills the credits for the time since the
  // last hit, then takes one when there is one; false when the hit must be
  // dropped.
  bool takeTrackingCredit() REQUIRES(mutex_);

  // Fixed at creation.
  const std::shared_ptr<LMADispatchSender> dispatcher_;
  const std::string name_;
  LMAUsageTracker usageTracker_;

  platform::Mutex mutex_;
  LMATrackerModel model_ GUARDED_BY(mutex_);
  double trackingCredits_ GUARDED_BY(mutex_) = kMaxTrackingCredits;
  double lastTrackTime_ GUARDED_BY(mutex_) = 0;  // seconds, 0 before the first hit
};

}  // namespace fv
