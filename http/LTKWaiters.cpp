/*
 * Waits in one of two ways. A blocking waiter sleeps on the condition under the mutex until `done`
 * holds or the deadline passes. A run-loop waiter runs its loop while that loop is listed in
 * loops_. wake() notifies the sleepers and posts an empty task to each listed loop.
 */
#include "http/LTKWaiters.h"

#include <algorithm>

#include "platform/core/Mutex.h"

namespace fv {

void LTKWaiters::waitUntil(const std::function<bool()>& done, platform::Duration timeout, Mode mode) {
  if (mode == Mode::Block) {
    platform::MutexLock lock(mutex_);
    auto& clock = *platform::Clock::current();
    const platform::MonoTime until = clock.monotonicNow() + timeout;
    while (!done() && changed_.waitUntil(mutex_, until, clock)) {
    }
    return;
  }
  auto loop = platform::RunLoop::current();
  {
    platform::MutexLock lock(mutex_);
    loops_.push_back(loop);
  }
  loop->runUntil(done, timeout);
  platform::MutexLock lock(mutex_);
  loops_.erase(std::find(loops_.begin(), loops_.end(), loop));
}

void LTKWaiters::wake() {
  std::vector<std::shared_ptr<platform::RunLoop>> loops;
  {
    platform::MutexLock lock(mutex_);
    // The list is copied so that the posts below run without the mutex held.
    loops = loops_;
  }
  changed_.notifyAll();
  // A loop that waits looks at `done` again after any task.
  for (const auto& loop : loops) loop->post([] {});
}

}  // namespace fv
