#include "http/LTKWaiters.h"

#include <algorithm>

namespace fv {

void LTKWaiters::waitUntil(const std::function<bool()>& done, platform::Duration timeout, Mode mode) {
  if (mode == Mode::Block) {
    std::unique_lock lock(mutex_);
    changed_.waitFor(lock, timeout, done);
    return;
  }
  auto loop = platform::RunLoop::current();
  {
    std::lock_guard lock(mutex_);
    loops_.push_back(loop);
  }
  loop->runUntil(done, timeout);
  std::lock_guard lock(mutex_);
  loops_.erase(std::find(loops_.begin(), loops_.end(), loop));
}

void LTKWaiters::wake() {
  std::vector<std::shared_ptr<platform::RunLoop>> loops;
  {
    std::lock_guard lock(mutex_);
    loops = loops_;
  }
  changed_.notifyAll();
  // A loop that waits looks at `done` again after any task.
  for (const auto& loop : loops) loop->post([] {});
}

}  // namespace fv
