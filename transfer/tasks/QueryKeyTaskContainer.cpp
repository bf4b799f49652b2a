/*
 * Runs one key lookup: run() either reports finished at once when there is no key, or makes a
 * QueryKeyTask, stores it and runs it. taskDidEnd() reads that stored task again to fetch the
 * key's record, so the task must be stored before it runs. The outcome is either an error or a
 * record, where none means the key does not exist, and then always finished.
 */
#include "transfer/tasks/QueryKeyTaskContainer.h"

#include "data/prefs/PrefValue.h"
#include "platform/core/Mutex.h"

namespace fv {

void QueryKeyTaskContainer::run() {
  // No task is made here, so queryKeyTask() stays null and only the finished message is sent.
  if (!key_) {
    if (auto listener = delegate_.lock()) listener->queryKeyTaskContainerDidFinish(*this);
    return;
  }
  auto task = BaseTask::create<QueryKeyTask>(weak_from_this(), *key_);
  task->setOptionValues(std::make_shared<PrefValue>());
  {
    platform::MutexLock lock(mutex_);
    queryKeyTask_ = task;
  }
  task->run();
}

std::shared_ptr<QueryKeyTask> QueryKeyTaskContainer::queryKeyTask() const {
  platform::MutexLock lock(mutex_);
  return queryKeyTask_;
}

void QueryKeyTaskContainer::taskDidEnd(DetailedState detailedState, std::optional<DetailedState> error) {
  auto listener = delegate_.lock();
  if (!listener) return;
  // A key that does not exist is an answer, not an error: no record.
  if (detailedState != DetailedState::FinishedSuccess && error != DetailedState::ErrorNoExistKey) {
    listener->queryKeyTaskContainerOnError();
  } else {
    auto task = queryKeyTask();
    // For a key that does not exist, keyInfo() can give none; a null task also yields none.
    listener->queryKeyTaskContainerOnReceiveKeyInfo(task ? task->keyInfo() : std::nullopt);
  }
  listener->queryKeyTaskContainerDidFinish(*this);
}

}  // namespace fv
