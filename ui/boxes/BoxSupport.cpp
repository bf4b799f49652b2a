/*
 * Holds what the boxes share. A thumbnail worker asks BoxThumbnails whether a row is visible, and
 * the answer comes from a VisibleRows set that the main thread refreshes under a mutex. When a
 * thumbnail is ready, its row goes back to the main run loop by a post. groupByRunsOfKey turns the
 * history rows of a box into groups and queues each item's thumbnail at the index path the table
 * will later show it at. readBoxHistory decides whether that reading runs in line or on a
 * background queue before the result reaches the box on the main thread.
 */
#include "ui/boxes/BoxSupport.h"

#include "data/files/Utils.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/RunLoop.h"
#include "platform/device/Localized.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/tables/TableView.h"

namespace fv {

void VisibleRows::refresh(platform::TableView& table) {
  // The table is asked before the lock is taken, so any layout this call triggers never runs while
  // a worker waits on the mutex.
  const auto visible = table.indexPathsForVisibleRows();
  platform::MutexLock lock(mutex_);
  // The set is replaced whole rather than merged, so rows that have scrolled off drop out at the
  // next refresh.
  rows_ = std::set<platform::IndexPath>(visible.begin(), visible.end());
}

void VisibleRows::add(const platform::IndexPath& path) {
  platform::MutexLock lock(mutex_);
  rows_.insert(path);
}

void VisibleRows::clear() {
  platform::MutexLock lock(mutex_);
  rows_.clear();
}

bool VisibleRows::contains(const platform::IndexPath& path) const {
  platform::MutexLock lock(mutex_);
  return rows_.count(path) > 0;
}

void BoxThumbnails::historyThumbnailManagerDelegateOnNotifyImageGenerated(const platform::IndexPath& indexPath) {
  // reload_ is copied into the posted task instead of capturing this. The task therefore does not
  // depend on this delegate still existing when the main thread runs it, and the worker returns
  // without waiting.
  platform::RunLoop::main()->post([reload = reload_, indexPath] { reload(indexPath); });
}

HistoryItemCell::HistoryItemCell(std::string reuseIdentifier)
    : platform::TableViewCell(platform::TableViewCellStyle::Subtitle, std::move(reuseIdentifier)) {
  setSelectionStyle(platform::TableViewCellSelectionStyle::None);
}

void HistoryItemCell::setFileName(const std::string& name, std::uint64_t fileLength,
                                  std::shared_ptr<const platform::Image> icon, const platform::IndexPath& indexPath) {
  // The index path is kept so a caller can ask a reused cell which row it was last filled for.
  indexPath_ = indexPath;
  textLabel()->setText(name);
  detailTextLabel()->setText(Utils::getStringFileSize(fileLength));
  imageView()->setImage(std::move(icon));
  setNeedsLayout();
}

std::string boxRowText(const platform::Dictionary& row, const char* column) {
  const platform::Value* value = row.find(column);
  // An absent column and a value that is not a string both read as the empty string.
  return value && value->isString() ? value->asString().str() : std::string();
}

std::int64_t boxRowNumber(const platform::Dictionary& row, const char* column) {
  // For example, "42" gives 42. An empty or absent column, or text that does not parse, gives
  // nullopt, which value_or turns into 0.
  return platform::parseInt64(boxRowText(row, column)).value_or(0);
}

BoxGroups groupByRunsOfKey(const std::vector<platform::Dictionary>& rows, HistoryThumbnailManager& thumbnails) {
  BoxGroups groups;
  // lastKey starts empty, so the groups.empty() test is what opens the first group, even when the
  // first row's own key is empty.
  std::string lastKey;
  for (const platform::Dictionary& row : rows) {
    const std::string key = boxRowText(row, "KEY");
    // A new group opens whenever the key changes. Keys 3333, 2222, 1111, 1111, 2222 give four
    // groups, [3333], [2222], [1111, 1111] and [2222], so a key that returns after another key
    // starts a fresh group.
    if (groups.empty() || key != lastKey) {
      lastKey = key;
      // The header is a copy of the first row of its run, so a run of n rows makes a group of n+1
      // dictionaries, with the items at positions 1 to n.
      platform::Dictionary header = row;
      header.set(kBoxMode, platform::Value(kBoxModeHeader));
      groups.push_back({std::move(header)});
    }
    platform::Dictionary item = row;
    item.set(kBoxMode, platform::Value(kBoxModeItem));
    groups.back().push_back(std::move(item));
    // The path is taken after the push, as (group index, position in group). The first item of
    // group 0 is therefore {0,1}, the table row that shows it, and header rows never get a
    // thumbnail request.
    thumbnails.pushRequestOnBuffer(
        boxRowText(row, "FILE_PATH"),
        platform::IndexPath{static_cast<int>(groups.size()) - 1, static_cast<int>(groups.back().size()) - 1});
  }
  return groups;
}

std::shared_ptr<platform::TableView> addBoxTable(platform::View& view,
                                                 std::weak_ptr<platform::TableViewDataSource> source,
                                                 std::weak_ptr<platform::TableViewDelegate> delegate) {
  view.setBackgroundColor(platform::Color::white());
  // The table takes the view's bounds now and follows the view's size afterwards through the
  // autoresizing mask.
  auto table = std::make_shared<platform::TableView>(view.bounds());
  table->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  table->setDataSource(std::move(source));
  table->setDelegate(std::move(delegate));
  view.addSubview(table);
  return table;
}

std::shared_ptr<platform::Label> addNoDataLabel(platform::View& view) {
  // The label is inset 20 points on each side and 40 from the top, and is 44 high. Zero lines lets
  // long text wrap.
  auto label = std::make_shared<platform::Label>(platform::Rect{20, 40, view.bounds().width() - 40, 44});
  label->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
  label->setTextAlignment(platform::TextAlignment::Center);
  label->setNumberOfLines(0);
  label->setHidden(true);
  view.addSubview(label);
  return label;
}

void showNoData(platform::Label& label, bool empty, const char* textKey) {
  // The text changes only when the label is to be shown, so hiding it leaves its last text in
  // place.
  if (empty) label.setText(platform::localized(textKey));
  label.setHidden(!empty);
}

void readBoxHistory(std::function<BoxGroups()> read, std::function<void(BoxGroups)> show) {
  // On a phone, read and show both run at once on the calling thread.
  if (!Utils::isIPad()) {
    show(read());
    return;
  }
  platform::DispatchQueue::global()->async([read = std::move(read), show = std::move(show)]() mutable {
    // The result is held in a shared_ptr, so the posted closure carries a pointer and show gets
    // the groups moved out once rather than copied.
    auto groups = std::make_shared<BoxGroups>(read());
    platform::RunLoop::main()->post([groups, show = std::move(show)] { show(std::move(*groups)); });
  });
}

}  // namespace fv
