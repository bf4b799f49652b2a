/*
 * Supplies the three key timeouts and routes reads and writes to PrefManager's key timeout.
 */
#include "ui/settings/PrefTimeoutViewController.h"

#include "data/prefs/PrefManager.h"
#include "platform/device/Localized.h"

namespace fv {

const PrefChoiceViewController::Choices& PrefTimeoutViewController::timeoutChoices() {
  // Values are minutes times 60,000: 5 minutes gives 300,000 ms. The static array outlives every
  // screen, as the base keeps only a reference to it.
  static constexpr Choices kTimeoutChoices = {{
      {"pref_timeout_5min", 300000},
      {"pref_timeout_10min", 600000},
      {"pref_timeout_30min", 1800000},
  }};
  return kTimeoutChoices;
}

PrefTimeoutViewController::PrefTimeoutViewController()
    : PrefChoiceViewController(platform::localized("pref_timeout_title"), "PrefTimeoutViewController",
                               timeoutChoices()) {}

std::uint64_t PrefTimeoutViewController::storedValue() const { return PrefManager::getTimeout(); }

void PrefTimeoutViewController::storeValue(std::uint64_t milliseconds) { PrefManager::setTimeout(milliseconds); }

}  // namespace fv
