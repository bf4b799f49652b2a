/*
 * Runs one slot request in the direction fixed at construction. updateServer picks the path and
 * body from direction_, and the base class carries out the request. didFinishLoading turns a
 * refusal reply into an error before handing back. didReceivedData then finishes the task, storing
 * a fetched slot only after its size is checked.
 */
#include "engine/KeySlotTask.h"

#include "engine/KeyServerWire.h"
#include "engine/TaskState.h"
#include "platform/security/Encoding.h"

namespace fv {

namespace {

// Unpadded URL-safe base64, the same form didReceivedData decodes a fetched slot from.
std::string b64u(platform::ByteView bytes) {
  return platform::base64Encode(bytes, platform::Base64Alphabet::UrlSafe, platform::Base64Padding::Unpadded);
}

}  // namespace

void KeySlotTask::updateServer() {
  if (direction_ == Direction::give) {
    getServerJsonData(keyPath("key/slot/", key_), platform::Dictionary{{"slot", b64u(slot_)}});
    return;
  }
  // A fetch sends an empty dictionary, so the key in the path is the whole request.
  getServerJsonData(keyPath("key/search/", key_), platform::Dictionary{});
}

void KeySlotTask::didReceivedData(const platform::Value& jsonData) {
  if (direction_ == Direction::give) {
    progress(TaskState::Finished, DetailedState::FinishedSuccess);
    return;
  }
  // A missing or non-string member, undecodable text, or a slot of any size other than kSlotSize
  // (44) all end in ErrorWrongKey, and slot_ stays empty.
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
  // Checked first and in both directions, so a missing key wins over the give-only status checks
  // below.
  if (isKeyNotFoundReply()) {
    exitWithError(DetailedState::ErrorNoExistKey);
    return;
  }
  // A slot refused (the key has one, or it is no parked key): giving it
  // again would be refused again.
  if (direction_ == Direction::give && (responseCode() == 400 || responseCode() == 409)) {
    exitWithError(DetailedState::ErrorSendKeyFailed);
    return;
  }
  KeyServerTask::didFinishLoading(connection);
}

}  // namespace fv
