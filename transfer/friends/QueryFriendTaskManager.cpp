/*
 * Starts friend searches on the main thread, each in its own container kept in containers_. When a
 * container reports completion, its device list is read, the container is unlisted, and the result
 * goes to the onCompleted hook. The container itself is released only on a later turn.
 */
#include "transfer/friends/QueryFriendTaskManager.h"

#include <algorithm>

#include "platform/core/Mutex.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "transfer/base/ReleaseLater.h"

namespace fv {

void QueryFriendTaskManager::runWithDeviceIds(const std::vector<std::string>& deviceIds,
                                              const std::vector<std::string>& phones) {
  auto self = shared_from_this();
  if (deviceIds.empty() && phones.empty()) {
    // Posted rather than called, so the completion never runs inside runWithDeviceIds.
    platform::RunLoop::main()->post(
        [self] { self->onCompleted(std::nullopt, DetailedState::FinishedError); });
    return;
  }
  QueryFriendRequest request{deviceIds, phones};
  // A caller on another thread blocks until run() has executed on the main thread.
  platform::performOn(
      *platform::RunLoop::main(), [self, request = std::move(request)] { self->run(request); },
      platform::Wait::Yes);
}

void QueryFriendTaskManager::run(const QueryFriendRequest& request) {
  auto container = QueryFriendTaskContainer::create();
  {
    platform::MutexLock lock(mutex_);
    // The container is listed before it runs, because its search may finish inside run(). The
    // completion handler must then find it here.
    containers_.push_back(container);
  }
  container->run(request, weak_from_this());
}

void QueryFriendTaskManager::queryFriendTaskContainerOnCompleted(QueryFriendTaskContainer& container,
                                                                 DetailedState detailedState) {
  // The list is read first; the container may be freed once unlisted.
  const auto devices = container.getDeviceInfoList();
  std::shared_ptr<QueryFriendTaskContainer> finished;
  {
    platform::MutexLock lock(mutex_);
    // Found by address, since the report passes only a reference. An unlisted container leaves
    // finished empty.
    auto found = std::find_if(containers_.begin(), containers_.end(),
                              [&](const auto& listed) { return listed.get() == &container; });
    if (found != containers_.end()) {
      finished = std::move(*found);
      containers_.erase(found);
    }
  }
  // Called outside the lock, so the hook may start new searches.
  onCompleted(devices, detailedState);
  // The container's task is still inside this report.
  releaseOnNextTurn(std::move(finished));
}

void QueryFriendTaskManager::onCompleted(const std::optional<std::vector<PeerDeviceInfo>>&, DetailedState) {}

void QueryFriendTaskManager::storeDevice(DeviceDB& db, const PeerDeviceInfo& device) {
  // No phone number is passed, so a stored device keeps the number it already had.
  db.insertOrUpdate(DeviceDBData(device.deviceId(), std::nullopt, device.profileName(), device.deviceName(),
                                         device.osType(), device.hasPushId()));
}

}  // namespace fv
