#pragma once
// Clock is where every "now", sleep, timer and timed wait of the project gets
// its time. It has two faces: wall time (`now()`, a Date, which can jump when
// the system time is set) and monotonic time (`monotonicNow()`, a MonoTime,
// which only moves forward and is what deadlines and timers use).
//
// `Clock::current()` is the process-wide clock; `SystemClock` by default, a
// `ManualClock` in tests (installed with `ScopedClock`). Under a manual clock
// time stands still until the test calls `advance()`, which wakes every
// thread waiting on that clock, so a 300 s timer takes no real time.
//
// Easy to get wrong: a timed wait must go through `Condition` (or
// `Clock::sleepFor`), never through std::condition_variable::wait_for or
// std::this_thread::sleep_for, or a manual clock cannot wake it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdint>
#include <vector>

#include "platform/core/Date.h"
#include "platform/core/Mutex.h"

namespace platform {

class Clock;

// Durations are seconds as double; std::chrono durations convert implicitly
// (`std::chrono::milliseconds(250)`, `Duration(2.5)`).
using Duration = std::chrono::duration<double>;
// A point in monotonic time. Points of different clocks are not comparable.
using MonoTime = std::chrono::time_point<Clock, Duration>;

class Clock {
 public:
  virtual ~Clock() = default;

  // The process-wide clock. Holding the returned pointer keeps that clock
  // alive even if it is replaced meanwhile.
  static std::shared_ptr<Clock> current();
  // The real clock, whichever clock is current.
  static std::shared_ptr<Clock> system();

  virtual Date now() const = 0;
  virtual MonoTime monotonicNow() const = 0;

  // Blocks the calling thread until `deadline` has passed on this clock.
  void sleepUntil(MonoTime deadline);
  void sleepFor(Duration d) { sleepUntil(monotonicNow() + d); }

  // Low-level step of Condition: waits on `cv` (with `lock` held on entry and
  // on return) until notified, spuriously woken, or `deadline` has passed on
  // this clock. Returns at once when the deadline has already passed.
  virtual void blockUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          MonoTime deadline) = 0;
};

// A condition variable whose timed waits run on a Clock, so that advancing a
// manual clock wakes them. Used with a held platform::Mutex, or with a
// std::mutex held in a unique_lock as std::condition_variable is; notify
// after changing the guarded state.
//
// With a Mutex the caller tests the guarded state in its own loop, where the
// lock analysis sees the lock held (a predicate lambda would be a function of
// its own to it):
//   while (!ready_) condition_.wait(mutex_);
//   while (!ready_ && condition_.waitUntil(mutex_, deadline)) {}
class Condition {
 public:
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

  // One wait: until notified or spuriously woken. `mutex` is held on entry
  // and on return.
  void wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }

  // One timed wait: answers false at once when `deadline` has passed on
  // `clock`; else waits until notified, spuriously woken or the deadline
  // passes, and answers true. `mutex` is held on entry and on return.
  bool waitUntil(Mutex& mutex, MonoTime deadline, Clock& clock = *Clock::current()) REQUIRES(mutex) {
    if (clock.monotonicNow() >= deadline) return false;
    std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
    clock.blockUntil(cv_, lock, deadline);
    lock.release();
    return true;
  }

  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lock, Pred done) {
    cv_.wait(lock, done);
  }

  // Waits until `done()` holds or `deadline` has passed on `clock`; answers
  // `done()`.
  template <class Pred>
  bool waitUntil(std::unique_lock<std::mutex>& lock, MonoTime deadline, Pred done,
                 Clock& clock = *Clock::current()) {
    while (!done()) {
      if (clock.monotonicNow() >= deadline) return false;
      clock.blockUntil(cv_, lock, deadline);
    }
    return true;
  }

  template <class Pred>
  bool waitFor(std::unique_lock<std::mutex>& lock, Duration timeout, Pred done,
               Clock& clock = *Clock::current()) {
    return waitUntil(lock, clock.monotonicNow() + timeout, done, clock);
  }

 private:
  std::condition_variable_any cv_;
};

// The real clock: wall time from the system, monotonic time from
// std::chrono::steady_clock.
class SystemClock final : public Clock {
 public:
  Date now() const override;
  MonoTime monotonicNow() const override;
  void blockUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                  MonoTime deadline) override;
  // The same on a plain condition variable, for a waiter that knows it runs
  // on the real clock. A notify of std::condition_variable_any holds that
  // variable's inner mutex while it wakes the waiter, which then wants the
  // same mutex at once: a thread woken many times a second (a run loop fed
  // from another thread) would sleep a second time on each wake-up.
  static void blockUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline);
};

// A clock that moves only when told. Wall and monotonic time advance
// together; `setDate` moves the wall time alone, as a change of the system
// time would. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Date start = Date::fromSeconds(1'400'000'000));

  Date now() const override;
  MonoTime monotonicNow() const override;
  void blockUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                  MonoTime deadline) override;

  // Moves time forward (a negative or zero step does nothing) and wakes
  // every thread waiting on this clock so that it can see its deadline pass.
  void advance(Duration step);
  // Moves monotonic time forward to exactly `target` (nothing if it is not
  // later): a series of small steps that add up in floating point can fall
  // just short of a deadline computed once from the start.
  void advanceTo(MonoTime target);
  void setDate(Date date);

  // Waits in real time (at most `realTimeout`) until at least `count`
  // threads are blocked in timed waits on this clock having seen its latest
  // time; answers whether they are. Lets a test advance time only once
  // another thread is asleep, and know that an advance has been looked at.
  // A wait without a deadline is not counted: no advance ends it, and a
  // thread of the process's own (the timers' loop, idle) may sleep that way
  // on whichever clock is current, which would let a test advance before
  // the thread it waits for is asleep.
  bool awaitSleepers(std::size_t count, Duration realTimeout = Duration(10));
  // The same, counting waits without a deadline too: for a test of a wait
  // that an advance wakes without ending it.
  bool awaitWaiters(std::size_t count, Duration realTimeout = Duration(10));

 private:
  struct Sleeper {
    std::condition_variable_any* cv;
    std::uint64_t epoch;  // number of advances seen when it went to sleep
    bool timed;           // it has a deadline
  };
  std::size_t sleepersOfThisEpoch(bool untimedToo) const REQUIRES(mutex_);
  bool awaitCounted(std::size_t count, Duration realTimeout, bool untimedToo);

  mutable Mutex mutex_;
  double wallOffset_ GUARDED_BY(mutex_);    // wall seconds minus monotonic seconds
  Duration elapsed_ GUARDED_BY(mutex_){0};  // monotonic time since the clock was made
  std::uint64_t epoch_ GUARDED_BY(mutex_) = 0;
  std::vector<Sleeper*> sleepers_ GUARDED_BY(mutex_);
  Condition sleepersChanged_;
};

// Installs a clock as `Clock::current()` for its own lifetime and restores
// the previous one afterwards. Meant for tests; not for nesting across
// threads.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Clock> previous_;
};

}  // namespace platform
