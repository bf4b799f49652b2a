#pragma once
// PushKeyTask pushes a key to another device: after the login step, one
// request to "key/push/" followed by the escaped key, naming the target
// device ("target_device_id"). A reply that names the device that received
// the key finishes with (1, 0); any other HTTP 200 reply means the key
// reached no device: (2, 9) then (1, 2), as does a 404 (no such key, or no
// such device among those this device's searches named), at once: asking
// again cannot change it. An encrypted key's push carries its link secret
// sealed to the target's public key ("sealed", b64u: e2e/Push.h seals it;
// the task only carries the bytes).

#include <string>

#include "engine/KeyServerTask.h"

namespace fv {

class PushKeyTask : public KeyServerTask {
 public:
  PushKeyTask(ConstructionKey construction, std::string key, std::string targetDeviceId,
              platform::Bytes sealed = {})
      : KeyServerTask(construction),
        key_(std::move(key)),
        targetDeviceId_(std::move(targetDeviceId)),
        sealed_(std::move(sealed)) {}

  const std::string& key() const { return key_; }
  const std::string& targetDeviceId() const { return targetDeviceId_; }

 protected:
  void updateServer() override;
  void didReceivedData(const platform::Value& jsonData) override;
  void didFinishLoading(platform::UrlConnection& connection) override;

 private:
  std::string key_;
  std::string targetDeviceId_;
  platform::Bytes sealed_;
};

}  // namespace fv
