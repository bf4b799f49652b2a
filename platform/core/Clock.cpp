#include "platform/core/Clock.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace platform {

namespace {

// The clock statics are never destroyed: background threads (dispatch
// timers, the network thread) still read the current clock while the
// process's static objects are being torn down at exit.
std::mutex& currentMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::shared_ptr<Clock>& currentSlot() {
  static auto* slot = new std::shared_ptr<Clock>(Clock::system());
  return *slot;
}

// Locks a caller's lock and a second mutex as one, in that order, so that a
// wait can release both atomically with respect to the condition variable.
class BothLocks {
 public:
  BothLocks(std::unique_lock<std::mutex>& outer, std::mutex& inner) : outer_(outer), inner_(inner) {}
  void lock() {
    outer_.lock();
    inner_.lock();
  }
  void unlock() {
    inner_.unlock();
    outer_.unlock();
  }

 private:
  std::unique_lock<std::mutex>& outer_;
  std::mutex& inner_;
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
  static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

std::shared_ptr<Clock> Clock::current() {
  std::lock_guard lock(currentMutex());
  return currentSlot();
}

void Clock::sleepUntil(MonoTime deadline) {
  std::mutex m;
  std::unique_lock lock(m);
  Condition never;
  never.waitUntil(lock, deadline, [] { return false; }, *this);
}

ScopedClock::ScopedClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(currentMutex());
  previous_ = std::exchange(currentSlot(), std::move(clock));
}

ScopedClock::~ScopedClock() {
  std::shared_ptr<Clock> replaced;
  std::lock_guard lock(currentMutex());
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
  std::lock_guard lock(mutex_);
  return Date::fromSeconds(wallOffset_ + elapsed_.count());
}

MonoTime ManualClock::monotonicNow() const {
  std::lock_guard lock(mutex_);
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
  Sleeper self{&cv, epoch_};
  sleepers_.push_back(&self);
  sleepersChanged_.notify_all();
  BothLocks both(lock, mutex_);
  cv.wait(both);
  std::erase(sleepers_, &self);
  mutex_.unlock();
}

void ManualClock::advance(Duration step) {
  if (!(step.count() > 0)) return;
  std::lock_guard lock(mutex_);
  elapsed_ += step;
  ++epoch_;
  for (auto* sleeper : sleepers_) sleeper->cv->notify_all();
}

void ManualClock::advanceTo(MonoTime target) {
  std::lock_guard lock(mutex_);
  if (!(target.time_since_epoch() > elapsed_)) return;
  elapsed_ = target.time_since_epoch();
  ++epoch_;
  for (auto* sleeper : sleepers_) sleeper->cv->notify_all();
}

std::size_t ManualClock::sleepersOfThisEpoch() const {
  return std::count_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper* s) { return s->epoch == epoch_; });
}

bool ManualClock::awaitSleepers(std::size_t count, Duration realTimeout) {
  std::unique_lock lock(mutex_);
  auto& real = *Clock::system();
  auto deadline = real.monotonicNow() + realTimeout;
  while (sleepersOfThisEpoch() < count) {
    if (real.monotonicNow() >= deadline) return false;
    real.blockUntil(sleepersChanged_, lock, deadline);
  }
  return true;
}

void ManualClock::setDate(Date date) {
  std::lock_guard lock(mutex_);
  wallOffset_ = date.secondsSince1970 - elapsed_.count();
}

}  // namespace platform
