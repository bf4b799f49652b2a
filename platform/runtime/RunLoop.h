#pragma once
// RunLoop is the event loop of one thread: it runs tasks posted to it (from
// any thread) and fires its timers, in the thread that runs it. Every thread
// has at most one, made on first use by `RunLoop::current()`; the loop of the
// process's main thread is `RunLoop::main()`.
//
// Time comes from `Clock::current()`: under a ManualClock, a test advances
// the clock and pumps the loop (`runOnce`, `runUntil`) and due timers fire in
// deadline order without real waiting.
//
// Easy to get wrong: only the owning thread may run the loop (checked in
// debug builds); posting, scheduling, invalidating and `stop()` are safe from
// any thread. A scheduled timer is kept by its loop until it fires (one-shot)
// or is invalidated: dropping the returned handle does not cancel it, so bind
// callbacks that may outlive their target with `bindWeak` (Weak.h). A task
// or timer must not let an exception escape: it would end the run in
// progress and reach whoever called it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/core/Clock.h"

namespace platform {

class RunLoop;

// A one-shot or repeating timer on a run loop. Made by RunLoop::schedule*.
class Timer {
 public:
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Stops the timer for good and releases its callback. From the loop's own
  // thread, the callback is not called after this returns; from another
  // thread, a call already under way may still finish.
  void invalidate();
  // True until invalidated or, for a one-shot timer, until it has fired.
  bool isValid() const;
  // Zero for a one-shot timer.
  Duration interval() const { return interval_; }

 private:
  friend class RunLoop;
  Timer(std::weak_ptr<RunLoop> loop, Duration interval, std::function<void()> fn);

  const std::weak_ptr<RunLoop> loop_;
  const Duration interval_;
  std::atomic<bool> valid_{true};
  // Guarded by the loop's mutex.
  std::shared_ptr<std::function<void()>> fn_;
  MonoTime deadline_{};
  std::uint64_t order_ = 0;
};

class RunLoop : public std::enable_shared_from_this<RunLoop> {
 public:
  using Task = std::function<void()>;

  // Outcome of one `runOnce`.
  enum class RunResult {
    Handled,    // at least one task or timer ran
    TimedOut,   // the wait ended with nothing to do
    Stopped,    // stop() ended it
    NoSources,  // nothing could ever happen: no timers, tasks or sources
  };

  // Keeps a loop counted as having an input source while it lives, so that
  // `runOnce` waits for it (a connection in flight holds one). Move-only.
  class Source {
   public:
    Source() = default;
    Source(Source&& other) noexcept;
    Source& operator=(Source&& other) noexcept;
    ~Source();

   private:
    friend class RunLoop;
    explicit Source(std::shared_ptr<RunLoop> loop);
    std::shared_ptr<RunLoop> loop_;
  };

  // The calling thread's loop, made on first use.
  static std::shared_ptr<RunLoop> current();
  // The loop of the process's main thread (usable from any thread).
  static std::shared_ptr<RunLoop> main();
  static bool isMainThread();

  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // --- Any thread.

  // Queues a task; tasks run in the order posted. Once the loop's thread has
  // ended, posted tasks are dropped (destroyed without running).
  void post(Task task);
  std::shared_ptr<Timer> schedule(Duration delay, Task fn);
  // First fires after `interval`, then every `interval` counted from the
  // time it was due (not from when it ran). Missed periods are skipped: a
  // late timer fires once and re-arms for its next period in the future.
  std::shared_ptr<Timer> scheduleRepeating(Duration interval, Task fn);
  // Ends the innermost run in progress, or the next run if none is.
  void stop();
  [[nodiscard]] Source attachSource();
  // True on the loop's own thread.
  bool isCurrent() const;
  // For another event loop that runs this one (a desktop toolkit's): a
  // descriptor that becomes readable whenever a task is posted, a timer is
  // added or stop() is called, made on first call and owned by the loop.
  // The other loop waits on it together with `nextTimerDeadline()`, then
  // calls `drainWakeDescriptor()` and `runOnce(0)` on this loop's thread.
  int wakeDescriptor();
  void drainWakeDescriptor();
  // When the earliest timer is due; nullopt without timers.
  std::optional<MonoTime> nextTimerDeadline() const;
  // Whether posted tasks wait to run.
  bool hasQueuedTasks() const;

  // --- The loop's own thread only.

  // Runs due timers and the tasks queued so far; if there were none, waits
  // (at most `maxWait`) for the first to become ready and runs it. Returns
  // at once with NoSources when the loop has no timers, tasks or sources.
  RunResult runOnce(Duration maxWait);
  // Runs until `done()` holds (answers true), or until the deadline passes
  // or stop() is called (answers done() then). Waits even with no sources,
  // so that a post from another thread can end it.
  bool runUntil(const std::function<bool()>& done, MonoTime deadline);
  bool runUntil(const std::function<bool()>& done, Duration timeout);
  bool runUntil(const std::function<bool()>& done);
  // Runs until the deadline passes or stop() is called.
  void runUntil(MonoTime deadline);
  void runFor(Duration d);
  // Runs until stop() is called.
  void run();

 private:
  friend class Timer;
  struct State;
  struct ThreadHolder;
  static thread_local ThreadHolder threadLoop_;
  enum class Wait { IfSources, Always };
  explicit RunLoop(long ownerThread);
  std::shared_ptr<Timer> addTimer(Duration delay, Duration interval, Task fn);
  RunResult runSlice(MonoTime waitDeadline, Wait wait);
  void removeTimer(Timer& timer);
  void retire();
  void checkThread() const;
  void signalWakeDescriptor();

  std::unique_ptr<State> state_;
  const long owner_;
};

}  // namespace platform
