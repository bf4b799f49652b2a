/*
 * Searches for a single device and stores whatever the server returns for it. Unlike the
 * all-devices refresh, nothing is deleted and no one is told of completion.
 */
#include "transfer/friends/QueryFriendTaskUpdateDeviceInfoManager.h"

#include "data/db/DeviceDB.h"

namespace fv {

std::shared_ptr<QueryFriendTaskUpdateDeviceInfoManager> QueryFriendTaskUpdateDeviceInfoManager::sharedInstance() {
  static PerSandbox<QueryFriendTaskUpdateDeviceInfoManager> shared;
  return shared.instance();
}

void QueryFriendTaskUpdateDeviceInfoManager::runWithDeviceId(const OptionalText& deviceId) {
  std::vector<std::string> ids;
  if (deviceId && !deviceId->empty()) ids.push_back(*deviceId);
  runWithDeviceIds(ids, {});
}

void QueryFriendTaskUpdateDeviceInfoManager::onCompleted(const std::optional<std::vector<PeerDeviceInfo>>& devices,
                                                         DetailedState detailedState) {
  // Failed searches and replies without a device list are ignored. Devices are only stored, never
  // removed.
  if (detailedState != DetailedState::FinishedSuccess || !devices) return;
  DeviceDB db;
  for (const auto& device : *devices) storeDevice(db, device);
}

}  // namespace fv
