#pragma once
// CloseNearbyTask withdraws this device's nearby presence: after the login
// step, one request to "device/nearby/close" with an empty object; any
// HTTP 200 reply finishes it with (1, 0).

#include "engine/KeyServerTask.h"

namespace fv {

class CloseNearbyTask : public KeyServerTask {
 public:
  explicit CloseNearbyTask(ConstructionKey key) : KeyServerTask(key) {}

 protected:
  void updateServer() override;
};

}  // namespace fv
