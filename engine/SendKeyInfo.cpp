/*
 * Stores each field as given, moving the texts in. Nothing is checked or converted here, so a
 * caller such as QueryKeyTask passes fileSize already in the unit to report.
 */
#include "engine/SendKeyInfo.h"

#include <utility>

namespace fv {

SendKeyInfo::SendKeyInfo(OptionalText key, int32_t downloadCount, int32_t expiresTime, int32_t fileNumber,
                         int64_t fileSize, OptionalText deviceId, OptionalText deviceName, OptionalText profileName,
                         OptionalText osType)
    : key_(std::move(key)),
      downloadCount_(downloadCount),
      expiresTime_(expiresTime),
      fileNumber_(fileNumber),
      fileSize_(fileSize),
      deviceId_(std::move(deviceId)),
      deviceName_(std::move(deviceName)),
      profileName_(std::move(profileName)),
      osType_(std::move(osType)) {}

}  // namespace fv
