#pragma once
// PublishNearbyTask announces this device as present nearby: after the
// login step, one request to "device/nearby/publish" carrying where the
// device is and how it is connected (LocationInfo, NetworkInfo); any HTTP
// 200 reply finishes it with (1, 0). The key server forgets a presence that
// is not published again in time, so callers re-publish periodically.

#include "engine/KeyServerTask.h"

namespace fv {

class PublishNearbyTask : public KeyServerTask {
 public:
  explicit PublishNearbyTask(ConstructionKey key) : KeyServerTask(key) {}

 protected:
  void updateServer() override;
};

}  // namespace fv
