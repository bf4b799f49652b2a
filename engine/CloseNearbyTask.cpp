/*
 * Sends one empty-object request to "device/nearby/close"; KeyServerTask handles replies.
 */
#include "engine/CloseNearbyTask.h"

namespace fv {

void CloseNearbyTask::updateServer() { getServerJsonData("device/nearby/close", platform::Dictionary{}); }

}  // namespace fv
