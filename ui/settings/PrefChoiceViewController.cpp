/*
 * Shows the three choices a subclass passes in, reading the current value through storedValue for
 * every cell and writing it through storeValue on a tap.
 */
#include "ui/settings/PrefChoiceViewController.h"

#include "platform/device/Localized.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/Label.h"

namespace fv {

PrefChoiceViewController::PrefChoiceViewController(std::string title, std::string nibName, const Choices& choices)
    : PrefSubViewController(std::move(title), std::move(nibName)), choices_(choices) {}

std::shared_ptr<platform::TableViewCell> PrefChoiceViewController::cellForRowAtIndexPath(
    platform::TableView& table, const platform::IndexPath& path) {
  auto cell = table.dequeueReusableCell(kCellIdentifier);
  if (!cell) cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default, kCellIdentifier);
  const PrefChoice& choice = choices_.at(static_cast<std::size_t>(path.row));
  cell->textLabel()->setText(platform::localized(choice.textKey));
  // A stored value equal to none of the three milliseconds leaves every row unmarked.
  markChoice(*cell, choice.milliseconds == storedValue());
  return cell;
}

void PrefChoiceViewController::didSelectRowAtIndexPath(platform::TableView& table, const platform::IndexPath& path) {
  if (path.row < 0 || path.row >= static_cast<int>(choices_.size())) return;
  storeValue(choices_[static_cast<std::size_t>(path.row)].milliseconds);
  // Reloading rebuilds all cells, so the mark leaves the old row and lands on the tapped one.
  table.reloadData();
}

}  // namespace fv
