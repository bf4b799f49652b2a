#pragma once
// TaskEndDelegate is a task delegate that cares only how its task ended:
// it remembers the detailed state of the last error report and, at the
// finished report, hands both to taskDidEnd(). Progress reports are
// ignored. The remembered error is cleared by forgetError(), for a
// delegate that runs a new task.

#include <optional>

#include "engine/TaskDelegate.h"
#include "platform/core/Mutex.h"

namespace fv {

class TaskEndDelegate : public TaskDelegate {
 public:
  void onNotify(TaskState state, DetailedState detailedState, const platform::Value& object) final;

  // The detailed state of the last error report; none before one.
  std::optional<DetailedState> error() const EXCLUDES(mutex_);

 protected:
  // The task has finished with `detailedState`; `error` is the detailed
  // state of its last error report (none when it reported none).
  virtual void taskDidEnd(DetailedState detailedState, std::optional<DetailedState> error) = 0;
  void forgetError() EXCLUDES(mutex_);

 private:
  mutable platform::Mutex mutex_;
  std::optional<DetailedState> error_ GUARDED_BY(mutex_);
};

}  // namespace fv
