#include "transfer/tasks/TaskEndDelegate.h"

namespace fv {

void TaskEndDelegate::onNotify(TaskState state, DetailedState detailedState, const platform::Value&) {
  if (state == TaskState::Error) {
    std::lock_guard lock(mutex_);
    error_ = detailedState;
    return;
  }
  if (state == TaskState::Finished) taskDidEnd(detailedState, error());
}

std::optional<DetailedState> TaskEndDelegate::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void TaskEndDelegate::forgetError() {
  std::lock_guard lock(mutex_);
  error_.reset();
}

}  // namespace fv
