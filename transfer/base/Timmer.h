#pragma once
// Timmer counts a key's remaining time down for the send screen: a loop on
// a background queue wakes once a second, tells the delegate of each whole
// second that has passed (TimmerTictoc) and of the end (TimmerOnExpired).
// Time is measured from the start of the countdown on the clock's
// monotonic time, so setting the device's time neither ends nor stretches
// it; every wait goes through the platform clock.
//
// Threads: both delegate messages come on the loop's thread; the delegate
// moves to the main thread itself. startInBackground(), stop() and
// getRemaindTime() may be called from any thread. A new start ends the
// loop of the previous one, and stop() wakes the loop, which ends without
// another message; a message already under way when stop() is called may
// still arrive, once.
//
// Easy to get wrong: the delegate is held weakly (a screen that went away
// hears nothing), and the loop keeps the countdown alive until it ends, so
// the owner may let go at any time. Make it with create().

#include <cstdint>
#include <memory>

#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"

namespace fv {

class TimmerDelegate {
 public:
  virtual ~TimmerDelegate() = default;
  // One more whole second has passed.
  virtual void TimmerTictoc() {}
  // The time is up.
  virtual void TimmerOnExpired() {}
};

class Timmer : public std::enable_shared_from_this<Timmer> {
 public:
  // Between two wake-ups of the loop.
  static constexpr double kInterval = 1.0;

  static std::shared_ptr<Timmer> create() { return std::make_shared<Timmer>(); }

  Timmer() = default;
  Timmer(const Timmer&) = delete;
  Timmer& operator=(const Timmer&) = delete;

  // Starts counting `timeout` seconds down (0: expired at once) on the
  // global queue of background priority, telling `delegate`; returns at
  // once. Ends the loop of an earlier start.
  void startInBackground(double timeout, std::weak_ptr<TimmerDelegate> delegate);
  // Counts the timeout and delegate of the last start down on the calling
  // thread, from now, blocking until the end; nothing after stop(). Ends
  // any other loop of this countdown.
  void start();
  // Ends the countdown without another message and forgets the delegate.
  void stop();

  // The timeout minus the time passed at the last wake-up, in seconds
  // (below 0 just before the expiry is told).
  double getRemaindTime() const EXCLUDES(mutex_);
  // Set by stop() and at the expiry; cleared by a start.
  bool isFinished() const EXCLUDES(mutex_);

 private:
  // Runs the countdown of start number `generation`, begun at `begin`.
  void countDown(std::uint64_t generation, platform::MonoTime begin, std::shared_ptr<platform::Clock> clock)
      EXCLUDES(mutex_);
  // Whether loop `generation` is to end without telling anything.
  bool isOver(std::uint64_t generation) const REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  // Wakes a sleeping loop when it is stopped or replaced.
  platform::Condition wake_;
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
  bool isFinished_ GUARDED_BY(mutex_) = false;
  double timeout_ GUARDED_BY(mutex_) = 0;
  double elapsed_ GUARDED_BY(mutex_) = 0;
  std::weak_ptr<TimmerDelegate> delegate_ GUARDED_BY(mutex_);
};

}  // namespace fv
