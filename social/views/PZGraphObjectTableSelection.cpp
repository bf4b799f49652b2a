/*
 * Tracks which graph objects of a table are selected, matching them by id, and keeps the
 * checkmarks of the table's cells in step. Taps arrive through the TableViewDelegate methods,
 * toggle items and schedule a delayed change notice; bulk calls change the list and the cells
 * without any notice. The data source maps items to index paths and back, and it asks
 * selectionIncludesItem about the cells it builds. Every change replaces selection_ with a new
 * vector instead of editing it.
 */
#include "social/views/PZGraphObjectTableSelection.h"

#include <algorithm>

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/runtime/RunLoop.h"
#include "social/base/PZUtility.h"
#include "social/graph/PZGraphObject.h"

namespace fv {

// Construction goes through here so the object is always shared-owned, which weak_from_this in
// reportSelectionChange needs; a null data source is stored as is and nothing is registered.
std::shared_ptr<PZGraphObjectTableSelection> PZGraphObjectTableSelection::create(
    std::shared_ptr<PZGraphObjectTableDataSource> dataSource) {
  auto selection = std::make_shared<PZGraphObjectTableSelection>(ConstructionKey{}, dataSource);
  if (dataSource) dataSource->setSelectionDelegate(selection);
  return selection;
}

PZGraphObjectTableSelection::PZGraphObjectTableSelection(ConstructionKey,
                                                         std::shared_ptr<PZGraphObjectTableDataSource> dataSource)
    : dataSource_(std::move(dataSource)) {}

PZGraphObjectTableSelection::~PZGraphObjectTableSelection() {
  // Clears the data source's selection delegate, so the source stops asking once the selection is
  // gone.
  if (dataSource_) dataSource_->setSelectionDelegate({});
}

bool PZGraphObjectTableSelection::selectionIncludesItem(const PZGraphObjectRef& item) const {
  // A linear scan by id, so a different object with the same id counts as selected.
  return std::any_of(selection_.begin(), selection_.end(),
                     [&](const PZGraphObjectRef& picked) { return PZGraphObject::isGraphObjectID(picked, item); });
}

// Changes a cell only when the item has a path in the data source and the table returns a cell
// there; a null table or data source does nothing.
void PZGraphObjectTableSelection::markCell(platform::TableView* table, const PZGraphObjectRef& item, bool selected) {
  if (!table || !dataSource_) return;
  const auto path = dataSource_->indexPathForItem(item);
  if (!path) return;
  if (auto cell = table->cellForRowAtIndexPath(*path)) {
    cell->setAccessoryType(selected ? platform::TableViewCellAccessoryType::Checkmark
                                    : platform::TableViewCellAccessoryType::None);
    cell->setSelected(selected);
  }
}

void PZGraphObjectTableSelection::selectItem(const PZGraphObjectRef& item, platform::TableView* table) {
  // Selecting an id that is already present adds nothing, but the cell is still marked.
  if (!item) return;
  if (!selectionIncludesItem(item)) {
    auto next = selection_;  // replaced, never changed in place: readers may hold the old one
    next.push_back(item);
    selection_ = std::move(next);
  }
  markCell(table, item, true);
}

void PZGraphObjectTableSelection::deselectItem(const PZGraphObjectRef& item, platform::TableView* table) {
  if (!item) return;
  auto next = selection_;
  // Only the first match is removed; selectItem never adds an id twice, so there is at most one.
  auto same = std::find_if(next.begin(), next.end(),
                           [&](const PZGraphObjectRef& picked) { return PZGraphObject::isGraphObjectID(picked, item); });
  if (same != next.end()) {
    next.erase(same);
    selection_ = std::move(next);
  }
  markCell(table, item, false);
}

void PZGraphObjectTableSelection::selectItems(const std::vector<PZGraphObjectRef>& items, platform::TableView* table) {
  for (const auto& item : items) selectItem(item, table);
}

void PZGraphObjectTableSelection::deselectItems(const std::vector<PZGraphObjectRef>& items,
                                                platform::TableView* table) {
  for (const auto& item : items) deselectItem(item, table);
}

void PZGraphObjectTableSelection::clearSelectionInTableView(platform::TableView* table) {
  // Returns without a notice when empty. The copy is needed because each deselectItem replaces
  // selection_ while the loop walks the list.
  if (selection_.empty()) return;
  deselectItems(std::vector<PZGraphObjectRef>(selection_), table);
  reportSelectionChange();
}

void PZGraphObjectTableSelection::didSelectRowAtIndexPath(platform::TableView& table,
                                                          const platform::IndexPath& path) {
  const PZGraphObjectRef item = dataSource_ ? dataSource_->itemAtIndexPath(path) : nullptr;
  // With no data source or no item at the path, the tap changes nothing and sends no notice.
  if (!item) return;
  if (selectionIncludesItem(item)) {
    deselectItem(item, &table);
  } else {
    // Single selection clears the others first, working from a copy for the same reason as in
    // clearSelectionInTableView.
    if (!allowsMultiple_) deselectItems(std::vector<PZGraphObjectRef>(selection_), &table);
    selectItem(item, &table);
  }
  reportSelectionChange();
}

void PZGraphObjectTableSelection::didDeselectRowAtIndexPath(platform::TableView& table,
                                                            const platform::IndexPath& path) {
  // In multiple mode the table's own deselect is ignored, since didSelectRowAtIndexPath already
  // toggles the row.
  if (allowsMultiple_ || !dataSource_) return;
  if (const PZGraphObjectRef item = dataSource_->itemAtIndexPath(path)) deselectItem(item, &table);
}

void PZGraphObjectTableSelection::reportSelectionChange() {
  // The weak pointer lets a pending notice skip a selection that is gone. Each call schedules its
  // own notice, and the delegate is looked up only when the notice fires.
  std::weak_ptr<PZGraphObjectTableSelection> weakSelf = weak_from_this();
  platform::RunLoop::main()->schedule(platform::Duration(kChangeNoticeDelay), [weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    if (auto delegate = self->delegate()) delegate->graphObjectTableSelectionDidChange(*self);
  });
}

std::string PZGraphObjectTableSelection::description() const {
  std::vector<std::string> ids;
  for (const auto& item : selection_) {
    const platform::Value id = item ? item->objectForKey("id") : platform::Value();
    // An item that is null or has no id shows as "<PZGraphObject>", so Bob followed by an empty
    // object prints "[2, <PZGraphObject>]".
    ids.push_back(id.isNull() ? std::string("<PZGraphObject>") : platform::format("%@", id));
  }
  return platform::format("<PZGraphObjectTableSelection: %p, allowsMultipleSelection: %@, delegate: %p, selection: [%@]>",
                          static_cast<const void*>(this), allowsMultiple_ ? "YES" : "NO",
                          static_cast<const void*>(delegate_.lock().get()), platform::join(ids, ", "));
}

}  // namespace fv
