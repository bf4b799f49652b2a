/*
 * Looks up one key and turns the reply into a SendKeyInfo. A reply without a "key" text, or a
 * not-found reply, ends with ErrorNoExistKey; otherwise keyInfo_ is filled and the task finishes
 * successfully.
 */
#include "engine/QueryKeyTask.h"

#include "e2e/RecordStream.h"
#include "engine/KeyServerWire.h"
#include "engine/TaskState.h"

namespace fv {

void QueryKeyTask::updateServer() { getServerJsonData(keyPath("key/device/", key_), platform::Dictionary{}); }

void QueryKeyTask::didReceivedData(const platform::Value& jsonData) {
  // Checked first, so a keyless reply never builds a keyInfo_.
  OptionalText key = textMember(jsonData, "key");
  if (!key) {
    exitWithError(DetailedState::ErrorNoExistKey);
    return;
  }
  const std::int32_t files = int32Member(jsonData, "file_number");
  std::int64_t bytes = int64Member(jsonData, "file_size");
  // An encrypted key's bytes are its files' ciphertext: the offer says
  // what the person will get (a stream's header and tags are no file's).
  if (const platform::Value& mark = jsonData["e2e"]; mark.isInt() && mark.asInt() == 1 && files > 0 && bytes > 0)
    bytes = static_cast<std::int64_t>(
        e2e::StreamLayout{}.plaintextOfStreams(static_cast<std::uint64_t>(bytes), static_cast<std::uint64_t>(files)));
  keyInfo_.emplace(std::move(key), int32Member(jsonData, "download_count"), int32Member(jsonData, "expires_time"),
                   files, bytes,
                   textMember(jsonData, "device_id"), textMember(jsonData, "device_name"),
                   textMember(jsonData, "profile_name"), textMember(jsonData, "os_type"));
  progress(TaskState::Finished, DetailedState::FinishedSuccess);
}

void QueryKeyTask::didFinishLoading(platform::UrlConnection& connection) {
  // Handled before the base class, so a not-found reply ends here with ErrorNoExistKey rather than
  // being passed to KeyServerTask::didFinishLoading.
  if (isKeyNotFoundReply()) {
    exitWithError(DetailedState::ErrorNoExistKey);
    return;
  }
  KeyServerTask::didFinishLoading(connection);
}

}  // namespace fv
