#pragma once
// DetectDeviceInfo names the devices a search should prefer (devices seen
// before), as the "prefer_ids" member.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/BaseInfo.h"

namespace fv {

class DetectDeviceInfo : public BaseInfo {
 public:
  // A record holding a copy of `ids` (none: no "prefer_ids").
  static std::shared_ptr<DetectDeviceInfo> getInstance(std::optional<std::vector<std::string>> ids);

  // "prefer_ids" when there are ids.
  platform::Dictionary toDictionary() const override;

  std::optional<std::vector<std::string>> ids;
};

}  // namespace fv
