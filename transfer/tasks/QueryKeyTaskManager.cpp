/*
 * Runs each key lookup in a container of its own and relays the lookup's answers to one weakly
 * held delegate. runWithKey() stores the delegate, lists a new container that holds the manager
 * weakly, and runs it on the main loop. The container reports back through the three overrides,
 * and its finish report takes it off the list.
 */
#include "transfer/tasks/QueryKeyTaskManager.h"

#include "platform/core/Mutex.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "transfer/base/ReleaseLater.h"

namespace fv {

std::shared_ptr<QueryKeyTaskManager> QueryKeyTaskManager::sharedInstance() {
  static PerSandbox<QueryKeyTaskManager> shared;
  return shared.instance();
}

void QueryKeyTaskManager::runWithKey(const OptionalText& key, std::weak_ptr<QueryKeyTaskManagerDelegate> delegate) {
  {
    platform::MutexLock lock(mutex_);
    // Replacing the delegate here also redirects the answers of lookups already running, because
    // each report reads delegate_ anew.
    delegate_ = std::move(delegate);
  }
  auto container = QueryKeyTaskContainer::create(key, weak_from_this());
  queryKeyTaskContainerList_.add(container);
  // Outside the list's lock: a container without a key finishes, and
  // leaves the list, inside run().
  platform::performOn(*platform::RunLoop::main(), [container] { container->run(); }, platform::Wait::No);
}

std::shared_ptr<QueryKeyTaskManagerDelegate> QueryKeyTaskManager::delegate() const {
  platform::MutexLock lock(mutex_);
  // This is null once the delegate has gone, and the two answer methods then drop the answer.
  return delegate_.lock();
}

void QueryKeyTaskManager::queryKeyTaskContainerOnError() {
  if (auto listener = delegate()) listener->queryKeyTaskManagerOnError();
}

void QueryKeyTaskManager::queryKeyTaskContainerOnReceiveKeyInfo(const std::optional<SendKeyInfo>& keyInfo) {
  if (auto listener = delegate()) listener->queryKeyTaskManagerOnReceiveKeyInfo(keyInfo);
}

void QueryKeyTaskManager::queryKeyTaskContainerDidFinish(QueryKeyTaskContainer& container) {
  // The container's task is still inside this report.
  releaseOnNextTurn(queryKeyTaskContainerList_.remove(container));
}

}  // namespace fv
