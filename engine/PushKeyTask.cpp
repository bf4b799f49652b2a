#include "engine/PushKeyTask.h"

#include "engine/KeyServerWire.h"
#include "engine/TaskState.h"

namespace fv {

void PushKeyTask::updateServer() {
  getServerJsonData(keyPath("key/push/", key_), platform::Dictionary{{"target_device_id", targetDeviceId_}});
}

void PushKeyTask::didReceivedData(const platform::Value& jsonData) {
  if (jsonData["received_device_id"].isNull()) {
    exitWithError(DetailedState::ErrorSendKeyFailed);
    return;
  }
  progress(TaskState::Finished, DetailedState::FinishedSuccess);
}

void PushKeyTask::didFinishLoading(platform::UrlConnection& connection) {
  if (responseCode() == 404) {
    exitWithError(DetailedState::ErrorSendKeyFailed);
    return;
  }
  KeyServerTask::didFinishLoading(connection);
}

}  // namespace fv
