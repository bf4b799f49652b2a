/*
 * Deletes one of this device's keys, turning a missing key into ErrorNoExistKey.
 */
#include "engine/DeleteKeyTask.h"

#include "engine/KeyServerWire.h"
#include "engine/TaskState.h"

namespace fv {

void DeleteKeyTask::updateServer() { getServerJsonData(keyPath("key/delete/", key_), platform::Dictionary{}); }

void DeleteKeyTask::didReceivedData(const platform::Value& jsonData) {
  // The reply must carry the key as a text member, or the key counts as absent.
  if (!textMember(jsonData, "key")) {
    exitWithError(DetailedState::ErrorNoExistKey);
    return;
  }
  progress(TaskState::Finished, DetailedState::FinishedSuccess);
}

void DeleteKeyTask::didFinishLoading(platform::UrlConnection& connection) {
  // Runs before the base handling, so a not-found reply ends the task here.
  if (isKeyNotFoundReply()) {
    exitWithError(DetailedState::ErrorNoExistKey);
    return;
  }
  KeyServerTask::didFinishLoading(connection);
}

}  // namespace fv
