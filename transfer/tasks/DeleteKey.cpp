/*
 * Deletes every history row of a key on a detached thread, then posts deleteKeyOnDeleted to the
 * main run loop. The key and delegate are stored under the lock only so key() and delegate() can
 * report the last call. The thread uses its own copies, so a later call cannot change what an
 * earlier one deletes or whom it tells.
 */
#include "transfer/tasks/DeleteKey.h"

#include <thread>

#include "data/db/HistoryDBUtils.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"

namespace fv {

std::shared_ptr<DeleteKey> DeleteKey::sharedInstance() {
  static PerSandbox<DeleteKey> shared;
  return shared.instance();
}

void DeleteKey::runWithKey(const std::string& key, std::weak_ptr<DeleteKeyDelegate> delegate) {
  {
    platform::MutexLock lock(mutex_);
    key_ = key;
    delegate_ = delegate;
  }
  // Detached: nothing joins the thread, and the work relies only on its own copies, not on this
  // object.
  std::thread([key, delegate = std::move(delegate)] { doRunWithKey(key, delegate); }).detach();
}

platform::OptionalText DeleteKey::key() const {
  platform::MutexLock lock(mutex_);
  return key_;
}

std::shared_ptr<DeleteKeyDelegate> DeleteKey::delegate() const {
  platform::MutexLock lock(mutex_);
  return delegate_.lock();
}

void DeleteKey::doRunWithKey(const std::string& key, std::weak_ptr<DeleteKeyDelegate> delegate) {
  platform::Thread::setCurrentName("DeleteKey");
  // All rows of the key, whatever their path.
  HistoryDBUtils::deleteWithKey(key, std::nullopt);
  // The lock happens on the main thread when the work is done, so a delegate that has gone by then
  // is skipped.
  platform::RunLoop::main()->post([delegate = std::move(delegate)] {
    if (auto listener = delegate.lock()) listener->deleteKeyOnDeleted();
  });
}

}  // namespace fv
