#include "transfer/tasks/DeleteKeyTaskContainer.h"

#include "data/prefs/PrefValue.h"
#include "platform/core/Mutex.h"

namespace fv {

void DeleteKeyTaskContainer::runWithKey(const std::string& key) {
  std::shared_ptr<DeleteKeyTask> task;
  {
    platform::MutexLock lock(mutex_);
    if (deleteKeyTask_) return;
    task = deleteKeyTask_ = BaseTask::create<DeleteKeyTask>(weak_from_this(), key);
  }
  task->setOptionValues(std::make_shared<PrefValue>());
  task->run();
}

OptionalText DeleteKeyTaskContainer::key() const {
  auto task = deleteKeyTask();
  if (!task) return std::nullopt;
  return task->key();
}

std::shared_ptr<DeleteKeyTask> DeleteKeyTaskContainer::deleteKeyTask() const {
  platform::MutexLock lock(mutex_);
  return deleteKeyTask_;
}

void DeleteKeyTaskContainer::taskDidEnd(DetailedState detailedState, std::optional<DetailedState> error) {
  auto listener = delegate_.lock();
  if (!listener) return;
  const std::string key = deleteKeyTask()->key();
  // The engine ends a deletion of a key the server does not have with an
  // error ("no such key" and then a failed finish): the key is gone all the
  // same.
  if (detailedState == DetailedState::FinishedSuccess || error == DetailedState::ErrorNoExistKey)
    listener->deleteKeyTaskContainerOnSuccess(key);
  else
    listener->deleteKeyTaskContainerOnFail(key);
  listener->deleteKeyTaskContainerDidFinish(*this);
}

}  // namespace fv
