/*
 * Passes each text through noneIfEmpty, so a value built from "" and one built from none compare
 * equal.
 */
#include "data/db/DeviceDBData.h"

#include "data/base/TextUtils.h"

namespace fv {

DeviceDBData::DeviceDBData(const OptionalText& deviceId, const OptionalText& phoneNumber,
                           const OptionalText& profileName, const OptionalText& deviceName,
                           const OptionalText& osType, bool hasPushId)
    : deviceId_(noneIfEmpty(deviceId)),
      phoneNumber_(noneIfEmpty(phoneNumber)),
      profileName_(noneIfEmpty(profileName)),
      deviceName_(noneIfEmpty(deviceName)),
      osType_(noneIfEmpty(osType)),
      hasPushId_(hasPushId) {}

}  // namespace fv
