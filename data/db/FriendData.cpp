/*
 * Normalizes the texts, marks iOS and Android devices as mobile, and derives the two display lines
 * from the profile and device names.
 */
#include "data/db/FriendData.h"

#include "data/base/TextUtils.h"

namespace fv {

FriendData::FriendData(const OptionalText& deviceId, const OptionalText& phoneNumber,
                       const OptionalText& profileName, const OptionalText& deviceName, const OptionalText& osType,
                       bool isFriend, bool hasPushId)
    : deviceId_(noneIfEmpty(deviceId)),
      phoneNumber_(noneIfEmpty(phoneNumber)),
      profileName_(noneIfEmpty(profileName)),
      deviceName_(noneIfEmpty(deviceName)),
      osType_(noneIfEmpty(osType)),
      isMobile_(osType_ == "ios" || osType_ == "android"),
      isFriend_(isFriend),
      hasPushId_(hasPushId) {
  // With profile none and device "tablet", the lines are "tablet" and none. With both names, they
  // are profile then device. With a profile but no device name, both lines are none.
  if (!profileName_) {
    displayProfileName_ = deviceName_;
  } else if (deviceName_) {
    displayProfileName_ = profileName_;
    displayDeviceName_ = deviceName_;
  }
}

}  // namespace fv
