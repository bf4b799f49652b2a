/*
 * Builds a FriendData, reading empty texts as none and working out the two display lines once.
 */
#include "data/FriendData.h"

namespace fv {

namespace {

FriendData::Text noneIfEmpty(const FriendData::Text& text) {
  return text && !text->empty() ? text : std::nullopt;
}

}  // namespace

// isMobile_ compares the normalised osType_. That value is already set because osType_ is declared
// before isMobile_.
FriendData::FriendData(const Text& deviceId, const Text& phoneNumber, const Text& profileName,
                       const Text& deviceName, const Text& osType, bool isFriend, bool hasPushId)
    : deviceId_(noneIfEmpty(deviceId)),
      phoneNumber_(noneIfEmpty(phoneNumber)),
      profileName_(noneIfEmpty(profileName)),
      deviceName_(noneIfEmpty(deviceName)),
      osType_(noneIfEmpty(osType)),
      isMobile_(osType_ == "ios" || osType_ == "android"),
      isFriend_(isFriend),
      hasPushId_(hasPushId) {
  // Profile "Ann" with device "Pad" gives "Ann" over "Pad". With no profile, "Pad" is shown alone.
  // With no device, both lines are left as none.
  if (!profileName_) {
    displayProfileName_ = deviceName_;
  } else if (deviceName_) {
    displayProfileName_ = profileName_;
    displayDeviceName_ = deviceName_;
  }
}

}  // namespace fv
