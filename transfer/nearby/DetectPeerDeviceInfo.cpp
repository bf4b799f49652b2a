/*
 * Builds a device-list record from loose values or from an engine PeerDeviceInfo. Every
 * construction path ends in setWithPeerDeviceInfo, which stores the record and the friend flag and
 * derives the mobile flag once.
 */
#include "transfer/nearby/DetectPeerDeviceInfo.h"

#include <utility>

namespace fv {

DetectPeerDeviceInfo::DetectPeerDeviceInfo(OptionalText profileName, OptionalText deviceName, OptionalText deviceId,
                                           OptionalText osType, bool isFriend, bool hasPushId) {
  setWithProfileName(std::move(profileName), std::move(deviceName), std::move(deviceId), std::move(osType), isFriend,
                     hasPushId);
}

void DetectPeerDeviceInfo::setWithProfileName(OptionalText profileName, OptionalText deviceName,
                                              OptionalText deviceId, OptionalText osType, bool isFriend,
                                              bool hasPushId) {
  // The engine record takes the push flag last and has no friend flag, so the friend flag is
  // passed on beside it.
  setWithPeerDeviceInfo(PeerDeviceInfo(std::move(profileName), std::move(deviceName), std::move(deviceId),
                                       std::move(osType), hasPushId),
                        isFriend);
}

void DetectPeerDeviceInfo::setWithPeerDeviceInfo(const PeerDeviceInfo& info, bool isFriend) {
  peer_ = info;
  isFriend_ = isFriend;
  isMobile_ = isMobileOsType(peer_.osType());
}

bool DetectPeerDeviceInfo::isMobileOsType(const OptionalText& osType) {
  // An exact, case-sensitive match: "iOS", an empty word or no value at all each give false.
  return osType == "android" || osType == "ios";
}

}  // namespace fv
