/*
 * Implements the collection view declared in CollectionView.h. reloadData caches each section's
 * item count from the data source. The flow-layout geometry (gridFor, sectionHeight, sectionTop,
 * frameForItem) is recomputed from those counts and the current bounds on every call, with nothing
 * cached. Layout runs through layoutSubviews into updateVisibleCells, which finds the items that
 * meet the bounds, returns the cells that left to the pool and asks the data source for new ones.
 * Selection is a set of index paths kept apart from the cells, so it survives reuse and is pushed
 * into each cell as it appears. Queries that need counts call ensureLoaded, so the first use loads
 * the data.
 */
#include "platform/ui/tables/CollectionView.h"

#include <algorithm>
#include <cmath>

#include "platform/core/Format.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/base/Refusals.h"
#include "platform/ui/navigation/ScreenText.h"
#include "platform/ui/tables/CellReuse.h"

namespace platform {

// pool_ is owned through a unique_ptr because the header only forward-declares CellPool.
CollectionView::CollectionView(Rect frame, CollectionViewFlowLayout layout)
    : ScrollView(frame), layout_(layout), pool_(std::make_unique<CellPool<CollectionViewCell>>()) {
  setBackgroundColor(Color::black());
  setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
}

// Defaulted here, where CellPool is a complete type, because unique_ptr's deleter needs the full
// type of what it destroys.
CollectionView::~CollectionView() = default;

// The content height depends on item size, spacing and insets, so it is recomputed at once;
// on-screen cells are moved on the next layout.
void CollectionView::setLayout(CollectionViewFlowLayout layout) {
  layout_ = layout;
  updateContentSize();
  setNeedsLayout();
}

// The same delegate is handed to ScrollView so scroll callbacks reach it. It is also kept typed
// here so the item callbacks need no cast.
void CollectionView::setDelegate(std::weak_ptr<CollectionViewDelegate> delegate) {
  ScrollView::setDelegate(delegate);
  delegate_ = std::move(delegate);
}

// --- Cells

void CollectionView::registerCell(const std::string& identifier,
                                  std::function<std::shared_ptr<CollectionViewCell>()> make) {
  classes_[identifier] = std::move(make);
}

// Order: a pooled cell, else the registered factory, else a plain cell. The refusal is logged only
// when no usable factory is registered; a factory that returns null gets the plain cell silently.
std::shared_ptr<CollectionViewCell> CollectionView::dequeueReusableCell(const std::string& identifier,
                                                                        const IndexPath& path) {
  checkMainThread("CollectionView::dequeueReusableCell");
  if (auto kept = pool_->take(identifier)) return kept;
  std::shared_ptr<CollectionViewCell> cell;
  if (auto it = classes_.find(identifier); it != classes_.end() && it->second) {
    cell = it->second();
  } else {
    recordRefusal(format("dequeuing a cell for item %@ with the identifier \"%@\", which has no registered class; "
                         "a plain cell stands in",
                         path.description(), identifier));
  }
  if (!cell) cell = std::make_shared<CollectionViewCell>();
  cell->reuseIdentifier_ = identifier;
  return cell;
}

void CollectionView::enqueue(std::shared_ptr<CollectionViewCell> cell) {
  cell->removeFromSuperview();
  cell->prepareForReuse();
  pool_->put(std::move(cell));
}

// --- The data

void CollectionView::reloadData() {
  checkMainThread("CollectionView::reloadData");
  // Cells go back to the pool before visible_ is cleared, so the next layout can reuse them.
  for (auto& [path, cell] : visible_) enqueue(cell);
  visible_.clear();
  selected_.clear();
  counts_.clear();
  // loaded_ is set even with no data source. The view then has zero sections, and a source set
  // later is asked only on the next reloadData.
  loaded_ = true;
  if (auto source = dataSource_.lock()) {
    const int sections = std::max(0, source->numberOfSectionsInCollectionView(*this));
    // Negative counts from the source are clamped to zero.
    for (int s = 0; s < sections; ++s) counts_.push_back(std::max(0, source->numberOfItemsInSection(*this, s)));
  }
  updateContentSize();
  setNeedsLayout();
}

// Counts are not reread, and paths that are not on screen are ignored. Dropping a visible entry
// makes the next layout ask the data source for that item again.
void CollectionView::reloadItemsAtIndexPaths(const std::vector<IndexPath>& paths) {
  checkMainThread("CollectionView::reloadItemsAtIndexPaths");
  for (const auto& path : paths) {
    auto it = visible_.find(path);
    if (it == visible_.end()) continue;
    enqueue(it->second);
    visible_.erase(it);
  }
  setNeedsLayout();
}

void CollectionView::ensureLoaded() {
  if (!loaded_) reloadData();
}

int CollectionView::numberOfItemsInSection(int section) const {
  // Out-of-range sections count as empty, so valid() rejects any path in them.
  return section >= 0 && section < numberOfSections() ? counts_[static_cast<std::size_t>(section)] : 0;
}

bool CollectionView::valid(const IndexPath& path) const {
  return path.row >= 0 && path.row < numberOfItemsInSection(path.section);
}

// --- Geometry

CollectionView::Grid CollectionView::gridFor(int) const {
  // The section argument is unused, so every section shares one grid. Example with width 320,
  // inset 4 and 4, item 75, spacing 4: usable width 312, (312+4)/79 gives 4 columns, step
  // 75+(312-300)/3 = 79, so item 3 sits at x = 4+3*79 = 241.
  const EdgeInsets& inset = layout_.sectionInset;
  const double width = std::max(0.0, bounds().width() - inset.left - inset.right);
  const double item = std::max(1.0, layout_.itemSize.width);
  const double spacing = std::max(0.0, layout_.minimumInteritemSpacing);
  Grid grid;
  // The 1e-9 keeps an exact fit from flooring one column short.
  grid.columns = std::max(1, static_cast<int>(std::floor((width + spacing) / (item + spacing) + 1e-9)));
  if (grid.columns == 1) {
    // One column is centred. Example: bounds 100 leaves 92, so left = 4+(92-75)/2 = 12.5.
    // columnStep stays 0 because the column index is always 0.
    grid.left = inset.left + std::max(0.0, (width - item) / 2);
  } else {
    grid.left = inset.left;
    // Leftover width is spread over the gaps. Example: landscape 480 leaves 472, 6 columns, step
    // 75+22/5 = 79.4.
    grid.columnStep = item + (width - grid.columns * item) / (grid.columns - 1);
  }
  return grid;
}

double CollectionView::sectionHeight(int section) const {
  const int items = numberOfItemsInSection(section);
  // Ceiling division. Example: 30 items in 4 columns make 8 rows; an empty section has 0 rows and
  // is only its insets tall.
  const int rows = (items + gridFor(section).columns - 1) / gridFor(section).columns;
  const EdgeInsets& inset = layout_.sectionInset;
  const double content = rows == 0 ? 0 : rows * layout_.itemSize.height + (rows - 1) * layout_.minimumLineSpacing;
  return inset.top + content + inset.bottom;
}

// The loop is linear in sections for each call, and it stops at the last section.
// sectionTop(numberOfSections()) therefore gives the total height.
double CollectionView::sectionTop(int section) const {
  double y = 0;
  for (int s = 0; s < section && s < numberOfSections(); ++s) y += sectionHeight(s);
  return y;
}

void CollectionView::updateContentSize() {
  // Content width follows the bounds because only vertical scrolling is laid out.
  setContentSize(Size{bounds().width(), sectionTop(numberOfSections())});
}

// Invalid paths give an empty rect. Example: item 5 in four columns is row 1, column 1, giving x =
// 4+79 = 83 and y = 4+79 = 83.
Rect CollectionView::frameForItem(const IndexPath& path) const {
  if (!valid(path)) return {};
  const Grid grid = gridFor(path.section);
  const int row = path.row / grid.columns, column = path.row % grid.columns;
  const double y = sectionTop(path.section) + layout_.sectionInset.top +
                   row * (layout_.itemSize.height + layout_.minimumLineSpacing);
  return {grid.left + column * grid.columnStep, y, layout_.itemSize.width, layout_.itemSize.height};
}

// Sections whose vertical span misses the point are skipped, then frames are scanned one by one.
// Points in a gap between items, such as x = 81 between 79 and 83, find nothing.
std::optional<IndexPath> CollectionView::indexPathForItemAtPoint(Point point) const {
  for (int s = 0; s < numberOfSections(); ++s) {
    if (point.y < sectionTop(s) || point.y >= sectionTop(s) + sectionHeight(s)) continue;
    for (int i = 0; i < numberOfItemsInSection(s); ++i)
      if (frameForItem(IndexPath{s, i}).contains(point)) return IndexPath{s, i};
  }
  return std::nullopt;
}

void CollectionView::scrollToItemAtIndexPath(const IndexPath& path, CollectionViewScrollPosition position,
                                             bool animated) {
  checkMainThread("CollectionView::scrollToItemAtIndexPath");
  // Loads first so that valid() sees real counts.
  ensureLoaded();
  if (!valid(path)) return;
  const Rect item = frameForItem(path);
  const EdgeInsets inset = contentInset();
  // The visible height excludes the content inset, and the target offsets are measured against
  // that band.
  const double visible = bounds().height() - inset.top - inset.bottom;
  double y = contentOffset().y;
  switch (position) {
    case CollectionViewScrollPosition::Top: y = item.minY() - inset.top; break;
    case CollectionViewScrollPosition::CenteredVertically: y = item.midY() - inset.top - visible / 2; break;
    case CollectionViewScrollPosition::Bottom: y = item.maxY() - inset.top - visible; break;
    // None scrolls only if the item sticks out, and then by the least amount that brings its
    // nearer edge into the band.
    case CollectionViewScrollPosition::None:
      if (item.minY() < y + inset.top) y = item.minY() - inset.top;
      else if (item.maxY() > y + inset.top + visible) y = item.maxY() - inset.top - visible;
      break;
  }
  // Clamping keeps items near either end from scrolling past the content.
  y = std::clamp(y, minimumContentOffset().y, maximumContentOffset().y);
  setContentOffset(Point{contentOffset().x, y}, animated);
}

// --- Cells on screen

void CollectionView::updateVisibleCells() {
  ensureLoaded();
  // A width change, such as after rotation, changes the column count, so the content height must
  // be recomputed before frames are used.
  if (contentSize().width != bounds().width()) updateContentSize();
  auto source = dataSource_.lock();
  auto delegate = delegate_.lock();
  // The bounds serve as the visible region in content coordinates, the same space frameForItem
  // returns.
  const Rect area = bounds();
  std::vector<IndexPath> wanted;
  for (int s = 0; s < numberOfSections(); ++s) {
    const double top = sectionTop(s);
    // Sections wholly above or below the bounds are skipped without scanning their items.
    if (top >= area.maxY() || top + sectionHeight(s) <= area.minY()) continue;
    for (int i = 0; i < numberOfItemsInSection(s); ++i)
      if (frameForItem(IndexPath{s, i}).intersects(area)) wanted.push_back(IndexPath{s, i});
  }
  // keepOnlyWanted binary-searches wanted, which is built in section-then-item order.
  keepOnlyWanted(visible_, wanted, [this](std::shared_ptr<CollectionViewCell> cell) { enqueue(std::move(cell)); });
  for (const auto& path : wanted) {
    // operator[] inserts a null entry for a newly visible path, which marks it fresh.
    auto& cell = visible_[path];
    const bool fresh = !cell;
    if (fresh) {
      if (source) cell = source->cellForItemAtIndexPath(*this, path);
      if (!cell) {
        recordRefusal(format("the collection's data source gave no cell for item %@; an empty item stands in",
                             path.description()));
        cell = std::make_shared<CollectionViewCell>();
      }
    }
    // Frames are reset on every layout, not only for fresh cells, since the width and columns may
    // have changed.
    cell->setFrame(frameForItem(path));
    if (fresh) {
      // A fresh or reused cell takes its selection from selected_, which is how selection outlives
      // reuse.
      cell->setSelected(selected_.count(path) > 0);
      if (cell->superview().get() != this) addSubview(cell);
      // willDisplayCell fires once per appearance, not on every layout.
      if (delegate) delegate->willDisplayCell(*this, *cell, path);
    }
  }
}

void CollectionView::layoutSubviews() { updateVisibleCells(); }

std::vector<IndexPath> CollectionView::indexPathsForVisibleItems() {
  // Laying out first makes visible_ match the current bounds. Results come in map order of the
  // paths.
  layoutIfNeeded();
  std::vector<IndexPath> out;
  for (const auto& [path, cell] : visible_) out.push_back(path);
  return out;
}

std::vector<std::shared_ptr<CollectionViewCell>> CollectionView::visibleCells() {
  layoutIfNeeded();
  std::vector<std::shared_ptr<CollectionViewCell>> out;
  for (const auto& [path, cell] : visible_) out.push_back(cell);
  return out;
}

std::shared_ptr<CollectionViewCell> CollectionView::cellForItemAtIndexPath(const IndexPath& path) {
  layoutIfNeeded();
  auto it = visible_.find(path);
  return it == visible_.end() ? nullptr : it->second;
}

// Matches by identity and does not lay out, so the answer reflects the last layout.
std::optional<IndexPath> CollectionView::indexPathForCell(const CollectionViewCell& cell) const {
  for (const auto& [path, c] : visible_)
    if (c.get() == &cell) return path;
  return std::nullopt;
}

// --- Selection

void CollectionView::selectItemAtIndexPath(const IndexPath& path, bool animated, CollectionViewScrollPosition position) {
  checkMainThread("CollectionView::selectItemAtIndexPath");
  ensureLoaded();
  if (!valid(path)) return;
  // selected_ is copied because deselectItemAtIndexPath erases from it during the loop.
  if (!allowsMultiple_)
    for (const auto& other : std::set<IndexPath>(selected_))
      if (other != path) deselectItemAtIndexPath(other, animated);
  selected_.insert(path);
  // Only an on-screen cell is updated; others get the state when they next appear.
  if (auto it = visible_.find(path); it != visible_.end()) it->second->setSelected(true);
  if (position != CollectionViewScrollPosition::None) scrollToItemAtIndexPath(path, position, animated);
}

void CollectionView::deselectItemAtIndexPath(const IndexPath& path, bool) {
  checkMainThread("CollectionView::deselectItemAtIndexPath");
  // Unselected paths return at once. The animated flag is ignored.
  if (!selected_.erase(path)) return;
  if (auto it = visible_.find(path); it != visible_.end()) it->second->setSelected(false);
}

bool CollectionView::tapItem(const IndexPath& path) {
  checkMainThread("CollectionView::tapItem");
  layoutIfNeeded();
  auto it = visible_.find(path);
  // A tap counts only on a cell currently on screen, and the cell itself must accept interaction.
  if (it == visible_.end() || !allowsSelection_ || !it->second->isUserInteractionEnabled()) return false;
  // Holding a strong reference keeps the view alive while delegate callbacks run.
  auto self = shared_from_this();
  auto delegate = delegate_.lock();
  // With multiple selection a tap on a selected item toggles it off. A delegate refusal still
  // returns true, since the tap was handled.
  if (allowsMultiple_ && selected_.count(path)) {
    if (delegate && !delegate->shouldDeselectItemAtIndexPath(*this, path)) return true;
    deselectItemAtIndexPath(path, false);
    if (delegate) delegate->didDeselectItemAtIndexPath(*this, path);
    return true;
  }
  if (delegate && !delegate->shouldSelectItemAtIndexPath(*this, path)) return true;
  if (!allowsMultiple_) {
    // Unlike selectItemAtIndexPath, this loop tells the delegate of each deselection. Example:
    // three selected items and a tap on another log three deselects, then one select.
    for (const auto& other : std::set<IndexPath>(selected_)) {
      if (other == path) continue;
      deselectItemAtIndexPath(other, false);
      if (delegate) delegate->didDeselectItemAtIndexPath(*this, other);
    }
  }
  selectItemAtIndexPath(path, false, CollectionViewScrollPosition::None);
  if (delegate) delegate->didSelectItemAtIndexPath(*this, path);
  return true;
}

// --- Printing

std::string CollectionView::printedText() const {
  int items = 0;
  // The total comes from the cached counts, but only visible cells are listed, each followed by
  // its children's printed lines indented.
  for (int count : counts_) items += count;
  std::string out = format("collection (%d %@ in %d %@, %d selected)", items, items == 1 ? "item" : "items",
                           numberOfSections(), numberOfSections() == 1 ? "section" : "sections", selected_.size());
  for (const auto& [path, cell] : visible_) {
    out += "\n  item " + path.description() + (cell->isSelected() ? " (selected)" : "");
    for (const auto& child : cell->subviews())
      for (const auto& line : printedLines(*child)) out += "\n    " + line;
  }
  return out;
}

}  // namespace platform
