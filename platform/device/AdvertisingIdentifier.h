#pragma once
// The advertising identifier of the device and whether its owner allows
// tracking by it, as the phone's advertising service would report them. This
// machine has no such service: unless a provider function is installed
// (advertisingIdentityProvider()), there is no identifier, and the
// advertising framework's stand-in is absent (PlatformFrameworks.h).

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Value.h"
#include "platform/device/Provider.h"

namespace platform {

struct AdvertisingIdentity {
  // A UUID in the platform's text form (upper-case, hyphenated).
  std::string uuid;
  bool trackingEnabled = false;
};

Provider<std::optional<AdvertisingIdentity>>& advertisingIdentityProvider();

// The advertising service's manager: the class that the advertising
// framework's stand-in exports.
class AdvertisingIdentifierManager final : public Object {
 public:
  // Null while no provider is installed.
  static std::shared_ptr<AdvertisingIdentifierManager> sharedManager();

  // The identifier's UUID text; nullopt once the provider is gone.
  std::optional<std::string> advertisingIdentifier() const;
  bool isAdvertisingTrackingEnabled() const;
};

}  // namespace platform
