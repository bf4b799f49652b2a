/*
 * Holds one process-wide carrier provider, made on first use, and answers the subscriber query by
 * asking it each time.
 */
#include "platform/device/Telephony.h"

namespace platform {

Provider<std::optional<CellularCarrier>>& carrierProvider() {
  static Provider<std::optional<CellularCarrier>> provider;
  return provider;
}

std::optional<CellularCarrier> subscriberCellularProvider() { return carrierProvider().get(); }

}  // namespace platform
