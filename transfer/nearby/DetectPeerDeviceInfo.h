#pragma once
// DetectPeerDeviceInfo is one target of the send screen's device list: a
// device this one recently exchanged files with, or one the key server sees
// nearby (an engine PeerDeviceInfo), with whether it is a friend. A value.
//
// Easy to get wrong: two records are equal (==) when they name the same
// device id, whatever their other values; a record without a device id
// equals none. isMobile() is derived from the system word whenever the
// values are set: a phone or tablet ("android", "ios") rather than a
// computer.

#include "engine/PeerDeviceInfo.h"
#include "platform/core/OptionalText.h"

namespace fv {

class DetectPeerDeviceInfo {
 public:
  DetectPeerDeviceInfo() = default;
  DetectPeerDeviceInfo(OptionalText profileName, OptionalText deviceName, OptionalText deviceId, OptionalText osType,
                       bool isFriend, bool hasPushId);
  DetectPeerDeviceInfo(const PeerDeviceInfo& info, bool isFriend) { setWithPeerDeviceInfo(info, isFriend); }

  void setWithProfileName(OptionalText profileName, OptionalText deviceName, OptionalText deviceId,
                          OptionalText osType, bool isFriend, bool hasPushId);
  // The profile name, device name, device id, system and push flag of
  // `info`, with the friend flag given.
  void setWithPeerDeviceInfo(const PeerDeviceInfo& info, bool isFriend);
  void setWithDetectPeerDeviceInfo(const DetectPeerDeviceInfo& other) { *this = other; }

  const OptionalText& profileName() const { return peer_.profileName(); }
  const OptionalText& deviceName() const { return peer_.deviceName(); }
  const OptionalText& deviceId() const { return peer_.deviceId(); }
  const OptionalText& osType() const { return peer_.osType(); }
  bool hasPushId() const { return peer_.hasPushId(); }
  // The whole record the server gave, with the device's public key (empty
  // for a stored device, or one that tells none).
  const PeerDeviceInfo& peer() const { return peer_; }
  bool isFriend() const { return isFriend_; }
  bool isMobile() const { return isMobile_; }
  void setIsFriend(bool isFriend) { isFriend_ = isFriend; }

  // Whether a system word names a phone or tablet.
  static bool isMobileOsType(const OptionalText& osType);

  // Same device id.
  bool isEqual(const DetectPeerDeviceInfo& other) const { return deviceId() && deviceId() == other.deviceId(); }
  friend bool operator==(const DetectPeerDeviceInfo& a, const DetectPeerDeviceInfo& b) { return a.isEqual(b); }

 private:
  PeerDeviceInfo peer_;
  bool isFriend_ = false;
  bool isMobile_ = false;
};

}  // namespace fv
