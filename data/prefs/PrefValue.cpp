/*
 * Answers PrefValue's setting queries by forwarding to PrefManager, to PrefDeviceInfo's shared
 * instance and to device_keys. The methods shown read no PrefValue members, so each call reflects
 * what those sources hold at that moment. Two values are rescaled by 1000, and the device public
 * key is gated on a device_keys check.
 */
#include "data/prefs/PrefValue.h"

#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefDeviceKeys.h"
#include "data/prefs/PrefManager.h"

namespace fv {

bool PrefValue::isMixNumNAlphOfSecureKey() const { return PrefManager::isMixNumNAlphOfSecureKey(); }

// Divides by 1000 and truncates toward zero: 90500 gives 90.
int PrefValue::getTimeout() const { return static_cast<int>(PrefManager::getTimeout() / 1000); }

// Same scaling as getTimeout: 2500 gives 2.
int PrefValue::getSaveToServerTimeout() const {
  return static_cast<int>(PrefManager::getFileStorageTimeOnServer() / 1000);
}

bool PrefValue::isRenameOfDuplicated() const { return PrefManager::isRenameOfDuplicated(); }

bool PrefValue::isPreserveOriginalTimeStamp() const { return PrefManager::isPreserveOriginalTimeStamp(); }

OptionalText PrefValue::getDownloadPath() const { return PrefManager::getDownloadPath(); }

OptionalText PrefValue::getRegion() const { return PrefManager::getRegionValue(); }

OptionalText PrefValue::getApiServer() const { return PrefManager::getApiServer(); }

std::optional<platform::Result<platform::Url>> PrefValue::getApiServerUrl() const {
  return PrefManager::getApiServerUrl();
}

// The search server is the API server value; no separate setting is read.
OptionalText PrefValue::getSearchServer() const { return getApiServer(); }

OptionalText PrefValue::getProfileName() const { return PrefManager::getProfileName(); }

OptionalText PrefValue::getDeviceId() const { return PrefDeviceInfo::sharedInstance()->did(); }

OptionalText PrefValue::getDevicePassword() const { return PrefDeviceInfo::sharedInstance()->password(); }

OptionalText PrefValue::getPushId() const { return PrefDeviceInfo::sharedInstance()->getPushId(); }

OptionalText PrefValue::getInvitation() const { return PrefManager::getInvitation(); }

OptionalText PrefValue::getDevicePublicKey() const {
  // Answers none unless device_keys::opensSealedPushes is true.
  if (!device_keys::opensSealedPushes()) return std::nullopt;
  return device_keys::ownPublicKeyText();
}

void PrefValue::setDeviceAuth(const OptionalText& deviceId, const OptionalText& password) {
  // Both values are handed to PrefDeviceInfo together in one call.
  PrefDeviceInfo::sharedInstance()->setDeviceId(deviceId, password);
}

}  // namespace fv
