/*
 * Builds the push request for the target device, adding the sealed secret as unpadded b64u when
 * there is one. A reply that names a received device id finishes successfully; a missing id or a
 * 404 ends with ErrorSendKeyFailed.
 */
#include "engine/PushKeyTask.h"

#include "engine/KeyServerWire.h"
#include "engine/TaskState.h"
#include "platform/security/Encoding.h"

namespace fv {

void PushKeyTask::updateServer() {
  platform::Dictionary body{{"target_device_id", targetDeviceId_}};
  // An empty sealed_ leaves "sealed" out of the body entirely, which is the case for a key that is
  // not encrypted.
  if (!sealed_.empty()) {
    body.set("sealed", platform::base64Encode(sealed_, platform::Base64Alphabet::UrlSafe,
                                              platform::Base64Padding::Unpadded));
  }
  getServerJsonData(keyPath("key/push/", key_), body);
}

void PushKeyTask::didReceivedData(const platform::Value& jsonData) {
  // A reply without "received_device_id" means the key reached no device.
  if (jsonData["received_device_id"].isNull()) {
    exitWithError(DetailedState::ErrorSendKeyFailed);
    return;
  }
  progress(TaskState::Finished, DetailedState::FinishedSuccess);
}

void PushKeyTask::didFinishLoading(platform::UrlConnection& connection) {
  // The 404 is checked before KeyServerTask sees the reply, so it ends the task with
  // ErrorSendKeyFailed at once.
  if (responseCode() == 404) {
    exitWithError(DetailedState::ErrorSendKeyFailed);
    return;
  }
  KeyServerTask::didFinishLoading(connection);
}

}  // namespace fv
