#include "engine/QueryKeyTask.h"

#include "engine/KeyServerWire.h"
#include "engine/TaskState.h"

namespace fv {

void QueryKeyTask::updateServer() { getServerJsonData(keyPath("key/device/", key_), platform::Dictionary{}); }

void QueryKeyTask::didReceivedData(const platform::Value& jsonData) {
  OptionalText key = textMember(jsonData, "key");
  if (!key) {
    exitWithError(DetailedState::ErrorNoExistKey);
    return;
  }
  keyInfo_.emplace(std::move(key), int32Member(jsonData, "download_count"), int32Member(jsonData, "expires_time"),
                   int32Member(jsonData, "file_number"), int64Member(jsonData, "file_size"),
                   textMember(jsonData, "device_id"), textMember(jsonData, "device_name"),
                   textMember(jsonData, "profile_name"), textMember(jsonData, "os_type"));
  progress(TaskState::Finished, DetailedState::FinishedSuccess);
}

void QueryKeyTask::didFinishLoading(platform::UrlConnection& connection) {
  if (isKeyNotFoundReply()) {
    exitWithError(DetailedState::ErrorNoExistKey);
    return;
  }
  KeyServerTask::didFinishLoading(connection);
}

}  // namespace fv
