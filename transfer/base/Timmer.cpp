/*
 * Runs the countdown loop under one mutex. Each start bumps a generation number and wakes any
 * sleeping loop, which then finds its number stale and returns without a message; stop() sets
 * isFinished_ and wakes the loop the same way. The loop measures elapsed time from a begin mark on
 * the monotonic clock and tells one tick per wake-up past each whole second. It releases the mutex
 * around every delegate call, so a delegate may call back into the countdown.
 */
#include "transfer/base/Timmer.h"

#include "platform/core/Mutex.h"
#include "platform/runtime/Dispatch.h"

namespace fv {

void Timmer::startInBackground(double timeout, std::weak_ptr<TimmerDelegate> delegate) {
  auto clock = platform::Clock::current();
  std::uint64_t generation;
  {
    platform::MutexLock lock(mutex_);
    isFinished_ = false;
    delegate_ = std::move(delegate);
    timeout_ = timeout;
    elapsed_ = 0;
    generation = ++generation_;
  }
  // The loop of an earlier start ends at once.
  wake_.notifyAll();
  // The countdown runs from now, however soon a worker takes it up.
  const platform::MonoTime begin = clock->monotonicNow();
  platform::DispatchQueue::global(platform::Priority::Background)
      ->async([self = shared_from_this(), generation, begin, clock = std::move(clock)]() mutable {
        self->countDown(generation, begin, std::move(clock));
      });
}

// Leaves the timeout, delegate and isFinished_ as they are, so after stop() countDown returns at
// once.
void Timmer::start() {
  auto clock = platform::Clock::current();
  std::uint64_t generation;
  {
    platform::MutexLock lock(mutex_);
    generation = ++generation_;
  }
  wake_.notifyAll();
  const platform::MonoTime begin = clock->monotonicNow();
  countDown(generation, begin, std::move(clock));
}

void Timmer::stop() {
  {
    platform::MutexLock lock(mutex_);
    isFinished_ = true;
    delegate_.reset();
  }
  wake_.notifyAll();
}

double Timmer::getRemaindTime() const {
  platform::MutexLock lock(mutex_);
  return timeout_ - elapsed_;
}

bool Timmer::isFinished() const {
  platform::MutexLock lock(mutex_);
  return isFinished_;
}

bool Timmer::isOver(std::uint64_t generation) const { return isFinished_ || generation != generation_; }

void Timmer::countDown(std::uint64_t generation, platform::MonoTime begin, std::shared_ptr<platform::Clock> clock) {
  platform::MutexLock lock(mutex_);
  if (isOver(generation)) return;
  // The next whole second to tell.
  double mark = 1.0;
  for (;;) {
    const double elapsed = (clock->monotonicNow() - begin).count();
    elapsed_ = elapsed;
    // A timeout of 0 breaks on the first pass: expiry with no tick. The comparison is strict: for
    // 3 s, ticks come at 1.01 and 2.01, and 3.01 ends the count, leaving -0.01 remaining.
    if (timeout_ == 0 || elapsed > timeout_) break;
    // One tick per wake-up: after a stall the ticks catch up a second at a
    // time.
    if (elapsed > mark) {
      mark += 1.0;
      auto listener = delegate_.lock();
      lock.unlock();
      // The mutex is released, so the delegate may call getRemaindTime() or stop() without
      // deadlock.
      if (listener) listener->TimmerTictoc();
      listener.reset();
      lock.lock();
    }
    const platform::MonoTime wakeUp = clock->monotonicNow() + platform::Duration(kInterval);
    // Sleeps until wakeUp; a notify that leaves this loop current sends it back to sleep.
    while (!isOver(generation) && wake_.waitUntil(mutex_, wakeUp, *clock)) {
    }
    if (isOver(generation)) return;
  }
  // Set before the delegate is told, so isFinished() already reads true when the expiry arrives.
  isFinished_ = true;
  auto listener = delegate_.lock();
  lock.unlock();
  if (listener) listener->TimmerOnExpired();
}

}  // namespace fv
