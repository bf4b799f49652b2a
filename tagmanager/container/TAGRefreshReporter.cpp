/*
 * Reads and clears the reporter's callback under its container's mutex; reportBegin calls the
 * callback only after that lock is released.
 */
#include "tagmanager/container/TAGRefreshReporter.h"


#include "platform/core/Mutex.h"
#include "tagmanager/container/TAGContainer.h"

namespace fv {

std::shared_ptr<TAGContainerCallback> TAGRefreshReporter::callback(TAGContainer& container) const {
  platform::MutexLock lock(container.mutex_);
  return callback_;
}

void TAGRefreshReporter::reportBegin() const {
  auto container = container_.lock();
  if (!container) return;
  if (auto callback = this->callback(*container)) callback->containerRefreshBegin(container, type_);
}

// With the container gone there is no mutex to take, so the callback is cleared directly.
void TAGRefreshReporter::close() {
  auto container = container_.lock();
  if (!container) {
    callback_.reset();
    return;
  }
  platform::MutexLock lock(container->mutex_);
  callback_.reset();
}

}  // namespace fv
