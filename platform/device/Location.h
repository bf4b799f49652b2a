#pragma once
// The device's last known position, as the phone platform's location service
// would report it. This machine has no positioning hardware: there is no
// position unless a provider function is installed (locationProvider()).

#include <optional>

#include "platform/device/Provider.h"

namespace platform {

struct LocationCoordinate {
  double latitude = 0;   // degrees
  double longitude = 0;  // degrees
};

std::optional<LocationCoordinate> lastKnownLocation();

Provider<std::optional<LocationCoordinate>>& locationProvider();

}  // namespace platform
