/*
 * Keeps a cache for each section, loaded from the data source: its row count, header and footer
 * titles, header and footer heights, and row heights. All geometry is found by summing that cache.
 * Row and section edits gather in pending_ and are applied when the outermost
 * beginUpdates/endUpdates pair closes, or at once outside one. applyPending checks them against
 * the data source's new counts, remaps the surviving sections and rows so they keep their cached
 * heights, visible cells and selection, and falls back to a recorded refusal plus reloadData when
 * the counts do not add up. layoutSubviews then places the table header and footer views, fills
 * the rows in bounds with pooled cells, adds the section headers and footers over them, and adds
 * the section index on top.
 */
#include "platform/ui/tables/TableView.h"

#include <algorithm>
#include <cmath>

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "platform/ui/navigation/ScreenText.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/tables/CellReuse.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/base/Refusals.h"

namespace platform {

namespace {

// Horizontal inset of header and footer labels on each side; footer text is measured in the column
// width less twice this.
constexpr double kHeaderMargin = 15;

// Counts the members of set smaller than value, e.g. {1, 4, 7} below 5 gives 2.
template <class Set>
int countBelow(const Set& set, int value) {
  return static_cast<int>(std::count_if(set.begin(), set.end(), [&](int v) { return v < value; }));
}

// Where the old indexes that survive go, given the deleted old indexes and
// the inserted new ones: survivors keep their order in the free new slots.
std::map<int, int> survivors(int oldCount, const std::set<int>& deleted, const std::set<int>& inserted) {
  std::map<int, int> map;
  int next = 0;
  // Example: oldCount 4, deleted {1}, inserted {0}. Old 0 skips new slot 0 and lands on 1, old 1
  // is dropped, and old 2 and 3 go to 2 and 3, giving {0:1, 2:2, 3:3}.
  for (int old = 0; old < oldCount; ++old) {
    if (deleted.count(old)) continue;
    while (inserted.count(next)) ++next;
    map[old] = next++;
  }
  return map;
}

}  // namespace

TableView::~TableView() = default;

// True when any of the six queued sets holds something; applyPending does nothing on an empty
// queue.
bool TableView::Pending::any() const {
  return !insertedSections.empty() || !deletedSections.empty() || !reloadedSections.empty() ||
         !insertedRows.empty() || !deletedRows.empty() || !reloadedRows.empty();
}

// The pool is created here, so enqueue and dequeueReusableCell can rely on it. The autoresizing
// mask makes the table follow its superview's size.
TableView::TableView(Rect frame, TableViewStyle style)
    : ScrollView(frame), style_(style), pool_(std::make_unique<CellPool<TableViewCell>>()) {
  setBackgroundColor(style == TableViewStyle::Grouped ? Color::groupTableViewBackground() : Color::white());
  setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
}

// Stored both in ScrollView, for scroll callbacks, and as the table delegate. It is held weakly,
// so each use locks it and must cope with it being gone.
void TableView::setDelegate(std::weak_ptr<TableViewDelegate> delegate) {
  ScrollView::setDelegate(delegate);
  delegate_ = std::move(delegate);
}

// The header view's height is part of the content height and shifts every sectionTop, so the size
// is recomputed and layout requested.
void TableView::setTableHeaderView(std::shared_ptr<View> view) {
  if (headerView_) headerView_->removeFromSuperview();
  headerView_ = std::move(view);
  if (headerView_) addSubview(headerView_);
  updateContentSize();
  setNeedsLayout();
}

void TableView::setTableFooterView(std::shared_ptr<View> view) {
  if (footerView_) footerView_->removeFromSuperview();
  footerView_ = std::move(view);
  if (footerView_) addSubview(footerView_);
  updateContentSize();
  setNeedsLayout();
}

// Only the cells on screen are changed here; cells made later read editing_ in updateVisibleCells.
// A row shows as deletable only if the source says it is editable and the delegate, if there is
// one, does not return None. Without a source, no cell edits.
void TableView::setEditing(bool editing, bool animated) {
  checkMainThread("TableView::setEditing");
  editing_ = editing;
  auto source = dataSource_.lock();
  auto delegate = delegate_.lock();
  for (auto& [path, cell] : visible_) {
    const bool deletable = editing && source && source->canEditRowAtIndexPath(*this, path) &&
                           (!delegate || delegate->editingStyleForRowAtIndexPath(*this, path) !=
                                             TableViewCellEditingStyle::None);
    cell->setEditing(deletable, animated);
  }
}

// --- The data

double TableView::rowHeightFor(TableViewDelegate* delegate, const IndexPath& path) {
  // A delegate height wins, clamped so a negative one becomes 0; a row of height 0 is never
  // displayed by updateVisibleCells.
  if (delegate)
    if (auto h = delegate->heightForRowAtIndexPath(*this, path)) return std::max(0.0, *h);
  return rowHeight_;
}

// Header height is chosen in order: the delegate's, then headerHeight_ if it is 0 or more, then a
// default. The default is 38 for grouped and 22 for plain when there is a title or header view,
// else 22 for grouped and 0 for plain. So a plain section with neither gets no header. Here the
// delegate's header view is only tested for presence; layoutHeaders asks for it again.
TableView::Section TableView::loadSection(TableViewDataSource& source, TableViewDelegate* delegate, int s) {
  Section section;
  section.rows = std::max(0, source.numberOfRowsInSection(*this, s));
  section.headerTitle = source.titleForHeaderInSection(*this, s);
  section.footerTitle = source.titleForFooterInSection(*this, s);
  const bool grouped = style_ == TableViewStyle::Grouped;
  const bool headerView = delegate && delegate->viewForHeaderInSection(*this, s);
  std::optional<double> header = delegate ? delegate->heightForHeaderInSection(*this, s) : std::nullopt;
  if (!header && headerHeight_ >= 0) header = headerHeight_;
  section.header = header.value_or(section.headerTitle || headerView ? (grouped ? 38 : 22) : (grouped ? 22 : 0));
  section.footer = footerHeightFor(delegate, s, section.footerTitle);
  section.heights.reserve(static_cast<std::size_t>(section.rows));
  for (int r = 0; r < section.rows; ++r) section.heights.push_back(rowHeightFor(delegate, IndexPath{s, r}));
  return section;
}

// Rebuilds the cache from scratch, so every visible cell goes back to the pool and the header
// views are dropped. Selection and queued edits are cleared as well, since their paths may no
// longer mean anything. loaded_ is set even without a data source, leaving zero sections.
void TableView::reloadData() {
  checkMainThread("TableView::reloadData");
  for (auto& [path, cell] : visible_) enqueue(cell);
  visible_.clear();
  for (auto& [key, view] : headerViews_) view->removeFromSuperview();
  headerViews_.clear();
  selected_.reset();
  pending_ = {};
  sections_.clear();
  indexTitles_.clear();
  loaded_ = true;
  if (auto source = dataSource_.lock()) {
    auto delegate = delegate_.lock();
    const int count = std::max(0, source->numberOfSectionsInTableView(*this));
    for (int s = 0; s < count; ++s) sections_.push_back(loadSection(*source, delegate.get(), s));
    indexTitles_ = source->sectionIndexTitlesForTableView(*this);
  }
  updateContentSize();
  setNeedsLayout();
}

// Each edit method below only queues its paths; duplicates merge in the sets. They are applied at
// once unless inside beginUpdates, and the animation argument is not used.
void TableView::reloadRowsAtIndexPaths(const std::vector<IndexPath>& paths, TableViewRowAnimation) {
  checkMainThread("TableView::reloadRowsAtIndexPaths");
  pending_.reloadedRows.insert(paths.begin(), paths.end());
  if (updateDepth_ == 0) applyPending();
}

void TableView::reloadSections(const std::set<int>& sections, TableViewRowAnimation) {
  pending_.reloadedSections.insert(sections.begin(), sections.end());
  if (updateDepth_ == 0) applyPending();
}

void TableView::insertRowsAtIndexPaths(const std::vector<IndexPath>& paths, TableViewRowAnimation) {
  pending_.insertedRows.insert(paths.begin(), paths.end());
  if (updateDepth_ == 0) applyPending();
}

void TableView::deleteRowsAtIndexPaths(const std::vector<IndexPath>& paths, TableViewRowAnimation) {
  pending_.deletedRows.insert(paths.begin(), paths.end());
  if (updateDepth_ == 0) applyPending();
}

void TableView::insertSections(const std::set<int>& sections, TableViewRowAnimation) {
  pending_.insertedSections.insert(sections.begin(), sections.end());
  if (updateDepth_ == 0) applyPending();
}

void TableView::deleteSections(const std::set<int>& sections, TableViewRowAnimation) {
  pending_.deletedSections.insert(sections.begin(), sections.end());
  if (updateDepth_ == 0) applyPending();
}

// Calls nest; only the endUpdates that brings the depth back to zero applies the queue.
void TableView::beginUpdates() {
  checkMainThread("TableView::beginUpdates");
  ++updateDepth_;
}

void TableView::endUpdates() {
  checkMainThread("TableView::endUpdates");
  // An endUpdates without a matching begin is ignored, so the depth never goes negative.
  if (updateDepth_ == 0) return;
  if (--updateDepth_ == 0) applyPending();
}

void TableView::applyPending() {
  // The queue is emptied before anything else, so reloadData or calls made from data source
  // callbacks start from an empty queue.
  Pending p = std::exchange(pending_, {});
  if (!p.any()) return;
  auto source = dataSource_.lock();
  // Without a loaded cache or a data source there is nothing to remap against, so the table is
  // rebuilt.
  if (!loaded_ || !source) {
    reloadData();
    return;
  }
  auto delegate = delegate_.lock();
  Update update;
  if (auto why = checkUpdate(p, *source, update)) {
    recordRefusal(format("table update: %@; the table was reloaded instead", *why));
    reloadData();
    return;
  }
  followMovedRows(applyUpdate(p, update, *source, delegate.get()));
  // Section numbers may have shifted, so the cached header views are discarded; layoutHeaders
  // fetches or builds them again.
  for (auto& [key, view] : headerViews_) view->removeFromSuperview();
  headerViews_.clear();
  indexTitles_ = source->sectionIndexTitlesForTableView(*this);
  updateContentSize();
  setNeedsLayout();
}

// Section deletes and reloads are in old numbering; section inserts and row inserts are in new
// numbering. Example: 3 sections, delete {1}, insert {0, 3}: expected 3 - 1 + 2 = 4, and the
// source must now report 4. The first failure is returned as a message, and update is only partly
// filled.
std::optional<std::string> TableView::checkUpdate(const Pending& p, TableViewDataSource& source, Update& update) {
  const int oldSections = numberOfSections();
  const int newSections = std::max(0, source.numberOfSectionsInTableView(*this));
  update.newSections = newSections;
  for (int s : p.deletedSections)
    if (s < 0 || s >= oldSections) return format("deleting section %d of %d", s, oldSections);
  for (int s : p.reloadedSections)
    if (s < 0 || s >= oldSections) return format("reloading section %d of %d", s, oldSections);
  for (int s : p.insertedSections)
    if (s < 0 || s >= newSections) return format("inserting section %d of %d", s, newSections);
  const int expectedSections =
      oldSections - static_cast<int>(p.deletedSections.size()) + static_cast<int>(p.insertedSections.size());
  if (newSections != expectedSections)
    return format("%d sections after the update, expected %d (%d before, %d inserted, %d deleted)", newSections,
                  expectedSections, oldSections, p.insertedSections.size(), p.deletedSections.size());
  // Old section to new section for each section that survives.
  update.sectionMap = survivors(oldSections, p.deletedSections, p.insertedSections);

  // Row changes per surviving section, checked against the new counts.
  auto& deleted = update.deleted;
  auto& inserted = update.inserted;
  auto& reloaded = update.reloaded;
  auto& newRows = update.newRows;
  // Rows in deleted sections go with their section and are not checked. Others are checked by
  // valid against the cached, pre-update counts, and keyed by old section.
  for (const auto& path : p.deletedRows) {
    if (p.deletedSections.count(path.section)) continue;
    if (!valid(path)) return format("deleting row %@, which does not exist", path.description());
    deleted[path.section].insert(path.row);
  }
  for (const auto& path : p.reloadedRows) {
    if (p.deletedSections.count(path.section)) continue;
    if (!valid(path)) return format("reloading row %@, which does not exist", path.description());
    reloaded[path.section].insert(path.row);
  }
  // New counts are fetched for every new section, to bound row inserts and to check the totals
  // below.
  for (int s = 0; s < newSections; ++s)
    newRows[s] = std::max(0, source.numberOfRowsInSection(*this, s));
  for (const auto& path : p.insertedRows) {
    // Rows in inserted sections are loaded whole by applyUpdate; other inserts are keyed by new
    // section.
    if (p.insertedSections.count(path.section)) continue;
    if (path.section < 0 || path.section >= newSections || path.row < 0 || path.row >= newRows[path.section])
      return format("inserting row %@, beyond the new rows", path.description());
    inserted[path.section].insert(path.row);
  }
  for (const auto& [oldS, newS] : update.sectionMap) {
    const int before = sections_[static_cast<std::size_t>(oldS)].rows;
    const int in = static_cast<int>(inserted[newS].size());
    const int out = static_cast<int>(deleted[oldS].size());
    if (p.reloadedSections.count(oldS)) continue;  // a reloaded section may change its count
    // Example: a section of 5 rows with 2 deleted and 1 inserted must now report 4. A reloaded
    // section is exempt from this check.
    if (newRows[newS] != before - out + in)
      return format("section %d has %d rows after the update, expected %d (%d before, %d inserted, %d deleted)",
                    newS, newRows[newS], before - out + in, before, in, out);
  }
  return std::nullopt;
}

// Returns old row path to new row path for each surviving row that was not reloaded;
// followMovedRows uses it to keep cells and selection.
std::map<IndexPath, IndexPath> TableView::applyUpdate(const Pending& p, Update& update, TableViewDataSource& source,
                                                      TableViewDelegate* delegate) {
  const int newSections = update.newSections;
  std::vector<Section> next(static_cast<std::size_t>(newSections));
  std::map<int, int> reverse;  // new section -> old section
  for (const auto& [oldS, newS] : update.sectionMap) reverse[newS] = oldS;
  std::map<IndexPath, IndexPath> moved;  // old row -> new row, for cells and selection
  for (int s = 0; s < newSections; ++s) {
    auto old = reverse.find(s);
    // Inserted sections, which have no old counterpart, and reloaded sections are asked for
    // everything anew.
    if (old == reverse.end() || p.reloadedSections.count(old->second)) {
      next[static_cast<std::size_t>(s)] = loadSection(source, delegate, s);
      continue;
    }
    const Section& previous = sections_[static_cast<std::size_t>(old->second)];
    // Titles and footer height are refreshed, but the old header height is kept.
    Section section = previous;
    section.rows = update.newRows[s];
    section.headerTitle = source.titleForHeaderInSection(*this, s);
    section.footerTitle = source.titleForFooterInSection(*this, s);
    section.footer = footerHeightFor(delegate, s, section.footerTitle);
    // -1 marks a row still to be measured.
    section.heights.assign(static_cast<std::size_t>(section.rows), -1);
    // Example: old rows 0..3 with {1} deleted and {0} inserted give {0:1, 2:2, 3:3}. New rows 1..3
    // keep old heights, and new row 0 is measured.
    const auto rowMap = survivors(previous.rows, update.deleted[old->second], update.inserted[s]);
    for (const auto& [oldRow, newRow] : rowMap) {
      // Keeps writes inside heights should a mapped row land past the new count.
      if (newRow >= section.rows) continue;
      // A reloaded row stays at -1, so it is measured again, and is left out of moved, so its cell
      // is replaced.
      if (!update.reloaded[old->second].count(oldRow)) {
        section.heights[static_cast<std::size_t>(newRow)] = previous.heights[static_cast<std::size_t>(oldRow)];
        moved[IndexPath{old->second, oldRow}] = IndexPath{s, newRow};
      }
    }
    for (int r = 0; r < section.rows; ++r)
      if (section.heights[static_cast<std::size_t>(r)] < 0)
        section.heights[static_cast<std::size_t>(r)] = rowHeightFor(delegate, IndexPath{s, r});
    next[static_cast<std::size_t>(s)] = std::move(section);
  }
  sections_ = std::move(next);
  return moved;
}

// Visible cells are re-keyed to their rows' new paths. The cells of deleted or reloaded rows, and
// of rows in deleted or reloaded sections, go back to the pool and are made again at the next
// layout.
void TableView::followMovedRows(const std::map<IndexPath, IndexPath>& moved) {
  std::map<IndexPath, std::shared_ptr<TableViewCell>> kept;
  for (auto& [path, cell] : visible_) {
    if (auto to = moved.find(path); to != moved.end()) {
      kept[to->second] = cell;
    } else {
      enqueue(cell);
    }
  }
  visible_ = std::move(kept);
  // The selection follows its row, or is cleared when that row did not survive.
  if (selected_) {
    auto to = moved.find(*selected_);
    selected_ = to == moved.end() ? std::nullopt : std::optional<IndexPath>(to->second);
  }
}

// Out-of-range sections count as empty rather than failing.
int TableView::numberOfRowsInSection(int section) const {
  if (section < 0 || section >= numberOfSections()) return 0;
  return sections_[static_cast<std::size_t>(section)].rows;
}

// Checks against the cached counts, which during checkUpdate are still the pre-update ones.
bool TableView::valid(const IndexPath& path) const {
  return path.section >= 0 && path.section < numberOfSections() && path.row >= 0 &&
         path.row < sections_[static_cast<std::size_t>(path.section)].rows;
}

// --- Geometry

void TableView::updateContentSize() {
  // Content height is the table header, each section's header, rows and footer, and the table
  // footer. The width equals the bounds, so there is no horizontal scrolling.
  double height = headerView_ ? headerView_->frame().height() : 0;
  for (const auto& s : sections_) {
    height += s.header + s.footer;
    for (double h : s.heights) height += h;
  }
  if (footerView_) height += footerView_->frame().height();
  setContentSize(Size{bounds().size.width, height});
}

double TableView::sectionTop(int section) const {
  // Sums every earlier section, so it takes time linear in the section index. A section past the
  // end gives the top of the table footer, which layoutSubviews uses.
  double y = headerView_ ? headerView_->frame().height() : 0;
  for (int s = 0; s < section && s < numberOfSections(); ++s) {
    const auto& sec = sections_[static_cast<std::size_t>(s)];
    y += sec.header + sec.footer;
    for (double h : sec.heights) y += h;
  }
  return y;
}

// Example: bounds 1000 wide and a limit of 700 give a 700-wide column at left 150; narrower tables
// fill their width at left 0.
double TableView::columnWidth() const { return std::min(bounds().size.width, kMostReadableWidth); }

double TableView::columnLeft() const { return std::round((bounds().size.width - columnWidth()) / 2); }

Rect TableView::rectForSection(int section) const {
  if (section < 0 || section >= numberOfSections()) return {};
  const auto& sec = sections_[static_cast<std::size_t>(section)];
  double height = sec.header + sec.footer;
  for (double h : sec.heights) height += h;
  return {columnLeft(), sectionTop(section), columnWidth(), height};
}

Rect TableView::rectForHeaderInSection(int section) const {
  if (section < 0 || section >= numberOfSections()) return {};
  // The header's unpinned place; layoutHeaders pins a plain table's header separately.
  return {columnLeft(), sectionTop(section), columnWidth(), sections_[static_cast<std::size_t>(section)].header};
}

Rect TableView::rectForFooterInSection(int section) const {
  // An invalid section gives an empty rect, which is passed on.
  const Rect all = rectForSection(section);
  if (all.isEmpty()) return {};
  const double footer = sections_[static_cast<std::size_t>(section)].footer;
  return {all.minX(), all.maxY() - footer, all.width(), footer};
}

Rect TableView::rectForRowAtIndexPath(const IndexPath& path) const {
  if (!valid(path)) return {};
  const auto& sec = sections_[static_cast<std::size_t>(path.section)];
  double y = sectionTop(path.section) + sec.header;
  // A row's top is its section's top plus the header plus the heights of the rows before it.
  for (int r = 0; r < path.row; ++r) y += sec.heights[static_cast<std::size_t>(r)];
  return {columnLeft(), y, columnWidth(), sec.heights[static_cast<std::size_t>(path.row)]};
}

std::optional<IndexPath> TableView::indexPathForRowAtPoint(Point point) const {
  // Beside the column of a wide table there is no row.
  if (point.x < columnLeft() || point.x >= columnLeft() + columnWidth()) return std::nullopt;
  // Walks the sections in layout order in content coordinates. Intervals are half-open, so a point
  // on a boundary belongs to the lower row, and points in headers, footers or zero-height rows
  // find nothing.
  double y = headerView_ ? headerView_->frame().height() : 0;
  for (int s = 0; s < numberOfSections(); ++s) {
    const auto& sec = sections_[static_cast<std::size_t>(s)];
    y += sec.header;
    for (int r = 0; r < sec.rows; ++r) {
      const double h = sec.heights[static_cast<std::size_t>(r)];
      if (point.y >= y && point.y < y + h) return IndexPath{s, r};
      y += h;
    }
    y += sec.footer;
  }
  return std::nullopt;
}

void TableView::scrollToRowAtIndexPath(const IndexPath& path, TableViewScrollPosition position, bool animated) {
  checkMainThread("TableView::scrollToRowAtIndexPath");
  // Loads the cache first if it was never loaded, so the row's rect exists.
  if (!loaded_) reloadData();
  if (!valid(path)) return;
  const Rect row = rectForRowAtIndexPath(path);
  const EdgeInsets inset = contentInset();
  // A plain table's section header stays pinned at the top: a row scrolled
  // to the top goes below it rather than under it.
  const double pinned =
      style_ == TableViewStyle::Plain ? sections_[static_cast<std::size_t>(path.section)].header : 0;
  const double visibleHeight = bounds().size.height - inset.top - inset.bottom;
  double y = contentOffset().y;
  // Example, Middle: row midY 500, inset top 0 and visible height 400 give y = 300. None scrolls
  // only as far as needed to bring the row out from under the pinned header or up from below the
  // bottom.
  switch (position) {
    case TableViewScrollPosition::Top: y = row.minY() - inset.top - pinned; break;
    case TableViewScrollPosition::Middle: y = row.midY() - inset.top - visibleHeight / 2; break;
    case TableViewScrollPosition::Bottom: y = row.maxY() - inset.top - visibleHeight; break;
    case TableViewScrollPosition::None: {
      const double top = y + inset.top + pinned;
      if (row.minY() < top) y = row.minY() - inset.top - pinned;
      else if (row.maxY() > top + visibleHeight) y = row.maxY() - inset.top - visibleHeight;
      break;
    }
  }
  // Kept within the scroll range, so rows near the ends settle short of the asked position.
  y = std::clamp(y, minimumContentOffset().y, maximumContentOffset().y);
  setContentOffset(Point{contentOffset().x, y}, animated);
}

// --- Cells

void TableView::enqueue(std::shared_ptr<TableViewCell> cell) {
  // Detached from the table before it enters the pool, so a dequeued cell never remains on screen
  // at its old row.
  cell->removeFromSuperview();
  cell->prepareForReuse();
  pool_->put(std::move(cell));
}

std::shared_ptr<TableViewCell> TableView::dequeueReusableCell(const std::string& identifier) {
  return pool_->take(identifier);
}

void TableView::updateVisibleCells() {
  // Rows wanted are those of positive height overlapping bounds. Sections wholly outside are
  // skipped, and a section's walk stops once it passes the bottom.
  if (!loaded_) reloadData();
  auto source = dataSource_.lock();
  auto delegate = delegate_.lock();
  const Rect area = bounds();
  std::vector<IndexPath> wanted;
  for (int s = 0; s < numberOfSections(); ++s) {
    const Rect sectionRect = rectForSection(s);
    if (sectionRect.maxY() <= area.minY() || sectionRect.minY() >= area.maxY()) continue;
    const auto& sec = sections_[static_cast<std::size_t>(s)];
    double y = sectionRect.minY() + sec.header;
    for (int r = 0; r < sec.rows; ++r) {
      const double h = sec.heights[static_cast<std::size_t>(r)];
      if (y + h > area.minY() && y < area.maxY() && h > 0) wanted.push_back(IndexPath{s, r});
      y += h;
      if (y >= area.maxY()) break;
    }
  }
  // Visible cells of rows no longer wanted are handed to enqueue.
  keepOnlyWanted(visible_, wanted, [this](std::shared_ptr<TableViewCell> cell) { enqueue(std::move(cell)); });
  for (const auto& path : wanted) {
    // Indexing the map creates an empty entry for a new row, which marks it fresh.
    auto& cell = visible_[path];
    const bool fresh = !cell;
    if (fresh) {
      if (source) cell = source->cellForRowAtIndexPath(*this, path);
      if (!cell) {
        recordRefusal(format("the table's data source gave no cell for row %@; an empty row stands in",
                             path.description()));
        cell = std::make_shared<TableViewCell>();
      }
    }
    // Frame and separator settings are refreshed on every pass; selection, editing and
    // willDisplayCell apply to fresh cells only.
    cell->setFrame(rectForRowAtIndexPath(path));
    cell->separator_ = separatorStyle_ != TableViewCellSeparatorStyle::None;
    cell->separatorColor_ = separatorColor_;
    if (fresh) {
      cell->selected_ = selected_ == path;
      const bool deletable = editing_ && source && source->canEditRowAtIndexPath(*this, path) &&
                             (!delegate || delegate->editingStyleForRowAtIndexPath(*this, path) !=
                                               TableViewCellEditingStyle::None);
      cell->setEditing(deletable);
      // Inserted at index 1 when there is a table header view, else 0, low in the subview order
      // beneath the section headers and index that layout brings to the front.
      if (cell->superview().get() != this) insertSubview(cell, headerView_ ? 1 : 0);
      if (delegate) delegate->willDisplayCell(*this, *cell, path);
    }
  }
}

namespace {

// A footer's title is a remark under its section, in either style: small
// grey type, wrapped, never cut.
Font footerFont() { return Font::systemFont(13); }

}  // namespace

// Order: the delegate's height, then footerHeight_ if it is 0 or more. Otherwise 0 without a
// title, or the wrapped title height plus 12, at least 30 when grouped or 22 when plain. Example:
// text measuring 31.2 gives ceil 32 + 12 = 44. The result is cached, so it is measured at the
// width current at load or update.
double TableView::footerHeightFor(TableViewDelegate* delegate, int section, const std::optional<std::string>& title) {
  std::optional<double> footer = delegate ? delegate->heightForFooterInSection(*this, section) : std::nullopt;
  if (!footer && footerHeight_ >= 0) footer = footerHeight_;
  if (footer) return *footer;
  if (!title) return 0;
  const double least = style_ == TableViewStyle::Grouped ? 30 : 22;
  const double width = std::max(1.0, columnWidth() - 2 * kHeaderMargin);
  return std::max(least, std::ceil(textSize(*title, footerFont(), Size{width, 0}, LineBreakMode::WordWrap).height) + 12);
}

// Grouped headers are upper-cased grey 14 on clear; plain headers are bold black 17 on light grey;
// footers are wrapped grey 13 on clear. The label is tagged 1 so layoutHeaders can find and frame
// it.
std::shared_ptr<View> TableView::makeHeaderView(const std::string& title, bool footer) const {
  const bool grouped = style_ == TableViewStyle::Grouped;
  auto view = std::make_shared<View>();
  view->setBackgroundColor(grouped || footer ? Color::clear() : Color::grey(0.97));
  auto label = std::make_shared<Label>();
  label->setText(grouped && !footer ? toUpperAscii(title) : title);
  label->setFont(footer ? footerFont() : grouped ? Font::systemFont(14) : Font::boldSystemFont(17));
  label->setTextColor(grouped || footer ? Color::grey(0.43) : Color::black());
  if (footer) {
    label->setNumberOfLines(0);
    label->setLineBreakMode(LineBreakMode::WordWrap);
  }
  label->setPrintedByOwner(true);
  label->setTag(1);
  view->addSubview(label);
  return view;
}

// Only sections overlapping bounds get views, and those of zero height are skipped. A view is
// reused from headerViews_, else taken from the delegate, else built from the title.
void TableView::layoutHeaders() {
  auto delegate = delegate_.lock();
  const Rect area = bounds();
  const double top = area.minY() + contentInset().top;
  std::map<int, std::shared_ptr<View>> shown;
  for (int s = 0; s < numberOfSections(); ++s) {
    const auto& sec = sections_[static_cast<std::size_t>(s)];
    const Rect section = rectForSection(s);
    if (section.maxY() <= area.minY() || section.minY() >= area.maxY()) continue;
    for (bool footer : {false, true}) {
      const double height = footer ? sec.footer : sec.header;
      const auto& title = footer ? sec.footerTitle : sec.headerTitle;
      // Headers are keyed s and footers -1 - s, so both share one map without clashing: section
      // 0's footer is -1.
      const int key = footer ? -1 - s : s;
      if (height <= 0) continue;
      auto view = headerViews_.count(key) ? headerViews_[key] : nullptr;
      if (!view && delegate)
        view = footer ? delegate->viewForFooterInSection(*this, s) : delegate->viewForHeaderInSection(*this, s);
      if (!view && title) view = makeHeaderView(*title, footer);
      if (!view) continue;
      Rect frame = footer ? rectForFooterInSection(s) : rectForHeaderInSection(s);
      // Example: a section spanning 100..500 with footer 20, header 22 and visible top 300 puts
      // the header at min(max(100, 300), 458) = 300. At top 470 it stops at 458, just above the
      // footer.
      if (!footer && style_ == TableViewStyle::Plain) {
        // A plain table's header stays at the top while its section scrolls by.
        frame.origin.y = std::min(std::max(frame.minY(), top), section.maxY() - sec.footer - height);
      }
      view->setFrame(frame);
      if (auto label = view->viewWithTag(1); label && dynamic_cast<Label*>(label.get()))
        label->setFrame(Rect{kHeaderMargin, footer || style_ == TableViewStyle::Plain ? 0 : frame.height() - 24,
                             frame.width() - 2 * kHeaderMargin, footer || style_ == TableViewStyle::Plain ? frame.height() : 20});
      if (view->superview().get() != this) addSubview(view);
      bringSubviewToFront(*view);
      shown[key] = view;
    }
  }
  // Views kept from before but no longer shown are removed.
  for (auto& [key, view] : headerViews_)
    if (!shown.count(key)) view->removeFromSuperview();
  headerViews_ = std::move(shown);
}

// Cells are laid out before headers, so the headers brought to the front cover them, and the index
// comes last, on top of both.
void TableView::layoutSubviews() {
  if (headerView_) headerView_->setFrame(Rect{columnLeft(), 0, columnWidth(), headerView_->frame().height()});
  if (footerView_) {
    const double y = sectionTop(numberOfSections());
    footerView_->setFrame(Rect{columnLeft(), y, columnWidth(), footerView_->frame().height()});
  }
  updateVisibleCells();
  layoutHeaders();
  layoutSectionIndex();
}

std::vector<IndexPath> TableView::indexPathsForVisibleRows() {
  // Forces layout first, so the rows match the current bounds; results come in section, then row,
  // order, as visible_ is a map keyed by IndexPath.
  layoutIfNeeded();
  std::vector<IndexPath> out;
  for (const auto& [path, cell] : visible_) out.push_back(path);
  return out;
}

std::vector<std::shared_ptr<TableViewCell>> TableView::visibleCells() {
  layoutIfNeeded();
  std::vector<std::shared_ptr<TableViewCell>> out;
  for (const auto& [path, cell] : visible_) out.push_back(cell);
  return out;
}

std::shared_ptr<TableViewCell> TableView::cellForRowAtIndexPath(const IndexPath& path) {
  layoutIfNeeded();
  auto it = visible_.find(path);
  return it == visible_.end() ? nullptr : it->second;
}

std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell& cell) {
  // Matches by identity and forces no layout, so only cells already on screen are found.
  for (const auto& [path, c] : visible_)
    if (c.get() == &cell) return path;
  return std::nullopt;
}

// --- Selection

void TableView::selectRowAtIndexPath(std::optional<IndexPath> path, bool animated, TableViewScrollPosition position) {
  checkMainThread("TableView::selectRowAtIndexPath");
  // One row at most is selected. The old cell is cleared, and a missing or invalid path leaves
  // nothing selected. No delegate callbacks happen here.
  if (selected_)
    if (auto it = visible_.find(*selected_); it != visible_.end()) it->second->setSelected(false, animated);
  selected_ = path && valid(*path) ? path : std::nullopt;
  if (!selected_) return;
  if (auto it = visible_.find(*selected_); it != visible_.end()) it->second->setSelected(true, animated);
  if (position != TableViewScrollPosition::None) scrollToRowAtIndexPath(*selected_, position, animated);
}

void TableView::deselectRowAtIndexPath(const IndexPath& path, bool animated) {
  checkMainThread("TableView::deselectRowAtIndexPath");
  // Does nothing unless path is the current selection.
  if (selected_ != path) return;
  selected_.reset();
  if (auto it = visible_.find(path); it != visible_.end()) it->second->setSelected(false, animated);
}

bool TableView::tapRow(const IndexPath& path) {
  checkMainThread("TableView::tapRow");
  layoutIfNeeded();
  auto it = visible_.find(path);
  // Returns false when the tap is not taken: the row is off screen, selection is off, the table is
  // editing, or the cell is disabled. After that it returns true even if the delegate vetoes.
  if (it == visible_.end() || !allowsSelection_ || editing_ || !it->second->isUserInteractionEnabled()) return false;
  // Keeps the table alive while delegate callbacks run, should they drop the last outside
  // reference.
  auto self = shared_from_this();
  auto delegate = delegate_.lock();
  std::optional<IndexPath> target = path;
  if (delegate) target = delegate->willSelectRowAtIndexPath(*this, path);
  if (!target || !valid(*target)) return true;
  // The old row is deselected and reported before the new one is selected; tapping the selected
  // row again only repeats didSelect.
  if (selected_ && *selected_ != *target) {
    const IndexPath previous = *selected_;
    deselectRowAtIndexPath(previous, false);
    if (delegate) delegate->didDeselectRowAtIndexPath(*this, previous);
  }
  selectRowAtIndexPath(target, false, TableViewScrollPosition::None);
  if (delegate) delegate->didSelectRowAtIndexPath(*this, *target);
  return true;
}

bool TableView::deleteRow(const IndexPath& path) {
  checkMainThread("TableView::deleteRow");
  layoutIfNeeded();
  auto source = dataSource_.lock();
  auto delegate = delegate_.lock();
  if (!source || !valid(path) || !source->canEditRowAtIndexPath(*this, path)) return false;
  // With a delegate, the style must be exactly Delete. The table changes no cache itself; the row
  // goes only through whatever the source does in commitEditingStyle.
  if (delegate && delegate->editingStyleForRowAtIndexPath(*this, path) != TableViewCellEditingStyle::Delete) return false;
  auto self = shared_from_this();
  source->commitEditingStyle(*this, TableViewCellEditingStyle::Delete, path);
  return true;
}

// --- Drawing and printing

// The section index down the right edge, over the rows.
class TableView::SectionIndexView : public View {
 public:
  SectionIndexView() {
    setOpaque(false);
    setUserInteractionEnabled(false);
    setPrintedByOwner(true);  // the table prints its index itself
  }
  void draw(GraphicsContext& context, const Rect&) override {
    if (titles.empty()) return;
    const Rect b = bounds();
    const Font font = Font::boldSystemFont(11);
    // Each title gets line height plus 2, shrinking only when all do not fit, and the list is
    // centred. Example: height 300, 10 titles and line height 13 give step 15, starting at 75.
    const double step = std::min(font.lineHeight() + 2, b.height() / static_cast<double>(titles.size()));
    double y = (b.height() - step * static_cast<double>(titles.size())) / 2;
    context.setFillColor(tintColor());
    for (const auto& title : titles) {
      context.drawText(title, Rect{0, y, b.width(), step}, font, TextAlignment::Center, LineBreakMode::Clip, 1);
      y += step;
    }
  }
  std::vector<std::string> titles;
};

void TableView::layoutSectionIndex() {
  // With no titles the index is hidden rather than removed.
  if (indexTitles_.empty()) {
    if (indexView_) indexView_->setHidden(true);
    return;
  }
  if (!indexView_) indexView_ = std::make_shared<SectionIndexView>();
  if (indexView_->superview().get() != this) addSubview(indexView_);
  indexView_->titles = indexTitles_;
  indexView_->setHidden(false);
  const Rect visible = contentInset().inset(bounds());
  // A 16-wide strip at the right of the inset visible area; bounds are in content coordinates, so
  // it stays in view while scrolling.
  indexView_->setFrame(Rect{visible.maxX() - 16, visible.minY(), 16, visible.height()});
  bringSubviewToFront(*indexView_);
}

std::string TableView::printedText() const {
  int rows = 0;
  for (const auto& s : sections_) rows += s.rows;
  std::string out = format("table (%d %@ in %d %@)", rows, rows == 1 ? "row" : "rows", numberOfSections(),
                           numberOfSections() == 1 ? "section" : "sections");
  if (editing_) out += " (editing)";
  if (!indexTitles_.empty()) out += " index: " + join(indexTitles_, " ");
  if (headerView_)
    for (const auto& line : printedLines(*headerView_)) out += "\n  " + line;
  // Each section in view: its header, its rows on screen and its footer's
  // remark (which an empty section shows alone).
  auto row = visible_.begin();
  for (int s = 0; s < numberOfSections(); ++s) {
    const auto& sec = sections_[static_cast<std::size_t>(s)];
    const bool rowsShown = row != visible_.end() && row->first.section == s;
    // A footer counts as shown only when it is titled, has height and overlaps bounds.
    const bool footerShown = sec.footerTitle && sec.footer > 0 && rectForFooterInSection(s).intersects(bounds());
    if (!rowsShown && !footerShown) continue;
    if (sec.headerTitle) out += "\n  section " + quotedForPrinting(*sec.headerTitle);
    for (; row != visible_.end() && row->first.section == s; ++row) {
      const auto& [path, cell] = *row;
      out += "\n  row " + path.description() + ": " + cell->printedText();
      // What the cell shows beyond its standard labels.
      for (const auto& child : cell->subviews())
        for (const auto& line : printedLines(*child)) out += "\n    " + line;
    }
    if (footerShown) out += "\n  footer " + quotedForPrinting(*sec.footerTitle);
  }
  if (footerView_)
    for (const auto& line : printedLines(*footerView_)) out += "\n  " + line;
  return out;
}

}  // namespace platform
