#pragma once
// PrefAdvanceModeViewController chooses the region and the key server the
// application talks to; it is reached only through the hidden tap sequence
// of the settings, and its texts are not localized. Choosing a key server
// re-reads this device's credentials for that server and checks at once
// whether the server still accepts this version; choosing a region does
// neither. The process's login token, made at the former server, is
// forgotten when the server changes, so it never reaches another host.
//
// Main thread only; make it with std::make_shared.

#include <memory>
#include <optional>
#include <string>

#include "ui/settings/PrefSubViewController.h"

namespace fv {

class PrefAdvanceModeViewController : public PrefSubViewController {
 public:
  static constexpr const char* kCellIdentifier = "CellPrefAdvanceModeViewController";
  static constexpr int kSectionRegion = 0;
  static constexpr int kSectionApiServer = 1;

  PrefAdvanceModeViewController();

  int numberOfSectionsInTableView(platform::TableView&) override { return 2; }
  int numberOfRowsInSection(platform::TableView&, int section) override;
  std::optional<std::string> titleForHeaderInSection(platform::TableView&, int section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& table,
                                                                 const platform::IndexPath& path) override;
  void didSelectRowAtIndexPath(platform::TableView& table, const platform::IndexPath& path) override;
};

}  // namespace fv
