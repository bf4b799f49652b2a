#pragma once
// What the three history boxes (keys on the server, received files, sent
// items) share: the rows on screen as the thumbnail worker may ask for
// them, the plain file row, and the reading of the history on the right
// thread.
//
// Easy to get wrong: the thumbnail manager asks isVisibleRow on its own
// thread, while the table may only be read on the main thread. The main
// thread therefore keeps a copy of the visible rows (VisibleRows) current
// after every reload and scroll, and the worker reads only that copy.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "data/thumbnails/HistoryThumbnailManager.h"
#include "platform/core/Mutex.h"
#include "platform/core/Value.h"
#include "platform/media/Image.h"
#include "platform/ui/tables/IndexPath.h"
#include "platform/ui/tables/TableViewCell.h"

namespace platform {
class Label;
class TableView;
class TableViewDataSource;
class TableViewDelegate;
class View;
}  // namespace platform

namespace fv {

// A box's groups: each an array of history rows, marked with "MODE".
using BoxGroups = std::vector<std::vector<platform::Dictionary>>;

inline constexpr const char* kBoxMode = "MODE";
inline constexpr const char* kBoxModeHeader = "HEADER";
inline constexpr const char* kBoxModeItem = "ITEM";

// The visible rows of a table as the main thread saw them last; any thread
// may ask.
class VisibleRows {
 public:
  // Main thread: copies the table's visible rows (laying it out first).
  void refresh(platform::TableView& table) EXCLUDES(mutex_);
  // Main thread: a row is being given a cell, so it is coming on screen
  // (before refresh() can see it: the table is still laying out).
  void add(const platform::IndexPath& path) EXCLUDES(mutex_);
  void clear() EXCLUDES(mutex_);
  bool contains(const platform::IndexPath& path) const EXCLUDES(mutex_);

 private:
  mutable platform::Mutex mutex_;
  std::set<platform::IndexPath> rows_ GUARDED_BY(mutex_);
};

// The thumbnail manager's delegate for a box. It answers isVisibleRow from
// the copy of the visible rows, and hands a ready thumbnail's row to the
// main thread without waiting (the main thread may be cancelling the
// manager, which waits for this message). It is an object of its own, so
// that the worker never holds the box itself: a box is only ever released
// on the main thread.
class BoxThumbnails : public HistoryThumbnailManagerDelegate {
 public:
  // `reload` runs on the main thread; bind it to the box weakly.
  explicit BoxThumbnails(std::function<void(const platform::IndexPath&)> reload) : reload_(std::move(reload)) {}
  VisibleRows& visibleRows() { return visibleRows_; }
  bool isVisibleRow(const platform::IndexPath& indexPath) override { return visibleRows_.contains(indexPath); }
  void historyThumbnailManagerDelegateOnNotifyImageGenerated(const platform::IndexPath& indexPath) override;

 private:
  const std::function<void(const platform::IndexPath&)> reload_;
  VisibleRows visibleRows_;
};

// A file row of a box: name, size and thumbnail.
class HistoryItemCell : public platform::TableViewCell {
 public:
  explicit HistoryItemCell(std::string reuseIdentifier);
  void setFileName(const std::string& name, std::uint64_t fileLength,
                   std::shared_ptr<const platform::Image> icon, const platform::IndexPath& indexPath);
  const platform::IndexPath& indexPath() const { return indexPath_; }

 private:
  platform::IndexPath indexPath_;
};

// A text column of a history row as a 64-bit number; 0 when absent or not
// a number.
std::int64_t boxRowNumber(const platform::Dictionary& row, const char* column);
std::string boxRowText(const platform::Dictionary& row, const char* column);

// Groups rows (newest first) by runs of one key: each run opens a group
// whose element 0 is its first row marked "HEADER", followed by every row
// of the run marked "ITEM"; each item's file is queued for its thumbnail.
// A key that comes back after another key opens a group of its own.
BoxGroups groupByRunsOfKey(const std::vector<platform::Dictionary>& rows, HistoryThumbnailManager& thumbnails);

// A box's table, filling `view`, and its "nothing here" label (hidden).
std::shared_ptr<platform::TableView> addBoxTable(platform::View& view,
                                                 std::weak_ptr<platform::TableViewDataSource> source,
                                                 std::weak_ptr<platform::TableViewDelegate> delegate);
std::shared_ptr<platform::Label> addNoDataLabel(platform::View& view);
// Shows the label with the text of `textKey` exactly when there is no group.
void showNoData(platform::Label& label, bool empty, const char* textKey);

// Runs `read` on a background queue on a tablet and at once on a phone,
// then `show` with its result on the main thread. A box binds `show` to
// itself weakly, so that a box closed in between hears nothing.
void readBoxHistory(std::function<BoxGroups()> read, std::function<void(BoxGroups)> show);

}  // namespace fv
