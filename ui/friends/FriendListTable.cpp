/*
 * Builds the rows of a friend-device table and drives a strip with a spinner and a message above
 * it. FriendLists snapshots the manager's recent and registered devices as two sections, and at()
 * resolves an index path into them. friendCell fills a reused or new subtitle cell for one device,
 * and reloadFriendRow refreshes one row or the whole table. The strip must be built into the view
 * before apply has any effect.
 */
#include "ui/friends/FriendListTable.h"

#include "data/db/FriendListManager.h"
#include "platform/device/Bundle.h"
#include "platform/device/Localized.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/View.h"
#include "ui/frame/BarLayout.h"

namespace fv {

namespace {

// The top offset passed to topBelowBars when the strip is placed.
constexpr double kStripTabletTop = 44;
// The table's gap to the view's bottom while the strip is hidden.
constexpr double kStripHiddenBottomGap = 4;

}  // namespace

FriendLists FriendLists::of(const FriendListManager& manager) {
  return FriendLists{manager.deviceRecently(), manager.deviceFriends()};
}

const FriendData* FriendLists::at(const platform::IndexPath& path) const {
  // Any other section, and any row out of range (including a negative one), gives null.
  if (path.section != kSectionRecent && path.section != kSectionFriends) return nullptr;
  const auto& list = section(path.section);
  if (path.row < 0 || static_cast<std::size_t>(path.row) >= list.size()) return nullptr;
  return &list[static_cast<std::size_t>(path.row)];
}

std::string FriendLists::sectionTitle(int section) {
  // Every section other than the recent one gets the registered title.
  return platform::localized(section == kSectionRecent ? "friend_section_recent_device"
                                                       : "friend_section_registered_device");
}

std::string friendIconName(const FriendData& device) {
  // Mobile picks the phone icon and anything else the PC icon; the _new variant marks a device
  // that is not a friend.
  if (device.isMobile()) return device.isFriend() ? "ic_phone.png" : "ic_phone_new.png";
  return device.isFriend() ? "ic_pc.png" : "ic_pc_new.png";
}

std::shared_ptr<platform::TableViewCell> friendCell(platform::TableView& table, const std::string& identifier,
                                                    const FriendData& device,
                                                    platform::TableViewCellAccessoryType accessory) {
  auto cell = table.dequeueReusableCell(identifier);
  // A new cell is made only when none can be reused under this identifier. Every field is set
  // either way, so a reused cell keeps nothing of its previous device.
  if (!cell) cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Subtitle, identifier);
  cell->imageView()->setImage(platform::Bundle::main().imageNamed(friendIconName(device)));
  // A missing name shows as empty text.
  cell->textLabel()->setText(device.displayProfileName().value_or(""));
  cell->detailTextLabel()->setText(device.displayDeviceName().value_or(""));
  cell->setAccessoryType(accessory);
  return cell;
}

void reloadFriendRow(platform::TableView& table, const std::optional<platform::IndexPath>& path) {
  if (!path) {
    table.reloadData();
    return;
  }
  // A path past the table's current sections or rows is ignored, so a stale path left after the
  // lists shrank never reaches the row reload.
  if (path->section >= table.numberOfSections() || path->row >= table.numberOfRowsInSection(path->section)) return;
  table.beginUpdates();
  table.reloadRowsAtIndexPaths({*path}, platform::TableViewRowAnimation::None);
  table.endUpdates();
}

void FriendUpdateStrip::build(platform::View& view) {
  const double width = view.bounds().width();
  // The strip starts hidden at the top, full width, and resizes with the view.
  viewAI = std::make_shared<platform::View>(platform::Rect{0, 0, width, kHeight});
  viewAI->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
  viewAI->setBackgroundColor(platform::Color::rgb255(255, 250, 205));
  viewAI->setHidden(true);
  aiUpdating = std::make_shared<platform::ActivityIndicator>(platform::ActivityIndicatorStyle::Gray);
  aiUpdating->setHidesWhenStopped(true);
  aiUpdating->setFrame(platform::Rect{8, (kHeight - 20) / 2, 20, 20});
  labelUpdating = std::make_shared<platform::Label>();
  labelUpdating->setFont(platform::Font::systemFont(13));
  labelUpdating->setTextColor(platform::Color::darkGray());
  // The label starts at 36, right of the 20-point spinner placed at 8. Its width of width-44
  // leaves an 8-point margin at the right.
  labelUpdating->setFrame(platform::Rect{36, 0, width - 44, kHeight});
  labelUpdating->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
  viewAI->addSubview(aiUpdating);
  viewAI->addSubview(labelUpdating);
  view.addSubview(viewAI);
}

void FriendUpdateStrip::apply(bool hidden, const std::string& message, platform::View& view,
                              platform::TableView& table) {
  // Before build there is no strip, so nothing happens.
  if (!viewAI) return;
  labelUpdating->setText(message);
  const platform::Rect strip = viewAI->frame();
  const double viewHeight = view.bounds().height();
  const double top = topBelowBars(kStripTabletTop);
  const double width = table.frame().width();
  auto stripView = viewAI;
  auto spinner = aiUpdating;
  platform::View::animate(platform::Duration(kAnimationSeconds), [&] {
    // The strip keeps its x, width and height and only moves to the top below the bars.
    stripView->setFrame(platform::Rect{strip.minX(), top, strip.width(), strip.height()});
    if (hidden) {
      spinner->stopAnimating();
      stripView->setHidden(true);
      // While the strip is hidden, the table fills the view down to a small gap at the bottom.
      // While it is shown, the table starts below the strip and gives up that height.
      table.setFrame(platform::Rect{0, 0, width, viewHeight - kStripHiddenBottomGap});
    } else {
      spinner->startAnimating();
      stripView->setHidden(false);
      table.setFrame(platform::Rect{0, strip.height(), width, viewHeight - strip.height()});
    }
  });
}

// A strip that was never built counts as hidden.
bool FriendUpdateStrip::isHidden() const { return !viewAI || viewAI->isHidden(); }

}  // namespace fv
