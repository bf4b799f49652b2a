/*
 * Keeps the last error report's detailed state under mutex_ and passes it, with the final state,
 * to taskDidEnd() at the finished report.
 */
#include "transfer/tasks/TaskEndDelegate.h"

#include "platform/core/Mutex.h"

namespace fv {

void TaskEndDelegate::onNotify(TaskState state, DetailedState detailedState, const platform::Value&) {
  if (state == TaskState::Error) {
    platform::MutexLock lock(mutex_);
    error_ = detailedState;
    return;
  }
  // error() takes the lock on its own, so taskDidEnd runs without the lock held.
  if (state == TaskState::Finished) taskDidEnd(detailedState, error());
}

std::optional<DetailedState> TaskEndDelegate::error() const {
  platform::MutexLock lock(mutex_);
  return error_;
}

void TaskEndDelegate::forgetError() {
  platform::MutexLock lock(mutex_);
  error_.reset();
}

}  // namespace fv
