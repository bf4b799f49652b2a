/*
 * Starts one push of a key to a device and reports how it ended: run() makes a PushKeyTask with
 * this container as its weak end delegate, stores it under the lock and runs it. When the task
 * ends, the delegate hears of a failure for any state other than FinishedSuccess, and then that
 * the container finished. run() has no guard, so each call starts and stores a new task.
 */
#include "transfer/tasks/PushKeyTaskContainer.h"

#include "data/prefs/PrefValue.h"
#include "platform/core/Mutex.h"

namespace fv {

void PushKeyTaskContainer::run() {
  auto task = BaseTask::create<PushKeyTask>(weak_from_this(), key_, deviceId_, sealed_);
  task->setOptionValues(std::make_shared<PrefValue>());
  {
    platform::MutexLock lock(mutex_);
    // Stored under the lock so that pushKeyTask() can return the running task from any thread.
    pushKeyTask_ = task;
  }
  task->run();
}

std::shared_ptr<PushKeyTask> PushKeyTaskContainer::pushKeyTask() const {
  platform::MutexLock lock(mutex_);
  return pushKeyTask_;
}

// The error detail is ignored, so a "no such key" ending counts as a failed push.
void PushKeyTaskContainer::taskDidEnd(DetailedState detailedState, std::optional<DetailedState>) {
  auto listener = delegate_.lock();
  // With the delegate gone, neither message is sent.
  if (!listener) return;
  if (detailedState != DetailedState::FinishedSuccess) listener->pushKeyTaskContainerOnFail();
  listener->pushKeyTaskContainerDidFinish(*this);
}

}  // namespace fv
