#pragma once
// LocationInfo carries the device's last known position, from the
// platform's location provider: 0 and 0 when there is none, and a
// coordinate of exactly 0 is not sent.

#include <memory>

#include "engine/BaseInfo.h"

namespace fv {

class LocationInfo : public BaseInfo {
 public:
  static std::shared_ptr<LocationInfo> getInstance();

  // "latitude" and "longitude", each when not 0.
  platform::Dictionary toDictionary() const override;

  double latitude = 0;   // degrees
  double longitude = 0;  // degrees
};

}  // namespace fv
