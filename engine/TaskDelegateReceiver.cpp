/*
 * Forwards each report only while the weak delegate can still be locked, and drops it otherwise.
 */
#include "engine/TaskDelegateReceiver.h"

namespace fv {

void TaskDelegateReceiver::onNotify(TaskState state, DetailedState detailedState, const platform::Value& object) {
  if (auto delegate = delegate_.lock()) delegate->taskDelegateReceiverDelegateOnNotify(state, detailedState, object);
}

}  // namespace fv
