#pragma once
// QueryFriendTask finds the registered devices of friends: after the login
// step, one request to "friend/search" naming device ids ("device") and
// phone numbers ("phone"), each number as md5() of its text, the form the
// key server matches (a digest, not a protection). A reply replaces the
// result list with its devices, in reply order; a failed task keeps the
// previous list.
//
// Easy to get wrong: the result is none, not an empty list, when the reply
// carries no "device" array (a body that is not JSON, or an object without
// it). Only a real empty array means "no device": a caller that forgets
// every stored device the server did not list must not read a reply that
// says nothing as one that lists nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/KeyServerTask.h"
#include "engine/PeerDeviceInfo.h"

namespace fv {

class QueryFriendTask : public KeyServerTask {
 public:
  // Either list may be none; a list that is none is not sent.
  QueryFriendTask(ConstructionKey key, std::optional<std::vector<std::string>> deviceIds,
                  std::optional<std::vector<std::string>> phoneNumbers)
      : KeyServerTask(key), deviceIds_(std::move(deviceIds)), phoneNumbers_(std::move(phoneNumbers)) {}

  // The 32 lower-case hexadecimal digits of the MD5 of the text's UTF-8
  // bytes (the empty text included).
  static std::string md5(std::string_view text);

  // None until a reply with a "device" array arrived.
  const std::optional<std::vector<PeerDeviceInfo>>& getDeviceInfoList() const { return devices_; }
  const std::optional<std::vector<std::string>>& deviceIds() const { return deviceIds_; }
  const std::optional<std::vector<std::string>>& phoneNumbers() const { return phoneNumbers_; }

 protected:
  void updateServer() override;
  void didReceivedData(const platform::Value& jsonData) override;

 private:
  std::optional<std::vector<std::string>> deviceIds_;
  std::optional<std::vector<std::string>> phoneNumbers_;
  std::optional<std::vector<PeerDeviceInfo>> devices_;
};

}  // namespace fv
