/*
 * Wraps one engine QueryFriendTask. run() creates it with this container as its weak delegate,
 * records it and the delegate under mutex_, then starts it. onNotify forwards only the Finished
 * report, and getDeviceInfoList reads the list from the kept task afterwards.
 */
#include "transfer/friends/QueryFriendTaskContainer.h"

#include "data/prefs/PrefValue.h"
#include "platform/core/Mutex.h"

namespace fv {

namespace {

std::optional<std::vector<std::string>> sentList(const std::vector<std::string>& list) {
  // An empty list becomes nullopt, so the request omits that key entirely.
  if (list.empty()) return std::nullopt;
  return list;
}

}  // namespace

void QueryFriendTaskContainer::run(const QueryFriendRequest& request,
                                   std::weak_ptr<QueryFriendTaskContainerDelegate> delegate) {
  auto task = BaseTask::create<QueryFriendTask>(weak_from_this(), sentList(request.deviceIds), sentList(request.phones));
  task->setOptionValues(std::make_shared<PrefValue>());
  {
    platform::MutexLock lock(mutex_);
    delegate_ = std::move(delegate);
    queryFriendTask_ = task;
  }
  // Started outside the lock, so a report made inside run() can take mutex_ in delegate() and
  // queryFriendTask().
  task->run();
}

std::optional<std::vector<PeerDeviceInfo>> QueryFriendTaskContainer::getDeviceInfoList() const {
  auto task = queryFriendTask();
  if (!task) return std::nullopt;
  return task->getDeviceInfoList();
}

std::shared_ptr<QueryFriendTask> QueryFriendTaskContainer::queryFriendTask() const {
  platform::MutexLock lock(mutex_);
  return queryFriendTask_;
}

std::weak_ptr<QueryFriendTaskContainerDelegate> QueryFriendTaskContainer::delegate() const {
  platform::MutexLock lock(mutex_);
  return delegate_;
}

void QueryFriendTaskContainer::onNotify(TaskState state, DetailedState detailedState, const platform::Value&) {
  if (state != TaskState::Finished) return;
  if (auto listener = delegate().lock()) listener->queryFriendTaskContainerOnCompleted(*this, detailedState);
}

}  // namespace fv
