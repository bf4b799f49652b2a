#pragma once
// FriendData is one peer device as the friends and send-key screens list it:
// what "frd1.db" knows of it, the two lines shown for it, whether it is a
// friend (listed and not hidden) and whether it can receive pushed keys.
// Empty texts read as none. Two FriendData are equal when they have the same
// device id.

#include "platform/core/OptionalText.h"

namespace fv {

using platform::OptionalText;

class FriendData {
 public:
  FriendData(const OptionalText& deviceId, const OptionalText& phoneNumber, const OptionalText& profileName,
             const OptionalText& deviceName, const OptionalText& osType, bool isFriend, bool hasPushId);

  const OptionalText& deviceId() const { return deviceId_; }
  const OptionalText& phoneNumber() const { return phoneNumber_; }
  const OptionalText& profileName() const { return profileName_; }
  const OptionalText& deviceName() const { return deviceName_; }
  const OptionalText& osType() const { return osType_; }
  // With both names: the profile name over the device name. Without a
  // profile name: the device name alone. Without a device name: nothing.
  const OptionalText& displayProfileName() const { return displayProfileName_; }
  const OptionalText& displayDeviceName() const { return displayDeviceName_; }
  // The platform word is "ios" or "android".
  bool isMobile() const { return isMobile_; }
  bool isFriend() const { return isFriend_; }
  // A screen's own copy marks a device no longer a friend once deleted.
  void setIsFriend(bool isFriend) { isFriend_ = isFriend; }
  bool hasPushId() const { return hasPushId_; }

  // Same device id; a device without an id equals none.
  friend bool operator==(const FriendData& a, const FriendData& b) {
    return a.deviceId_ && a.deviceId_ == b.deviceId_;
  }

 private:
  OptionalText deviceId_;
  OptionalText phoneNumber_;
  OptionalText profileName_;
  OptionalText deviceName_;
  OptionalText osType_;
  OptionalText displayProfileName_;
  OptionalText displayDeviceName_;
  bool isMobile_ = false;
  bool isFriend_ = false;
  bool hasPushId_ = false;
};

}  // namespace fv
