#pragma once
// What the send-key and friends screens share: their two sections (recent
// devices, then friends) drawn from a screen's own copy of a friend-list
// manager's lists, the row of one device, and the strip above the table that
// shows while the automatic friend registration runs.
//
// Easy to get wrong: the manager tells on its background thread; a screen
// copies both lists there and replaces its own copies on the main thread, so
// taps, deletions and redraws always act on the rows shown. The table is the
// view's first subview: on screens laid under the bars it is the one whose
// content the bars push down, and the strip lies over its top. Main thread,
// but for FriendLists::of().

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/db/FriendData.h"
#include "platform/ui/tables/IndexPath.h"
#include "platform/ui/tables/TableViewCell.h"

namespace platform {
class ActivityIndicator;
class Label;
class TableView;
class View;
}  // namespace platform

namespace fv {

class FriendListManager;

// A screen's copy of the two lists.
struct FriendLists {
  static constexpr int kSectionRecent = 0;
  static constexpr int kSectionFriends = 1;
  static constexpr double kRowHeight = 44;

  std::vector<FriendData> deviceRecently;
  std::vector<FriendData> deviceFriends;

  // Both lists of `manager` as they are now; any thread.
  static FriendLists of(const FriendListManager& manager);
  std::vector<FriendData>& section(int section) { return section == kSectionRecent ? deviceRecently : deviceFriends; }
  const std::vector<FriendData>& section(int section) const {
    return section == kSectionRecent ? deviceRecently : deviceFriends;
  }
  int rowCount(int section) const { return static_cast<int>(this->section(section).size()); }
  // The device of a row; none outside the lists.
  const FriendData* at(const platform::IndexPath& path) const;
  static std::string sectionTitle(int section);
};

// The icon of a device: phone or computer, each in a not-yet-friend form.
std::string friendIconName(const FriendData& device);

// A subtitle cell for `device`, dequeued by `identifier` or made.
std::shared_ptr<platform::TableViewCell> friendCell(platform::TableView& table, const std::string& identifier,
                                                    const FriendData& device,
                                                    platform::TableViewCellAccessoryType accessory);

// Reloads one row without animation inside an update pair, or the whole
// table for none; a row that is no longer there is left alone.
void reloadFriendRow(platform::TableView& table, const std::optional<platform::IndexPath>& path);

// The strip above the table: a spinner and a line of text.
struct FriendUpdateStrip {
  static constexpr double kHeight = 30;
  static constexpr double kAnimationSeconds = 0.25;

  std::shared_ptr<platform::View> viewAI;
  std::shared_ptr<platform::ActivityIndicator> aiUpdating;
  std::shared_ptr<platform::Label> labelUpdating;

  // Adds the strip to `view` over the table (which must already be there).
  void build(platform::View& view);
  // Shows or hides the strip over 0.25 s, moving `table` to make room in
  // `view`; the label reads `message`.
  void apply(bool hidden, const std::string& message, platform::View& view, platform::TableView& table);
  bool isHidden() const;
};

}  // namespace fv
