/*
 * Builds the friend-search body from whichever lists are present and turns the reply into the
 * device list. updateServer sends the body, and didReceivedData stores the list and reports
 * success.
 */
#include "engine/QueryFriendTask.h"

#include "engine/TaskState.h"
#include "platform/core/Data.h"
#include "platform/security/Digest.h"

namespace fv {

std::string QueryFriendTask::md5(std::string_view text) {
  return platform::hexEncode(platform::md5(platform::byteView(text)));
}

void QueryFriendTask::updateServer() {
  platform::Dictionary body;
  if (deviceIds_) body.set("device", platform::Array(deviceIds_->begin(), deviceIds_->end()));
  if (phoneNumbers_) {
    platform::Array digests;
    // Each number is hashed on its own, in list order. A present but empty list still sends an
    // empty "phone" array, as it does for "device".
    for (const auto& number : *phoneNumbers_) digests.emplace_back(md5(number));
    body.set("phone", std::move(digests));
  }
  getServerJsonData("friend/search", body);
}

void QueryFriendTask::didReceivedData(const platform::Value& jsonData) {
  devices_ = PeerDeviceInfo::listFromReply(jsonData);
  progress(TaskState::Finished, DetailedState::FinishedSuccess);
}

}  // namespace fv
