#include "engine/DeleteKeyTask.h"

#include "engine/KeyServerWire.h"
#include "engine/TaskState.h"

namespace fv {

void DeleteKeyTask::updateServer() { getServerJsonData(keyPath("key/delete/", key_), platform::Dictionary{}); }

void DeleteKeyTask::didReceivedData(const platform::Value& jsonData) {
  if (!textMember(jsonData, "key")) return exitWithError(DetailedState::ErrorNoExistKey);
  progress(TaskState::Finished, DetailedState::FinishedSuccess);
}

void DeleteKeyTask::didFinishLoading(platform::UrlConnection& connection) {
  if (isNoSuchKeyReply(responseCode_, lastCmd_.value_or(""))) return exitWithError(DetailedState::ErrorNoExistKey);
  KeyServerTask::didFinishLoading(connection);
}

}  // namespace fv
