/*
 * Fills the hidden advance-mode screen from two PrefManager lists, regions in section 0 and API
 * servers in section 1, and marks the row equal to the current value. Row counts, cells and taps
 * all look the section up through advanceModeEntries, so any other section has no rows. A tap
 * stores the entry, runs the version check only for a server, then reloads.
 */
#include "ui/settings/PrefAdvanceModeViewController.h"

#include <vector>

#include "data/prefs/PrefManager.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/Label.h"
#include "transfer/launch/ClientVersionChecker.h"

namespace fv {
namespace {

// Returns the address of PrefManager's list; null means a section without a list, which callers
// turn into zero rows or an early return.
const std::vector<std::string>* advanceModeEntries(int section) {
  if (section == PrefAdvanceModeViewController::kSectionRegion) return &PrefManager::getRegionList();
  if (section == PrefAdvanceModeViewController::kSectionApiServer) return &PrefManager::getApiServerList();
  return nullptr;
}

}  // namespace

PrefAdvanceModeViewController::PrefAdvanceModeViewController()
    : PrefSubViewController("Advance Mode", "PrefAdvanceModeViewController") {}

int PrefAdvanceModeViewController::numberOfRowsInSection(platform::TableView&, int section) {
  const auto* entries = advanceModeEntries(section);
  return entries ? static_cast<int>(entries->size()) : 0;
}

std::optional<std::string> PrefAdvanceModeViewController::titleForHeaderInSection(platform::TableView&, int section) {
  if (section == kSectionRegion) return "Region";
  if (section == kSectionApiServer) return "Api Server";
  return std::nullopt;
}

std::shared_ptr<platform::TableViewCell> PrefAdvanceModeViewController::cellForRowAtIndexPath(
    platform::TableView& table, const platform::IndexPath& path) {
  auto cell = table.dequeueReusableCell(kCellIdentifier);
  if (!cell) cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default, kCellIdentifier);
  const auto* entries = advanceModeEntries(path.section);
  if (!entries || path.row < 0 || path.row >= static_cast<int>(entries->size())) return cell;
  const std::string& entry = (*entries)[static_cast<std::size_t>(path.row)];
  cell->textLabel()->setText(entry);
  // Values are compared as strings, so a stored value matching no entry leaves every row unmarked.
  const std::string chosen =
      path.section == kSectionRegion ? PrefManager::getRegionText() : PrefManager::getApiServer();
  markChoice(*cell, entry == chosen);
  return cell;
}

void PrefAdvanceModeViewController::didSelectRowAtIndexPath(platform::TableView& table,
                                                           const platform::IndexPath& path) {
  const auto* entries = advanceModeEntries(path.section);
  if (!entries || path.row < 0 || path.row >= static_cast<int>(entries->size())) return;
  const std::string& entry = (*entries)[static_cast<std::size_t>(path.row)];
  // Only the two listed sections pass the check above, so the else branch is always the API server
  // section.
  if (path.section == kSectionRegion) {
    PrefManager::setRegion(entry);
  } else {
    // The entries are the built-in servers, each one usable.
    (void)PrefManager::selectApiServer(entry);
    // The version check is the first request to the new server.
    ClientVersionChecker::sharedInstance()->run();
  }
  // The full reload rebuilds every cell, moving the check mark to the new entry.
  table.reloadData();
}

}  // namespace fv
