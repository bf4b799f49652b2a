#pragma once
// QueryKeyTask looks a key up: after the login step, one request to
// "key/device/" followed by the escaped key. A reply that names the key
// fills keyInfo() and finishes with (1, 0); a reply without it, or a 404
// (answered at once, without a retry), means the key does not exist:
// (2, 8) then (1, 2). keyInfo() stays none until a reply fills it.

#include <optional>
#include <string>

#include "engine/KeyServerTask.h"
#include "engine/SendKeyInfo.h"

namespace fv {

class QueryKeyTask : public KeyServerTask {
 public:
  QueryKeyTask(ConstructionKey construction, std::string key) : KeyServerTask(construction), key_(std::move(key)) {}

  const std::string& key() const { return key_; }
  const std::optional<SendKeyInfo>& keyInfo() const { return keyInfo_; }

 protected:
  void updateServer() override;
  void didReceivedData(const platform::Value& jsonData) override;
  void didFinishLoading(platform::UrlConnection& connection) override;

 private:
  std::string key_;
  std::optional<SendKeyInfo> keyInfo_;
};

}  // namespace fv
