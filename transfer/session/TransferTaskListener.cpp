/*
 * Passes a transfer task's notifications on to a weakly held delegate, tagged with the listener's
 * mode, and prints a mode by its history name. One mutex guards the delegate, so setDelegate,
 * delegate and onNotify see it whole.
 */
#include "transfer/session/TransferTaskListener.h"

#include <ostream>

#include "data/db/HistoryDBUtils.h"
#include "platform/core/Mutex.h"

namespace fv {

std::ostream& operator<<(std::ostream& out, TransferMode mode) {
  return out << HistoryDBUtils::getTransferModeString(code(mode));
}

TransferTaskListener::TransferTaskListener(TransferMode tag, std::weak_ptr<TransferTaskListenerDelegate> delegate)
    : mType_(tag), mDelegate_(std::move(delegate)) {}

std::shared_ptr<TransferTaskListenerDelegate> TransferTaskListener::delegate() const {
  platform::MutexLock lock(mutex_);
  return mDelegate_.lock();
}

void TransferTaskListener::setDelegate(std::weak_ptr<TransferTaskListenerDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  mDelegate_ = std::move(delegate);
}

// The delegate is locked under the mutex and called while it is still held. Once the delegate has
// been destroyed, the notification is dropped.
void TransferTaskListener::onNotify(TaskState state, DetailedState detailedState, const platform::Value& object) {
  platform::MutexLock lock(mutex_);
  if (auto delegate = mDelegate_.lock()) delegate->TransferTaskListenerOnNotify(mType_, state, detailedState, object);
}

}  // namespace fv
