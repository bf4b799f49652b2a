#include "platform/core/Clock.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/core/Mutex.h"

namespace platform {

namespace {

// The clock statics are never destroyed: background threads (dispatch
// timers, the network thread) still read the current clock while the
// process's static objects are being torn down at exit.
Mutex& currentMutex() {
  static auto* m = new Mutex;
  return *m;
}

std::shared_ptr<Clock>& currentSlot() REQUIRES(currentMutex()) {
  static auto* slot = new std::shared_ptr<Clock>(Clock::system());
  return *slot;
}

// Locks a caller's lock and a second mutex as one, in that order, so that a
// wait can release both atomically with respect to the condition variable.
// Only the condition variable locks and unlocks it, within a wait during
// which the caller holds both as far as the lock analysis is concerned.
class BothLocks {
 public:
  BothLocks(std::unique_lock<std::mutex>& outer, Mutex& inner) : outer_(outer), inner_(inner) {}
  void lock() NO_THREAD_SAFETY_ANALYSIS {
    outer_.lock();
    inner_.lock();
  }
  void unlock() NO_THREAD_SAFETY_ANALYSIS {
    inner_.unlock();
    outer_.unlock();
  }

 private:
  std::unique_lock<std::mutex>& outer_;
  Mutex& inner_;
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
  static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

std::shared_ptr<Clock> Clock::current() {
  MutexLock lock(currentMutex());
  return currentSlot();
}

void Clock::sleepUntil(MonoTime deadline) {
  Mutex m;
  MutexLock lock(m);
  Condition never;
  while (never.waitUntil(m, deadline, *this)) {
  }
}

ScopedClock::ScopedClock(std::shared_ptr<Clock> clock) {
  MutexLock lock(currentMutex());
  previous_ = std::exchange(currentSlot(), std::move(clock));
}

ScopedClock::~ScopedClock() {
  std::shared_ptr<Clock> replaced;
  MutexLock lock(currentMutex());
  replaced = std::exchange(currentSlot(), std::move(previous_));
}

// --- SystemClock

Date SystemClock::now() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return Date::fromSeconds(std::chrono::duration_cast<Duration>(since).count());
}


namespace {

MonoTime realMonotonicNow() {
  return MonoTime(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()));
}

// What is left until `deadline` on the real clock, clamped so that a
// far-off deadline ("never") cannot overflow the conversion to the steady
// clock's integer ticks (callers loop anyway); none once it has passed.
std::optional<std::chrono::nanoseconds> realWaitUntil(MonoTime deadline) {
  constexpr double kLongestWait = 24 * 3600.0;
  const double remaining = std::min((deadline - realMonotonicNow()).count(), kLongestWait);
  if (!(remaining > 0)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Duration(remaining));
}

}  // namespace

MonoTime SystemClock::monotonicNow() const { return realMonotonicNow(); }

void SystemClock::blockUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                             MonoTime deadline) {
  if (auto wait = realWaitUntil(deadline)) cv.wait_for(lock, *wait);
}

void SystemClock::blockUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline) {
  if (auto wait = realWaitUntil(deadline)) cv.wait_for(lock, *wait);
}

// --- ManualClock

ManualClock::ManualClock(Date start) : wallOffset_(start.secondsSince1970) {}

Date ManualClock::now() const {
  MutexLock lock(mutex_);
  return Date::fromSeconds(wallOffset_ + elapsed_.count());
}

MonoTime ManualClock::monotonicNow() const {
  MutexLock lock(mutex_);
  return MonoTime(elapsed_);
}

void ManualClock::blockUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                             MonoTime deadline) {
  // The clock's mutex is held from the deadline check until the wait has
  // released it, and advance() notifies under that mutex: an advance cannot
  // slip between the check and the wait and be missed.
  mutex_.lock();
  if (MonoTime(elapsed_) >= deadline) {
    mutex_.unlock();
    return;
  }
  Sleeper self{&cv, epoch_, deadline != MonoTime::max()};
  sleepers_.push_back(&self);
  sleepersChanged_.notifyAll();
  BothLocks both(lock, mutex_);
  cv.wait(both);
  std::erase(sleepers_, &self);
  mutex_.unlock();
}

void ManualClock::advance(Duration step) {
  if (!(step.count() > 0)) return;
  MutexLock lock(mutex_);
  elapsed_ += step;
  ++epoch_;
  for (auto* sleeper : sleepers_) sleeper->cv->notify_all();
}

void ManualClock::advanceTo(MonoTime target) {
  MutexLock lock(mutex_);
  if (!(target.time_since_epoch() > elapsed_)) return;
  elapsed_ = target.time_since_epoch();
  ++epoch_;
  for (auto* sleeper : sleepers_) sleeper->cv->notify_all();
}

std::size_t ManualClock::sleepersOfThisEpoch(bool untimedToo) const {
  return std::count_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper* s) REQUIRES(mutex_) {
    return (untimedToo || s->timed) && s->epoch == epoch_;
  });
}

bool ManualClock::awaitSleepers(std::size_t count, Duration realTimeout) {
  return awaitCounted(count, realTimeout, false);
}

bool ManualClock::awaitWaiters(std::size_t count, Duration realTimeout) {
  return awaitCounted(count, realTimeout, true);
}

bool ManualClock::awaitCounted(std::size_t count, Duration realTimeout, bool untimedToo) {
  MutexLock lock(mutex_);
  auto& real = *Clock::system();
  auto deadline = real.monotonicNow() + realTimeout;
  while (sleepersOfThisEpoch(untimedToo) < count) {
    if (!sleepersChanged_.waitUntil(mutex_, deadline, real)) return false;
  }
  return true;
}

void ManualClock::setDate(Date date) {
  MutexLock lock(mutex_);
  wallOffset_ = date.secondsSince1970 - elapsed_.count();
}

}  // namespace platform
