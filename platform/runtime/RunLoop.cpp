#include "platform/runtime/RunLoop.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace platform {

namespace {

long currentThreadId() {
  static thread_local const long tid = static_cast<long>(::syscall(SYS_gettid));
  return tid;
}

// The shortest period of a repeating timer, so that a zero or negative
// interval cannot make a slice fire the same timer for ever.
constexpr Duration kMinimumInterval{0.0001};

}  // namespace

struct RunLoop::State {
  struct TimerKey {
    MonoTime deadline;
    std::uint64_t order;
    bool operator<(const TimerKey& o) const {
      return deadline != o.deadline ? deadline < o.deadline : order < o.order;
    }
  };
  struct Posted {
    std::uint64_t order;
    Task task;
  };

  std::mutex mutex;
  // A loop waits on `realWake` under the real clock and on `wake` under
  // any other (a test's manual clock wakes it there); a notify goes to both.
  std::condition_variable_any wake;
  std::condition_variable realWake;
  std::deque<Posted> posted;
  std::map<TimerKey, std::shared_ptr<Timer>> timers;
  // One sequence for posts and timers: a slice runs only what was there
  // when it began, so work added meanwhile waits for the next slice.
  std::uint64_t nextOrder = 0;
  int sources = 0;
  bool stopRequested = false;
  bool retired = false;
  // The eventfd of wakeDescriptor(), -1 until asked for; never closed,
  // since a loop lives as long as its thread and the main loop for ever.
  std::atomic<int> wakeFd{-1};
  // The loop's thread is blocked in a wait (set and cleared under `mutex`
  // around the wait). Work added while it runs needs no wake-up: it is seen
  // before the next wait. Waking a running loop costs the adding thread a
  // notify and the loop a contended lock for nothing.
  bool waiting = false;

  bool hasSources() const { return sources > 0 || !timers.empty() || !posted.empty(); }
  // Outside `mutex`, so that the woken loop does not wait for it.
  void notifyWaiters() {
    realWake.notify_all();
    wake.notify_all();
  }
  // With `lock` held on entry and return.
  void waitUntil(Clock& clock, std::unique_lock<std::mutex>& lock, MonoTime deadline) {
    if (&clock == Clock::system().get()) {
      SystemClock::blockUntil(realWake, lock, deadline);
    } else {
      clock.blockUntil(wake, lock, deadline);
    }
  }
};

// --- Timer

Timer::Timer(std::weak_ptr<RunLoop> loop, Duration interval, std::function<void()> fn)
    : loop_(std::move(loop)), interval_(interval), fn_(std::make_shared<std::function<void()>>(std::move(fn))) {}

Timer::~Timer() = default;

void Timer::invalidate() {
  valid_ = false;
  if (auto loop = loop_.lock()) loop->removeTimer(*this);
}

bool Timer::isValid() const { return valid_; }

// --- Source

RunLoop::Source::Source(std::shared_ptr<RunLoop> loop) : loop_(std::move(loop)) {
  std::lock_guard lock(loop_->state_->mutex);
  ++loop_->state_->sources;
}

RunLoop::Source::Source(Source&& other) noexcept : loop_(std::move(other.loop_)) {}

RunLoop::Source& RunLoop::Source::operator=(Source&& other) noexcept {
  if (this != &other) {
    Source dropped(std::move(*this));
    loop_ = std::move(other.loop_);
  }
  return *this;
}

RunLoop::Source::~Source() {
  if (!loop_) return;
  std::lock_guard lock(loop_->state_->mutex);
  --loop_->state_->sources;
}

// --- Which loop

// Owns the calling thread's loop; when the thread ends, the loop is retired
// so that later posts to it are dropped instead of waiting for ever.
struct RunLoop::ThreadHolder {
  std::shared_ptr<RunLoop> loop;
  ~ThreadHolder() {
    if (loop) loop->retire();
  }
};

thread_local RunLoop::ThreadHolder RunLoop::threadLoop_;

std::shared_ptr<RunLoop> RunLoop::main() {
  // Never destroyed: threads that outlive main() may still post to it.
  static auto* const loop = new std::shared_ptr<RunLoop>(new RunLoop(static_cast<long>(::getpid())));
  return *loop;
}

bool RunLoop::isMainThread() { return currentThreadId() == static_cast<long>(::getpid()); }

std::shared_ptr<RunLoop> RunLoop::current() {
  if (!threadLoop_.loop) {
    threadLoop_.loop = isMainThread() ? main() : std::shared_ptr<RunLoop>(new RunLoop(currentThreadId()));
  }
  return threadLoop_.loop;
}

RunLoop::RunLoop(long ownerThread) : state_(std::make_unique<State>()), owner_(ownerThread) {}

RunLoop::~RunLoop() = default;

bool RunLoop::isCurrent() const { return currentThreadId() == owner_; }

void RunLoop::checkThread() const {
  assert(isCurrent() && "a run loop runs only on its own thread");
}

void RunLoop::retire() {
  std::deque<State::Posted> posted;
  std::map<State::TimerKey, std::shared_ptr<Timer>> timers;
  std::vector<std::shared_ptr<std::function<void()>>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    state_->retired = true;
    posted.swap(state_->posted);
    timers.swap(state_->timers);
    for (auto& [key, timer] : timers) {
      timer->valid_ = false;
      callbacks.push_back(std::move(timer->fn_));
    }
  }
  // Destroyed here, outside the lock: their destructors may post.
}

// --- Adding work

void RunLoop::post(Task task) {
  bool sleeping = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->retired) return;
    state_->posted.push_back({state_->nextOrder++, std::move(task)});
    sleeping = state_->waiting;
  }
  if (sleeping) state_->notifyWaiters();
  signalWakeDescriptor();
}

std::shared_ptr<Timer> RunLoop::schedule(Duration delay, Task fn) { return addTimer(delay, Duration(0), std::move(fn)); }

std::shared_ptr<Timer> RunLoop::scheduleRepeating(Duration interval, Task fn) {
  interval = std::max(interval, Duration(kMinimumInterval));
  return addTimer(interval, interval, std::move(fn));
}

std::shared_ptr<Timer> RunLoop::addTimer(Duration delay, Duration interval, Task fn) {
  std::shared_ptr<Timer> timer(new Timer(weak_from_this(), interval, std::move(fn)));
  std::shared_ptr<std::function<void()>> dropped;
  MonoTime now = Clock::current()->monotonicNow();
  bool sleeping = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->retired) {
      timer->valid_ = false;
      dropped = std::move(timer->fn_);
      return timer;
    }
    timer->deadline_ = now + delay;
    timer->order_ = state_->nextOrder++;
    state_->timers.emplace(State::TimerKey{timer->deadline_, timer->order_}, timer);
    sleeping = state_->waiting;
  }
  // A running loop reads the timers before its next wait.
  if (sleeping) state_->notifyWaiters();
  signalWakeDescriptor();
  return timer;
}

void RunLoop::removeTimer(Timer& timer) {
  std::shared_ptr<Timer> removed;
  std::shared_ptr<std::function<void()>> fn;
  std::lock_guard lock(state_->mutex);
  auto it = state_->timers.find({timer.deadline_, timer.order_});
  if (it != state_->timers.end() && it->second.get() == &timer) {
    removed = std::move(it->second);
    state_->timers.erase(it);
  }
  fn = std::move(timer.fn_);
  // The lock is released before `fn` and `removed` are destroyed (declared
  // earlier), since destroying a callback may post to this loop.
}

void RunLoop::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopRequested = true;
  }
  state_->notifyWaiters();
  signalWakeDescriptor();
}

RunLoop::Source RunLoop::attachSource() { return Source(shared_from_this()); }

// --- Run by another event loop

int RunLoop::wakeDescriptor() {
  std::lock_guard lock(state_->mutex);
  if (state_->wakeFd.load() < 0) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    state_->wakeFd.store(fd);
    // Work that came before anyone waited is not lost.
    if (fd >= 0 && (!state_->posted.empty() || state_->stopRequested)) {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  }
  return state_->wakeFd.load();
}

void RunLoop::signalWakeDescriptor() {
  const int fd = state_->wakeFd.load();
  if (fd < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void RunLoop::drainWakeDescriptor() {
  const int fd = state_->wakeFd.load();
  if (fd < 0) return;
  std::uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

std::optional<MonoTime> RunLoop::nextTimerDeadline() const {
  std::lock_guard lock(state_->mutex);
  if (state_->timers.empty()) return std::nullopt;
  return state_->timers.begin()->first.deadline;
}

bool RunLoop::hasQueuedTasks() const {
  std::lock_guard lock(state_->mutex);
  return !state_->posted.empty() || state_->stopRequested;
}

// --- Running

bool RunLoop::fireDueTimers(std::unique_lock<std::mutex>& lock, MonoTime now, std::uint64_t orderLimit) {
  auto& s = *state_;
  bool fired = false;
  while (!s.timers.empty() && !s.stopRequested) {
    auto it = s.timers.begin();
    if (it->first.deadline > now || it->first.order >= orderLimit) break;
    std::shared_ptr<Timer> timer = std::move(it->second);
    s.timers.erase(it);
    std::shared_ptr<std::function<void()>> fn = timer->fn_;
    if (timer->interval_ > Duration(0)) {
      // Re-armed before the call, so that the callback can invalidate it.
      MonoTime next = timer->deadline_ + timer->interval_;
      if (next <= now) {
        double missed = std::floor((now - timer->deadline_) / timer->interval_);
        next = timer->deadline_ + timer->interval_ * (missed + 1);
        while (next <= now) next += timer->interval_;
      }
      timer->deadline_ = next;
      timer->order_ = s.nextOrder++;
      s.timers.emplace(State::TimerKey{timer->deadline_, timer->order_}, timer);
    } else {
      timer->valid_ = false;
      timer->fn_.reset();
    }
    lock.unlock();
    if (fn && *fn) (*fn)();
    fn.reset();
    timer.reset();
    lock.lock();
    fired = true;
  }
  return fired;
}

bool RunLoop::runQueuedTasks(std::unique_lock<std::mutex>& lock, std::uint64_t orderLimit) {
  auto& s = *state_;
  bool ran = false;
  while (!s.posted.empty() && s.posted.front().order < orderLimit && !s.stopRequested) {
    Task task = std::move(s.posted.front().task);
    s.posted.pop_front();
    lock.unlock();
    if (task) task();
    task = nullptr;
    lock.lock();
    ran = true;
  }
  return ran;
}

RunLoop::RunResult RunLoop::runSlice(MonoTime waitDeadline, Wait wait) {
  checkThread();
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  for (bool first = true;; first = false) {
    if (s.stopRequested) {
      s.stopRequested = false;
      return RunResult::Stopped;
    }
    if (first && wait == Wait::IfSources && !s.hasSources()) return RunResult::NoSources;
    auto clock = Clock::current();
    MonoTime now = clock->monotonicNow();
    std::uint64_t limit = s.nextOrder;
    bool ran = fireDueTimers(lock, now, limit);
    ran = runQueuedTasks(lock, limit) || ran;
    if (ran) {
      if (s.stopRequested) continue;
      return RunResult::Handled;
    }
    if (now >= waitDeadline) return RunResult::TimedOut;
    if (!s.posted.empty()) continue;
    MonoTime wake = waitDeadline;
    if (!s.timers.empty()) wake = std::min(wake, s.timers.begin()->first.deadline);
    s.waiting = true;
    s.waitUntil(*clock, lock, wake);
    s.waiting = false;
  }
}

RunLoop::RunResult RunLoop::runOnce(Duration maxWait) {
  return runSlice(Clock::current()->monotonicNow() + maxWait, Wait::IfSources);
}

bool RunLoop::runUntil(const std::function<bool()>& done, MonoTime deadline) {
  checkThread();
  for (;;) {
    if (done && done()) return true;
    RunResult result = runSlice(deadline, Wait::Always);
    if (result != RunResult::Handled || Clock::current()->monotonicNow() >= deadline) return done && done();
  }
}

bool RunLoop::runUntil(const std::function<bool()>& done, Duration timeout) {
  return runUntil(done, Clock::current()->monotonicNow() + timeout);
}

bool RunLoop::runUntil(const std::function<bool()>& done) { return runUntil(done, MonoTime::max()); }

void RunLoop::runUntil(MonoTime deadline) { runUntil(nullptr, deadline); }

void RunLoop::runFor(Duration d) { runUntil(Clock::current()->monotonicNow() + d); }

void RunLoop::run() { runUntil(nullptr, MonoTime::max()); }

}  // namespace platform
