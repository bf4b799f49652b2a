#pragma once
// SearchNearbyTask asks the key server which devices are present nearby:
// after the login step, one request to "device/nearby/search" with where the
// device is and how it is connected, and the ids of devices seen before
// ("prefer_ids") so that the server lists those first. A reply replaces the
// result list with its devices, in reply order (none when it lists none);
// a failed task keeps the previous list.

#include <optional>
#include <string>
#include <vector>

#include "engine/KeyServerTask.h"
#include "engine/PeerDeviceInfo.h"

namespace fv {

class SearchNearbyTask : public KeyServerTask {
 public:
  // `historyIds`: devices seen before; none sends no "prefer_ids".
  SearchNearbyTask(ConstructionKey key, std::optional<std::vector<std::string>> historyIds = std::nullopt)
      : KeyServerTask(key), historyIds_(std::move(historyIds)) {}

  const std::vector<PeerDeviceInfo>& getDetectedDeviceList() const { return devices_; }
  const std::optional<std::vector<std::string>>& historyIds() const { return historyIds_; }

 protected:
  void updateServer() override;
  void didReceivedData(const platform::Value& jsonData) override;

 private:
  std::vector<PeerDeviceInfo> devices_;
  std::optional<std::vector<std::string>> historyIds_;
};

}  // namespace fv
