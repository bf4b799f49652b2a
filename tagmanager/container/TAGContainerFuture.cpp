/*
 * Stores one container and lets any thread wait for it by running its own run loop. get() records
 * the caller's loop under the same lock that guards the done flag, then runs that loop until
 * isDone() turns true. setContainer() stores the container, sets the flag and posts an empty task
 * to each recorded loop that still exists, so a loop with nothing else to run returns and checks
 * again. TAGFutureNotifier only forwards an opener's delivery to setContainer().
 */
#include "tagmanager/container/TAGContainerFuture.h"

#include <utility>

#include "platform/core/Mutex.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

std::shared_ptr<TAGContainer> TAGContainerFutureImpl::get() {
  auto loop = platform::RunLoop::current();
  {
    platform::MutexLock lock(mutex_);
    if (done_) return container_;
    // The loop is recorded under the same lock as the check above, so a setContainer() after that
    // check always finds it and wakes it.
    waitingLoops_.push_back(loop);
  }
  const auto stored = [this] { return isDone(); };
  while (!loop->runUntil(stored, platform::Duration(0.1))) {
  }
  platform::MutexLock lock(mutex_);
  return container_;
}

bool TAGContainerFutureImpl::isDone() const {
  platform::MutexLock lock(mutex_);
  return done_;
}

void TAGContainerFutureImpl::setContainer(std::shared_ptr<TAGContainer> container) {
  std::vector<std::weak_ptr<platform::RunLoop>> waiting;
  {
    platform::MutexLock lock(mutex_);
    container_ = std::move(container);
    done_ = true;
    waiting = std::exchange(waitingLoops_, {});
  }
  // A waiting loop may have nothing else to run: wake it to see the result.
  for (const auto& weakLoop : waiting)
    if (auto loop = weakLoop.lock()) loop->post([] {});
}

void TAGFutureNotifier::containerAvailable(const std::shared_ptr<TAGContainer>& container) {
  future_->setContainer(container);
}

}  // namespace fv
