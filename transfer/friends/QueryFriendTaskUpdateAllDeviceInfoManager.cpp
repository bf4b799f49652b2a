/*
 * Refreshes every stored device from a search and tells a weakly held delegate when it is done.
 * runAllUpdateWithDelegate stores the delegate under mutex_ and queues a background job, which
 * reads the stored ids and starts the base class's search. The search ends in onCompleted, which
 * rewrites the tables only on FinishedSuccess and then reads the delegate back under the same
 * mutex. A setDelegate made while a search runs decides who hears its completion.
 */
#include "transfer/friends/QueryFriendTaskUpdateAllDeviceInfoManager.h"

#include <algorithm>

#include "data/db/DeviceDB.h"
#include "data/db/FriendDB.h"
#include "data/db/TransferHistoryDB.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/Dispatch.h"

namespace fv {

std::shared_ptr<QueryFriendTaskUpdateAllDeviceInfoManager> QueryFriendTaskUpdateAllDeviceInfoManager::sharedInstance() {
  static PerSandbox<QueryFriendTaskUpdateAllDeviceInfoManager> shared;
  return shared.instance();
}

void QueryFriendTaskUpdateAllDeviceInfoManager::runAllUpdateWithDelegate(
    std::weak_ptr<QueryFriendTaskUpdateAllDeviceInfoManagerDelegate> delegate) {
  setDelegate(std::move(delegate));
  // The captured shared pointer keeps the manager alive until the queued job has run, even if no
  // one else holds it.
  auto self = std::static_pointer_cast<QueryFriendTaskUpdateAllDeviceInfoManager>(shared_from_this());
  platform::DispatchQueue::global(platform::Priority::Background)->async([self] {
    // getIdListOnDB is evaluated when the job runs, not when it is queued, so devices stored in
    // between are searched too.
    self->runWithDeviceIds(getIdListOnDB(), {});
  });
}

std::weak_ptr<QueryFriendTaskUpdateAllDeviceInfoManagerDelegate> QueryFriendTaskUpdateAllDeviceInfoManager::delegate()
    const {
  platform::MutexLock lock(mutex_);
  return delegate_;
}

void QueryFriendTaskUpdateAllDeviceInfoManager::setDelegate(
    std::weak_ptr<QueryFriendTaskUpdateAllDeviceInfoManagerDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

std::vector<std::string> QueryFriendTaskUpdateAllDeviceInfoManager::getIdListOnDB() {
  std::vector<std::string> ids;
  // A null query result leaves the list empty. Rows with no first column or an empty id are
  // skipped, so rows {"a"}, {}, {""} give just {"a"}.
  if (auto rows = DeviceDB().queryAllDevices()) {
    for (const auto& row : *rows)
      if (!row.empty() && !row[0].empty()) ids.push_back(row[0]);
  }
  return ids;
}

void QueryFriendTaskUpdateAllDeviceInfoManager::updateDB(const std::optional<std::vector<PeerDeviceInfo>>& devices) {
  if (!devices) return;
  // The stale list starts as every stored id and loses each id the reply names. For example,
  // stored {a, b, c} with reply {a, b} leaves {c}, which is deleted below.
  std::vector<std::string> stale = getIdListOnDB();
  {
    // One DeviceDB for all the stores, destroyed at the end of this block before the deletions
    // make their own.
    DeviceDB db;
    for (const auto& device : *devices) {
      storeDevice(db, device);
      // A device without an id is stored but removes nothing from the stale list. std::erase drops
      // every copy of a repeated id.
      if (device.deviceId()) std::erase(stale, *device.deviceId());
    }
  }
  for (const auto& id : stale) {
    DeviceDB().deleteByDeviceId(id);
    FriendDB().deleteByDeviceId(id);
    TransferHistoryDB().deleteByDeviceId(id);
  }
}

void QueryFriendTaskUpdateAllDeviceInfoManager::onCompleted(const std::optional<std::vector<PeerDeviceInfo>>& devices,
                                                            DetailedState detailedState) {
  // Any other state leaves the tables alone, but the delegate below is still told.
  if (detailedState == DetailedState::FinishedSuccess) updateDB(devices);
  // An expired delegate makes lock() return null, and the report is dropped.
  if (auto listener = delegate().lock()) listener->queryFriendTaskUpdateAllDeviceInfoManagerOnCompleted();
}

}  // namespace fv
