/*
 * Keeps the process-wide location provider, built on first use; without an installed function the
 * position is absent.
 */
#include "platform/device/Location.h"

namespace platform {

Provider<std::optional<LocationCoordinate>>& locationProvider() {
  static Provider<std::optional<LocationCoordinate>> provider;
  return provider;
}

std::optional<LocationCoordinate> lastKnownLocation() { return locationProvider().get(); }

}  // namespace platform
