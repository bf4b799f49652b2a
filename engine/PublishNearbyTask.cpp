/*
 * Sends one nearby-publish request with an empty body, passing along the location and network info
 * objects.
 */
#include "engine/PublishNearbyTask.h"

#include "engine/LocationInfo.h"
#include "engine/NetworkInfo.h"

namespace fv {

void PublishNearbyTask::updateServer() {
  getServerJsonData("device/nearby/publish", platform::Dictionary{},
                    {LocationInfo::getInstance(), NetworkInfo::getInstance()});
}

}  // namespace fv
