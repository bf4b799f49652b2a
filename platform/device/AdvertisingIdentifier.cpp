/*
 * Reports the advertising identifier and the tracking setting by asking the installed provider on
 * every call, so installing or removing a provider takes effect at once.
 */
#include "platform/device/AdvertisingIdentifier.h"

namespace platform {

Provider<std::optional<AdvertisingIdentity>>& advertisingIdentityProvider() {
  static Provider<std::optional<AdvertisingIdentity>> provider;
  return provider;
}

std::shared_ptr<AdvertisingIdentifierManager> AdvertisingIdentifierManager::sharedManager() {
  static const auto manager = std::make_shared<AdvertisingIdentifierManager>();
  // One manager lives for the whole run but is handed out only while the provider yields an
  // identity.
  return advertisingIdentityProvider().get() ? manager : nullptr;
}

std::optional<std::string> AdvertisingIdentifierManager::advertisingIdentifier() const {
  const auto identity = advertisingIdentityProvider().get();
  if (!identity) return std::nullopt;
  return identity->uuid;
}

bool AdvertisingIdentifierManager::isAdvertisingTrackingEnabled() const {
  const auto identity = advertisingIdentityProvider().get();
  return identity && identity->trackingEnabled;
}

}  // namespace platform
