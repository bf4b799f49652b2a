#pragma once
// TransferTaskListener stands between one engine transfer task and the
// transfer session: it is the task's delegate, and it hands each report on
// with its tag (the TransferMode of the kind of task it listens to), so that
// the session knows which of its tasks spoke.
//
// Easy to get wrong: it forwards while holding its own lock, and setDelegate
// takes the same lock, so once setDelegate({}) has returned, no report of
// its task reaches the old delegate (a session detaches the listener of a
// task it replaces this way). The lock is recursive: a delegate may cancel
// the task from inside a report, and the task then reports its end at once,
// through this listener, on the same thread.

#include <memory>

#include "engine/TaskDelegate.h"
#include "platform/core/Mutex.h"
#include "transfer/session/TransferMode.h"

namespace fv {

class TransferTaskListenerDelegate {
 public:
  virtual ~TransferTaskListenerDelegate() = default;
  virtual void TransferTaskListenerOnNotify(TransferMode tag, TaskState state, DetailedState detailedState,
                                            const platform::Value& object) {
    (void)tag, (void)state, (void)detailedState, (void)object;
  }
};

class TransferTaskListener final : public TaskDelegate {
 public:
  // init:delegate: the tag and the delegate, held weakly.
  TransferTaskListener(TransferMode tag, std::weak_ptr<TransferTaskListenerDelegate> delegate);
  TransferTaskListener(const TransferTaskListener&) = delete;
  TransferTaskListener& operator=(const TransferTaskListener&) = delete;

  TransferMode tag() const { return mType_; }
  std::shared_ptr<TransferTaskListenerDelegate> delegate() const;
  // None detaches the listener for good.
  void setDelegate(std::weak_ptr<TransferTaskListenerDelegate> delegate);

  // Nothing without a delegate; otherwise, under the lock, the report with
  // the tag.
  void onNotify(TaskState state, DetailedState detailedState, const platform::Value& object) override;

 private:
  const TransferMode mType_;
  mutable platform::RecursiveMutex mutex_;
  std::weak_ptr<TransferTaskListenerDelegate> mDelegate_ GUARDED_BY(mutex_);
};

}  // namespace fv
