/*
 * Builds the search record that lists the device ids to prefer.
 */
#include "engine/DetectDeviceInfo.h"

namespace fv {

std::shared_ptr<DetectDeviceInfo> DetectDeviceInfo::getInstance(std::optional<std::vector<std::string>> ids) {
  auto info = std::make_shared<DetectDeviceInfo>();
  info->ids = std::move(ids);
  return info;
}

platform::Dictionary DetectDeviceInfo::toDictionary() const {
  platform::Dictionary d = baseDictionary();
  // An absent list leaves out "prefer_ids"; an empty list still sends an empty array.
  if (ids) {
    platform::Array array;
    for (const auto& id : *ids) array.emplace_back(id);
    d.set("prefer_ids", std::move(array));
  }
  return d;
}

}  // namespace fv
