#pragma once
// DeleteKeyTask deletes a key of this device: after the login step, one
// request to "key/delete/" followed by the escaped key. A reply that names
// the key finishes with (1, 0); a reply without it, or a 404 (answered at
// once, without a retry), means the key does not exist: (2, 8) then (1, 2).

#include <string>

#include "engine/KeyServerTask.h"

namespace fv {

class DeleteKeyTask : public KeyServerTask {
 public:
  DeleteKeyTask(ConstructionKey construction, std::string key) : KeyServerTask(construction), key_(std::move(key)) {}

  const std::string& key() const { return key_; }

 protected:
  void updateServer() override;
  void didReceivedData(const platform::Value& jsonData) override;
  void didFinishLoading(platform::UrlConnection& connection) override;

 private:
  std::string key_;
};

}  // namespace fv
