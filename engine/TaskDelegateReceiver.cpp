#include "engine/TaskDelegateReceiver.h"

namespace fv {

void TaskDelegateReceiver::onNotify(int state, int detailedState, const platform::Value& object) {
  if (auto delegate = delegate_.lock()) delegate->taskDelegateReceiverDelegateOnNotify(state, detailedState, object);
}

}  // namespace fv
