#include "engine/KeySlotTask.h"

#include "engine/KeyServerWire.h"
#include "engine/TaskState.h"
#include "platform/security/Encoding.h"

namespace fv {

void KeySlotTask::updateServer() { getServerJsonData(keyPath("key/search/", key_), platform::Dictionary{}); }

void KeySlotTask::didReceivedData(const platform::Value& jsonData) {
  const OptionalText text = textMember(jsonData, "slot");
  auto slot = text ? platform::base64Decode(*text, platform::Base64Alphabet::UrlSafe, platform::Base64Padding::Unpadded)
                   : std::nullopt;
  if (!slot || slot->size() != kSlotSize) {
    exitWithError(DetailedState::ErrorWrongKey);
    return;
  }
  slot_ = std::move(*slot);
  progress(TaskState::Finished, DetailedState::FinishedSuccess);
}

void KeySlotTask::didFinishLoading(platform::UrlConnection& connection) {
  if (isKeyNotFoundReply()) {
    exitWithError(DetailedState::ErrorNoExistKey);
    return;
  }
  KeyServerTask::didFinishLoading(connection);
}

}  // namespace fv
