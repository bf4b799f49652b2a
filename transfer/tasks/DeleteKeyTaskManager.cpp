#include "transfer/tasks/DeleteKeyTaskManager.h"

#include "data/db/HistoryDBUtils.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "transfer/base/ReleaseLater.h"

namespace fv {

std::shared_ptr<DeleteKeyTaskManager> DeleteKeyTaskManager::sharedInstance() {
  static PerSandbox<DeleteKeyTaskManager> shared;
  return shared.instance();
}

void DeleteKeyTaskManager::runWithKey(const std::string& key, std::weak_ptr<DeleteKeyTaskManagerDelegate> delegate) {
  {
    platform::MutexLock lock(mutex_);
    delegate_ = std::move(delegate);
  }
  auto container = DeleteKeyTaskContainer::create(weak_from_this());
  deleteKeyTaskContainerList_.add(container);
  // Outside the list's lock: a deletion that cannot start finishes, and
  // leaves the list, inside runWithKey().
  platform::performOn(
      *platform::RunLoop::main(), [container, key] { container->runWithKey(key); }, platform::Wait::No);
}

std::shared_ptr<DeleteKeyTaskManagerDelegate> DeleteKeyTaskManager::delegate() const {
  platform::MutexLock lock(mutex_);
  return delegate_.lock();
}

void DeleteKeyTaskManager::deleteKeyTaskContainerOnSuccess(const std::string& key) {
  // All rows of the key, whatever their path.
  HistoryDBUtils::deleteWithKey(key, std::nullopt);
  if (auto listener = delegate()) listener->deleteKeyTaskManagerOnSuccess(key);
}

void DeleteKeyTaskManager::deleteKeyTaskContainerOnFail(const std::string& key) {
  if (auto listener = delegate()) listener->deleteKeyTaskManagerOnFail(key);
}

void DeleteKeyTaskManager::deleteKeyTaskContainerDidFinish(DeleteKeyTaskContainer& container) {
  // The container's task is still inside this report.
  releaseOnNextTurn(deleteKeyTaskContainerList_.remove(container));
}

}  // namespace fv
