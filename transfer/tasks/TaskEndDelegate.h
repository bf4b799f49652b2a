#pragma once
// TaskEndDelegate is a task delegate that cares only how its task ended:
// it remembers the detailed state of the last error report and, at the
// finished report, hands both to taskDidEnd(). Progress reports are
// ignored. The remembered error is cleared by forgetError(), for a
// delegate that runs a new task.

#include <mutex>
#include <optional>

#include "engine/TaskDelegate.h"

namespace fv {

class TaskEndDelegate : public TaskDelegate {
 public:
  void onNotify(TaskState state, DetailedState detailedState, const platform::Value& object) final;

  // The detailed state of the last error report; none before one.
  std::optional<DetailedState> error() const;

 protected:
  // The task has finished with `detailedState`; `error` is the detailed
  // state of its last error report (none when it reported none).
  virtual void taskDidEnd(DetailedState detailedState, std::optional<DetailedState> error) = 0;
  void forgetError();

 private:
  mutable std::mutex mutex_;
  std::optional<DetailedState> error_;
};

}  // namespace fv
