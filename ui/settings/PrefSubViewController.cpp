/*
 * Builds the common settings sub-screen: a grouped table whose title and Done button are set once
 * the view loads.
 */
#include "ui/settings/PrefSubViewController.h"

#include "platform/ui/navigation/NavigationItem.h"

namespace fv {

PrefSubViewController::PrefSubViewController(std::string title, std::string nibName)
    : FVUIModalPrefViewController(platform::TableViewStyle::Grouped, std::move(nibName)), title_(std::move(title)) {}

void PrefSubViewController::viewDidLoad() {
  FVUIModalPrefViewController::viewDidLoad();
  setTitle(title_);
  auto done = platform::BarButtonItem::system(platform::BarButtonSystemItem::Done);
  // shared_from_this needs the screen already owned by a shared_ptr, hence the make_shared
  // requirement.
  done->setTarget(std::static_pointer_cast<PrefSubViewController>(shared_from_this()), &PrefSubViewController::doDone);
  navigationItem().setRightBarButtonItem(done);
}

void PrefSubViewController::doDone() {
  viewWillDismiss();
  dismissViewController(true);
}

// Both accessory and colour are set in either case because a reused cell still carries the look of
// its previous row.
void PrefSubViewController::markChoice(platform::TableViewCell& cell, bool chosen) {
  cell.setAccessoryType(chosen ? platform::TableViewCellAccessoryType::Checkmark
                               : platform::TableViewCellAccessoryType::None);
  cell.textLabel()->setTextColor(chosen ? chosenTextColor() : platform::Color::black());
}

}  // namespace fv
