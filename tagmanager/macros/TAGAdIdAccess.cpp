/*
 * Both calls ask the installed advertising identity provider again each time, so an absent
 * provider gives an empty identifier and a false tracking flag.
 */
#include "tagmanager/macros/TAGAdIdAccess.h"

#include "platform/device/AdvertisingIdentifier.h"

namespace fv {

std::string TAGAdIdAccess::retrieveId() {
  const auto identity = platform::advertisingIdentityProvider().get();
  return identity ? identity->uuid : std::string();
}

bool TAGAdIdAccess::retrieveTrackingFlag() {
  const auto identity = platform::advertisingIdentityProvider().get();
  return identity && identity->trackingEnabled;
}

}  // namespace fv
