/*
 * Helpers for the history box screens: a mutex-guarded set of the table rows on screen, a
 * thumbnail callback that reloads a row on the main run loop, a subtitle cell with a file's name,
 * size and icon, readers of text and number columns from a history row, and readBoxHistory. That
 * function reads history on the calling thread on phones, and on a global queue on tablets, always
 * handing the result to show on the main run loop.
 */
#include "ui/BoxSupport.h"

#include "data/Utils.h"
#include "platform/core/Strings.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/TableView.h"

namespace fv {

void VisibleRows::refresh(platform::TableView& table) {
  // The table is asked before the lock is taken, so the lock is held only while the set is
  // replaced.
  const auto visible = table.indexPathsForVisibleRows();
  std::lock_guard lock(mutex_);
  rows_ = std::set<platform::IndexPath>(visible.begin(), visible.end());
}

void VisibleRows::clear() {
  std::lock_guard lock(mutex_);
  rows_.clear();
}

bool VisibleRows::contains(const platform::IndexPath& path) const {
  std::lock_guard lock(mutex_);
  return rows_.count(path) > 0;
}

void BoxThumbnails::historyThumbnailManagerDelegateOnNotifyImageGenerated(const platform::IndexPath& indexPath) {
  // The posted task carries its own copy of reload_ and does not refer to this object.
  platform::RunLoop::main()->post([reload = reload_, indexPath] { reload(indexPath); });
}

HistoryItemCell::HistoryItemCell(std::string reuseIdentifier)
    : platform::TableViewCell(platform::TableViewCellStyle::Subtitle, std::move(reuseIdentifier)) {
  setSelectionStyle(platform::TableViewCellSelectionStyle::None);
}

void HistoryItemCell::setFileName(const std::string& name, std::uint64_t fileLength,
                                  std::shared_ptr<const platform::Image> icon, const platform::IndexPath& indexPath) {
  indexPath_ = indexPath;
  textLabel()->setText(name);
  detailTextLabel()->setText(Utils::getStringFileSize(fileLength));
  imageView()->setImage(std::move(icon));
  setNeedsLayout();
}

std::string boxRowText(const platform::Dictionary& row, const char* column) {
  const platform::Value* value = row.find(column);
  return value && value->isString() ? value->asString() : std::string();
}

std::int64_t boxRowNumber(const platform::Dictionary& row, const char* column) {
  // When parseInt64 finds no number in the text, including the empty text given for a missing or
  // non-text column, the result is 0.
  return platform::parseInt64(boxRowText(row, column)).value_or(0);
}

void readBoxHistory(std::function<BoxGroups()> read, std::function<void(BoxGroups)> show) {
  if (!Utils::isIPad()) {
    show(read());
    return;
  }
  platform::DispatchQueue::global()->async([read = std::move(read), show = std::move(show)]() mutable {
    // The result is held by a shared_ptr so the main-thread task can move it out instead of
    // copying it.
    auto groups = std::make_shared<BoxGroups>(read());
    platform::RunLoop::main()->post([groups, show = std::move(show)] { show(std::move(*groups)); });
  });
}

}  // namespace fv
