/*
 * Gives each Thread its own RunLoop, which runs on a std::thread until stop() sets a flag and
 * posts a task to wake it. The caller and the thread share one State: the thread publishes its
 * loop there under the mutex, and start() waits on the condition until it appears. performOn
 * either runs a task inline or posts it, and with Wait::Yes it blocks on an Outcome until the
 * posted closure is destroyed.
 */
#include "platform/runtime/Thread.h"

#include <pthread.h>

#include <cassert>
#include <exception>

#include "platform/core/Mutex.h"

namespace platform {

namespace {
// Set only by setCurrentName, so threads that never call it answer an empty name.
thread_local std::string tThreadName;
}  // namespace

struct Thread::State {
  Mutex mutex;
  Condition started;
  std::shared_ptr<RunLoop> loop GUARDED_BY(mutex);
  std::atomic<bool> stopRequested{false};
};

Thread::Thread(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {}

Thread::~Thread() {
  stop();
  if (thread_.joinable()) {
    // A thread cannot join itself: let it end on its own.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void Thread::start() {
  assert(!thread_.joinable() && "a Thread starts once");
  // Captures copies of the shared State and the name, so the thread still has them after a detach
  // from ~Thread.
  thread_ = std::thread([state = state_, name = name_] {
    setCurrentName(name);
    auto loop = RunLoop::current();
    {
      MutexLock lock(state->mutex);
      state->loop = loop;
    }
    // Notifies after the lock is released; start() checks the loop under the lock, so a
    // notification can't be missed.
    state->started.notifyAll();
    // Returns once stop() has set the flag and a task has woken the loop to check it.
    loop->runUntil([&] { return state->stopRequested.load(); });
  });
  MutexLock lock(state_->mutex);
  while (state_->loop == nullptr) state_->started.wait(state_->mutex);
}

void Thread::stop() {
  state_->stopRequested = true;
  // An empty task wakes the loop so that it sees the request.
  if (auto loop = runLoop()) loop->post([] {});
}

void Thread::join() {
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<RunLoop> Thread::runLoop() const {
  MutexLock lock(state_->mutex);
  return state_->loop;
}

bool Thread::isCurrent() const {
  auto loop = runLoop();
  return loop && loop->isCurrent();
}

const std::string& Thread::currentName() { return tThreadName; }

void Thread::setCurrentName(std::string name) {
  // pthread names hold 15 bytes plus the terminator; e.g. "test.worker.long" is shown as
  // "test.worker.lon". The full name stays in tThreadName.
  constexpr std::size_t kSystemLimit = 15;
  ::pthread_setname_np(::pthread_self(), name.substr(0, kSystemLimit).c_str());
  tThreadName = std::move(name);
}

void performOn(RunLoop& loop, std::function<void()> task, Wait wait) {
  // Running inline also means that a Wait::Yes call from the loop's own thread can't deadlock
  // waiting for itself.
  if (loop.isCurrent()) {
    task();
    return;
  }
  if (wait == Wait::No) {
    loop.post(std::move(task));
    return;
  }

  struct Outcome {
    Mutex mutex;
    Condition cv;
    bool finished GUARDED_BY(mutex) = false;
    // Written by the task before the closure is destroyed; the reader sees it after it has seen
    // `finished` under the mutex.
    std::exception_ptr error;
  };
  // Signals the waiter when the posted task is destroyed: after it ran, or
  // unrun because the loop's thread has ended.
  struct Completion {
    explicit Completion(std::shared_ptr<Outcome> o) : outcome(std::move(o)) {}
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    std::shared_ptr<Outcome> outcome;
    ~Completion() {
      {
        MutexLock lock(outcome->mutex);
        outcome->finished = true;
      }
      outcome->cv.notifyAll();
    }
  };
  auto outcome = std::make_shared<Outcome>();
  auto completion = std::make_shared<Completion>(outcome);
  loop.post([completion, task = std::move(task)] {
    try {
      task();
    } catch (...) {
      completion->outcome->error = std::current_exception();
    }
  });
  // The posted closure must hold the last reference. Otherwise Completion would never be destroyed
  // and the wait below would never end.
  completion.reset();

  MutexLock lock(outcome->mutex);
  while (!outcome->finished) outcome->cv.wait(outcome->mutex);
  // The loop's thread was spared the exception, which the try block caught, and it is thrown in
  // the caller instead.
  if (outcome->error) std::rethrow_exception(outcome->error);
}

void performOn(Thread& thread, std::function<void()> task, Wait wait) {
  auto loop = thread.runLoop();
  assert(loop && "performOn a Thread that has not started");
  if (loop) performOn(*loop, std::move(task), wait);
}

}  // namespace platform
