#pragma once
// TaskDelegate receives the reports of an engine task: one message with the
// state, the detailed state (TaskState.h) and an object (null unless the
// report names one). Every method has an empty default, so any class can be
// a delegate and override only what it needs.
//
// Reports arrive on the run loop of the thread that runs the task. A task
// holds its delegate weakly: the creator keeps both alive, and a delegate
// that goes away simply stops receiving reports.

#include "engine/TaskState.h"
#include "platform/core/Value.h"

namespace fv {

class TaskDelegate {
 public:
  virtual ~TaskDelegate() = default;
  virtual void onNotify(TaskState state, DetailedState detailedState, const platform::Value& object) {
    (void)state, (void)detailedState, (void)object;
  }
};

}  // namespace fv
