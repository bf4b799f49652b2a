/*
 * Sends the nearby search with device, location and network information attached, then stores the
 * reply's devices and reports success.
 */
#include "engine/SearchNearbyTask.h"

#include "engine/DetectDeviceInfo.h"
#include "engine/LocationInfo.h"
#include "engine/NetworkInfo.h"
#include "engine/TaskState.h"

namespace fv {

void SearchNearbyTask::updateServer() {
  getServerJsonData("device/nearby/search", platform::Dictionary{},
                    {DetectDeviceInfo::getInstance(historyIds_), LocationInfo::getInstance(),
                     NetworkInfo::getInstance()});
}

void SearchNearbyTask::didReceivedData(const platform::Value& jsonData) {
  // A reply without a "device" array becomes an empty list here, whereas QueryFriendTask keeps it
  // as none.
  devices_ = PeerDeviceInfo::listFromReply(jsonData).value_or(std::vector<PeerDeviceInfo>{});
  progress(TaskState::Finished, DetailedState::FinishedSuccess);
}

}  // namespace fv
