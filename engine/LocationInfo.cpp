/*
 * Fills a LocationInfo from the platform's last known location and adds it to the base dictionary,
 * leaving out any coordinate equal to 0.
 */
#include "engine/LocationInfo.h"

#include "platform/device/Location.h"

namespace fv {

std::shared_ptr<LocationInfo> LocationInfo::getInstance() {
  auto info = std::make_shared<LocationInfo>();
  // With no known location both fields keep their 0 defaults, so toDictionary adds neither.
  if (auto location = platform::lastKnownLocation()) {
    info->latitude = location->latitude;
    info->longitude = location->longitude;
  }
  return info;
}

platform::Dictionary LocationInfo::toDictionary() const {
  platform::Dictionary d = baseDictionary();
  if (latitude != 0) d.set("latitude", latitude);
  if (longitude != 0) d.set("longitude", longitude);
  return d;
}

}  // namespace fv
