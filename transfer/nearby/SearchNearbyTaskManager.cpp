/*
 * Runs one search task at a time for nearby devices and sends the most recent device ids from the
 * transfer history as preferred. Each finished answer that lists no device arms a one-shot run() 3
 * s later. A non-empty answer goes to the delegate and arms nothing. cancel() sets a flag that
 * both run() and the task's report check, so only runWithDelegate() can start a search again.
 */
#include "transfer/nearby/SearchNearbyTaskManager.h"

#include <cassert>

#include "data/db/TransferHistoryDB.h"
#include "data/prefs/PrefValue.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/Weak.h"
#include "transfer/base/ReleaseLater.h"

namespace fv {

namespace {

void checkOnMainThread() {
  assert(platform::RunLoop::main()->isCurrent() && "the nearby search is used from the main thread");
}

}  // namespace

std::shared_ptr<SearchNearbyTaskManager> SearchNearbyTaskManager::sharedInstance() {
  static PerSandbox<SearchNearbyTaskManager> shared;
  return shared.instance();
}

SearchNearbyTaskManager::~SearchNearbyTaskManager() { stopTimer(); }

void SearchNearbyTaskManager::runWithDelegate(std::weak_ptr<SearchNearbyTaskManagerDelegate> delegate) {
  checkOnMainThread();
  {
    platform::MutexLock lock(mutex_);
    isCanceled_ = false;
    delegate_ = std::move(delegate);
  }
  // run() takes the lock itself, so it is called after the block has released it.
  run();
}

void SearchNearbyTaskManager::run() {
  checkOnMainThread();
  {
    platform::MutexLock lock(mutex_);
    if (searchNearbyTask_ || isCanceled_) return;
  }
  stopTimer();
  // Read outside the lock. With 12 transfers recorded, only the newest 10 ids are kept.
  auto ids = TransferHistoryDB().selectDeviceIdsLatest(kHistoryIds);
  auto task = BaseTask::create<SearchNearbyTask>(weak_from_this(), ids);
  task->setOptionValues(std::make_shared<PrefValue>());
  {
    platform::MutexLock lock(mutex_);
    historyIds_ = std::move(ids);
    searchNearbyTask_ = task;
  }
  // Started after the lock is released, because its reports come to onNotify, which takes the same
  // lock.
  task->run();
}

void SearchNearbyTaskManager::cancel() {
  checkOnMainThread();
  std::shared_ptr<SearchNearbyTask> task;
  {
    platform::MutexLock lock(mutex_);
    // Set before the task is cancelled, so its finished report returns early in onNotify.
    isCanceled_ = true;
    task = std::move(searchNearbyTask_);
    searchNearbyTask_.reset();
  }
  // A retry could only find the search cancelled.
  stopTimer();
  // Its finished report finds the search cancelled and is ignored.
  if (task) task->cancel();
}

void SearchNearbyTaskManager::cancelIfDelegateGone() {
  {
    platform::MutexLock lock(mutex_);
    if (!delegate_.expired()) return;
    delegate_.reset();
  }
  // Called outside the block, because cancel() takes the lock again.
  cancel();
}

std::weak_ptr<SearchNearbyTaskManagerDelegate> SearchNearbyTaskManager::delegate() const {
  platform::MutexLock lock(mutex_);
  return delegate_;
}

void SearchNearbyTaskManager::setDelegate(std::weak_ptr<SearchNearbyTaskManagerDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

std::optional<std::vector<std::string>> SearchNearbyTaskManager::historyIds() const {
  platform::MutexLock lock(mutex_);
  return historyIds_;
}

std::shared_ptr<SearchNearbyTask> SearchNearbyTaskManager::searchNearbyTask() const {
  platform::MutexLock lock(mutex_);
  return searchNearbyTask_;
}

bool SearchNearbyTaskManager::isCanceled() const {
  platform::MutexLock lock(mutex_);
  return isCanceled_;
}

void SearchNearbyTaskManager::onNotify(TaskState state, DetailedState detailedState, const platform::Value&) {
  if (state != TaskState::Finished) return;
  std::shared_ptr<SearchNearbyTask> task;
  {
    platform::MutexLock lock(mutex_);
    if (isCanceled_) return;
    task = std::move(searchNearbyTask_);
    searchNearbyTask_.reset();
  }
  stopTimer();
  if (!task) return;
  std::vector<PeerDeviceInfo> devices;
  // Any end other than a cancel has its list read, and an empty list is retried below.
  if (detailedState != DetailedState::FinishedCancel) devices = task->getDetectedDeviceList();
  // The task is still inside this report.
  releaseOnNextTurn(std::move(task));
  if (detailedState == DetailedState::FinishedCancel) return;
  if (devices.empty()) {
    // One-shot: each empty answer arms a new timer that calls run() 3 s later. A search answered
    // with none at 0 s asks again at 3 s, then at 6 s.
    timer_ = platform::RunLoop::current()->schedule(
        platform::Duration(kRetryDelay), platform::bindWeak(shared_from_this(), [](SearchNearbyTaskManager& manager) {
          manager.run();
        }));
    return;
  }
  // The delegate is held weakly. If it has gone, the list is dropped, and no retry is armed
  // either.
  if (auto listener = delegate().lock()) listener->searchNearbyTaskManagerDidFinish(devices);
}

void SearchNearbyTaskManager::stopTimer() {
  if (!timer_) return;
  timer_->invalidate();
  timer_.reset();
}

}  // namespace fv
