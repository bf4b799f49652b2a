#pragma once
// FriendData is one peer device as the friends and send-key screens list it:
// what "frd1.db" knows of it, the two lines shown for it, whether it is a
// friend (listed and not hidden) and whether it can receive pushed keys.
// Empty texts read as none. Two FriendData are equal when they have the same
// device id.

#include <optional>
#include <string>

namespace fv {

class FriendData {
 public:
  using Text = std::optional<std::string>;

  FriendData(const Text& deviceId, const Text& phoneNumber, const Text& profileName, const Text& deviceName,
             const Text& osType, bool isFriend, bool hasPushId);

  const Text& deviceId() const { return deviceId_; }
  const Text& phoneNumber() const { return phoneNumber_; }
  const Text& profileName() const { return profileName_; }
  const Text& deviceName() const { return deviceName_; }
  const Text& osType() const { return osType_; }
  // With both names: the profile name over the device name. Without a
  // profile name: the device name alone. Without a device name: nothing.
  const Text& displayProfileName() const { return displayProfileName_; }
  const Text& displayDeviceName() const { return displayDeviceName_; }
  // The platform word is "ios" or "android".
  bool isMobile() const { return isMobile_; }
  bool isFriend() const { return isFriend_; }
  bool hasPushId() const { return hasPushId_; }

  // Same device id; a device without an id equals none.
  friend bool operator==(const FriendData& a, const FriendData& b) {
    return a.deviceId_ && a.deviceId_ == b.deviceId_;
  }

 private:
  Text deviceId_;
  Text phoneNumber_;
  Text profileName_;
  Text deviceName_;
  Text osType_;
  Text displayProfileName_;
  Text displayDeviceName_;
  bool isMobile_ = false;
  bool isFriend_ = false;
  bool hasPushId_ = false;
};

}  // namespace fv
