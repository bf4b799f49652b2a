/*
 * Supplies the three server storage times and routes reads and writes to PrefManager's storage
 * time on the server.
 */
#include "ui/settings/PrefFileStorageTimeOnServerViewController.h"

#include "data/prefs/PrefManager.h"
#include "platform/device/Localized.h"

namespace fv {

const PrefChoiceViewController::Choices& PrefFileStorageTimeOnServerViewController::storageTimeChoices() {
  // Values are hours times 3,600,000: 12 h gives 43,200,000 ms. The array is static, so it
  // outlives every screen, which the base needs because it keeps only a reference.
  static constexpr Choices kStorageTimeChoices = {{
      {"pref_timeout_12hour", 43200000},
      {"pref_timeout_24hour", 86400000},
      {"pref_timeout_48hour", 172800000},
  }};
  return kStorageTimeChoices;
}

PrefFileStorageTimeOnServerViewController::PrefFileStorageTimeOnServerViewController()
    : PrefChoiceViewController(platform::localized("pref_save_to_server_timeout_title"),
                               "PrefFileStorageTimeOnServerViewController", storageTimeChoices()) {}

std::uint64_t PrefFileStorageTimeOnServerViewController::storedValue() const {
  return PrefManager::getFileStorageTimeOnServer();
}

void PrefFileStorageTimeOnServerViewController::storeValue(std::uint64_t milliseconds) {
  PrefManager::setFileStorageTimeOnServer(milliseconds);
}

}  // namespace fv
