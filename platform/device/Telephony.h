#pragma once
// The subscriber's cellular provider, as the phone's telephony service would
// report it. This machine has no cellular radio: unless a provider function
// is installed (carrierProvider()), there is no cellular provider at all.

#include <optional>
#include <string>

#include "platform/device/Provider.h"

namespace platform {

struct CellularCarrier {
  std::optional<std::string> carrierName;
  // ISO 3166-1 country code, lower case ("jp").
  std::optional<std::string> isoCountryCode;
};

// nullopt when the device has no cellular provider.
std::optional<CellularCarrier> subscriberCellularProvider();

Provider<std::optional<CellularCarrier>>& carrierProvider();

}  // namespace platform
