#pragma once
// TAGDispatcher takes the pixel hits the tags fire (sendHitToUrl), throttles
// them (60 at once, then one every 2 s), wraps each in a redirect URL when
// one is set, keeps them in the hit store and sends them in passes of at
// most 40, oldest first, one request at a time: every dispatchInterval
// seconds (120 unless changed) while the network is reachable and hits are
// waiting, and once 1 s after it is made. A hit is deleted once answered
// 2xx, or dropped once its first failure is more than four hours old; a
// failure otherwise stamps the time of its first failure and the hit goes
// again in a later pass. Only http and https URLs are taken.
//
// Threads. sendHitToUrl and the setters may be called from any thread. The
// timers, the reactions to the store's hasHits and the network's
// isReachable, the passes and the request outcomes all run on "TAGThread";
// the getters of that state wait for it. Timers and delayed work hold the
// dispatcher weakly and do nothing once it is gone.
//
// Easy to get wrong: a pass starts only while no request of the previous one
// is still out, so a tick during a batch does nothing; the timer is made
// anew only when canScheduleDispatch changes or the interval does, so its
// phase survives everything else.

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "analytics/TAGLog.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Subscription.h"
#include "platform/runtime/Thread.h"
#include "tagmanager/dispatch/TAGDataProvider.h"
#include "tagmanager/dispatch/TAGNetworking.h"
#include "tagmanager/dispatch/TAGRateLimiter.h"

namespace fv {

class TAGDispatcher : public std::enable_shared_from_this<TAGDispatcher> {
 public:
  static constexpr double kDefaultDispatchInterval = 120.0;
  static constexpr double kInitialDispatchDelay = 1.0;
  static constexpr std::uint32_t kMaxRequestsPerDispatch = 40;
  static constexpr double kMaxTokens = 60.0;
  static constexpr double kSecondsPerToken = 2.0;
  // A hit whose first failure is older than this is given up.
  static constexpr double kMaxRetryAge = 14400.0;  // four hours

  // The process's dispatcher, on "LTK.sql" in the Library directory; made
  // once, thread-safely, on first use, and never destroyed.
  static const std::shared_ptr<TAGDispatcher>& instance();
  // A dispatcher on its own store and queue (the tests make their own).
  static std::shared_ptr<TAGDispatcher> create(std::shared_ptr<TAGDataProvider> store,
                                               std::shared_ptr<TAGNetworking> network);
  ~TAGDispatcher();
  TAGDispatcher(const TAGDispatcher&) = delete;
  TAGDispatcher& operator=(const TAGDispatcher&) = delete;

  // --- Any thread.

  // The pixel tag's entry point: throttled, wrapped, stored.
  void sendHitToUrl(std::string url);

  // Both set: each hit is stored as "<wrapperUrl>?<parameter>=<hit, encoded>".
  std::string wrapperUrl() const EXCLUDES(mutex_);
  void setWrapperUrl(std::string url) EXCLUDES(mutex_);
  std::string wrapperQueryParameter() const EXCLUDES(mutex_);
  void setWrapperQueryParameter(std::string parameter) EXCLUDES(mutex_);
  // Where the throttle's warning goes; TAGLog while none is set (or gone).
  std::shared_ptr<TAGLogger> logger() const EXCLUDES(mutex_);
  void setLogger(std::weak_ptr<TAGLogger> logger) EXCLUDES(mutex_);

  // 0 or less switches periodic sending off.
  double dispatchInterval() const;
  void setDispatchInterval(double seconds);
  std::uint32_t maxRequestsPerDispatch() const;
  void setMaxRequestsPerDispatch(std::uint32_t count);

  const std::shared_ptr<TAGDataProvider>& store() const { return store_; }
  const std::shared_ptr<TAGNetworking>& network() const { return network_; }
  const std::shared_ptr<TAGRateLimiter>& rateLimiter() const { return rateLimiter_; }

  // --- Any thread; these wait for "TAGThread".

  // The network is reachable and the store holds hits.
  bool canDispatch() const;
  // canDispatch() with a positive interval.
  bool canScheduleDispatch() const;
  // The running timer's interval; 0 without one.
  double timerInterval() const;
  // Requests of the batch in flight.
  std::size_t operationCount() const;
  // A pass now.
  void dispatch();

 private:
  TAGDispatcher(std::shared_ptr<TAGDataProvider> store, std::shared_ptr<TAGNetworking> network);
  void init();
  // Runs `task` with the dispatcher on "TAGThread" unless it is gone by then.
  void onTagThread(std::function<void(TAGDispatcher&)> task, platform::Wait wait);
  // A value read on "TAGThread", the caller waiting.
  template <class T>
  T readOnTagThread(T (*read)(const TAGDispatcher&)) const;

  // --- "TAGThread" only.
  bool canDispatchNow() const;
  bool canScheduleDispatchNow() const;
  // Sets canScheduleDispatch anew from what it depends on.
  void dependenciesChanged();
  void canScheduleDispatchChanged(bool oldValue, bool newValue);
  void initialDispatch();
  void timerFired();
  void dispatchNow();
  void sendHits(std::vector<TAGHit> hits);
  void hitSent(const TAGHit& hit, const std::shared_ptr<TAGNetOperation>& operation);
  void rescheduleDispatch();
  void startTimer();
  void cancelTimer();

  // Fixed at creation.
  const std::shared_ptr<TAGDataProvider> store_;
  const std::shared_ptr<TAGNetworking> network_;
  const std::shared_ptr<TAGRateLimiter> rateLimiter_;

  mutable platform::Mutex mutex_;
  std::string wrapperUrl_ GUARDED_BY(mutex_);
  std::string wrapperQueryParameter_ GUARDED_BY(mutex_);
  std::weak_ptr<TAGLogger> logger_ GUARDED_BY(mutex_);

  // Set on "TAGThread"; its observer is the dispatcher itself.
  platform::Observable<bool> canScheduleDispatch_{false};
  platform::Subscription hasHitsObservation_;
  platform::Subscription reachableObservation_;
  platform::Subscription canScheduleObservation_;

  // "TAGThread" only.
  double dispatchInterval_ = kDefaultDispatchInterval;
  std::uint32_t maxRequestsPerDispatch_ = kMaxRequestsPerDispatch;
  std::set<std::shared_ptr<TAGNetOperation>> operations_;
  std::shared_ptr<platform::Timer> timer_;
  std::shared_ptr<platform::Timer> initialTimer_;
};

}  // namespace fv
