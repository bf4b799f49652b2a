#pragma once
// TaskDelegateReceiver is a small adapter that can stand as a task's
// delegate and forwards every report to its own delegate under another
// message name, until cancel() detaches it. Like a task, it holds its
// delegate weakly.

#include <memory>

#include "engine/TaskDelegate.h"

namespace fv {

class TaskDelegateReceiverDelegate {
 public:
  virtual ~TaskDelegateReceiverDelegate() = default;
  virtual void taskDelegateReceiverDelegateOnNotify(TaskState state, DetailedState detailedState,
                                                    const platform::Value& object) {
    (void)state, (void)detailedState, (void)object;
  }
};

class TaskDelegateReceiver : public TaskDelegate {
 public:
  explicit TaskDelegateReceiver(std::weak_ptr<TaskDelegateReceiverDelegate> delegate)
      : delegate_(std::move(delegate)) {}

  void onNotify(TaskState state, DetailedState detailedState, const platform::Value& object) override;
  // Later reports go nowhere.
  void cancel() { delegate_.reset(); }

 private:
  std::weak_ptr<TaskDelegateReceiverDelegate> delegate_;
};

}  // namespace fv
