#pragma once
// CollectionView is a scrolling grid of items in sections, placed by a flow
// layout: items of one size in rows from the top, as many to a row as the
// width takes at the minimum spacing, the rows spread across the width
// (a row that holds one item has it centred), sections one below the other
// inside their insets. A data source (held weakly) gives the counts and
// the cells, which it takes from dequeueReusableCell: cells are made from
// the class registered for an identifier and reused once off screen. A
// delegate (held weakly) may refuse selections and hears of them; with
// multiple selection a tap on a selected item deselects it.
//
// Refused, logged and listed (see base/Refusals.h) where the platform would
// crash: dequeuing an identifier nothing was registered for (a plain cell
// stands in) and a data source that gives no cell.
//
// Easy to get wrong: cells are made on layout, which the driver runs before
// it acts or prints; the queries for visible items lay out first. Only
// vertical scrolling is laid out. Main thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/tables/CollectionViewCell.h"
#include "platform/ui/tables/IndexPath.h"
#include "platform/ui/views/ScrollView.h"

namespace platform {

class CollectionView;
template <class Cell>
class CellPool;

// Where scrolling puts an item; the platform's numbers.
enum class CollectionViewScrollPosition : unsigned {
  None = 0,
  Top = 1,
  CenteredVertically = 2,
  Bottom = 4,
};

struct CollectionViewFlowLayout {
  Size itemSize{50, 50};
  double minimumLineSpacing = 10;
  double minimumInteritemSpacing = 10;
  EdgeInsets sectionInset;
};

class CollectionViewDataSource {
 public:
  virtual ~CollectionViewDataSource() = default;
  virtual int numberOfSectionsInCollectionView(CollectionView&) { return 1; }
  virtual int numberOfItemsInSection(CollectionView&, int section) = 0;
  virtual std::shared_ptr<CollectionViewCell> cellForItemAtIndexPath(CollectionView&, const IndexPath&) = 0;
};

class CollectionViewDelegate : public ScrollViewDelegate {
 public:
  virtual bool shouldSelectItemAtIndexPath(CollectionView&, const IndexPath&) { return true; }
  virtual void didSelectItemAtIndexPath(CollectionView&, const IndexPath&) {}
  virtual bool shouldDeselectItemAtIndexPath(CollectionView&, const IndexPath&) { return true; }
  virtual void didDeselectItemAtIndexPath(CollectionView&, const IndexPath&) {}
  virtual void willDisplayCell(CollectionView&, CollectionViewCell&, const IndexPath&) {}
};

class CollectionView : public ScrollView {
 public:
  explicit CollectionView(Rect frame = {}, CollectionViewFlowLayout layout = {});
  ~CollectionView() override;

  const CollectionViewFlowLayout& layout() const { return layout_; }
  void setLayout(CollectionViewFlowLayout layout);
  void setDataSource(std::weak_ptr<CollectionViewDataSource> source) { dataSource_ = std::move(source); }
  void setDelegate(std::weak_ptr<CollectionViewDelegate> delegate);
  bool allowsSelection() const { return allowsSelection_; }
  void setAllowsSelection(bool allows) { allowsSelection_ = allows; }
  bool allowsMultipleSelection() const { return allowsMultiple_; }
  void setAllowsMultipleSelection(bool allows) { allowsMultiple_ = allows; }

  // --- Cells
  // Cells for `identifier` are made by `make` (a later registration
  // replaces an earlier one).
  void registerCell(const std::string& identifier, std::function<std::shared_ptr<CollectionViewCell>()> make);
  template <class Cell>
  void registerClass(const std::string& identifier) {
    registerCell(identifier, [] { return std::make_shared<Cell>(); });
  }
  // A cell that left the screen with this identifier, else a new one of the
  // registered class; never null.
  std::shared_ptr<CollectionViewCell> dequeueReusableCell(const std::string& identifier, const IndexPath& path);

  // --- The data
  // Forgets counts, cells and selection and asks the data source again.
  void reloadData();
  // The items' cells alone are asked for again (when on screen).
  void reloadItemsAtIndexPaths(const std::vector<IndexPath>& paths);
  int numberOfSections() const { return static_cast<int>(counts_.size()); }
  int numberOfItemsInSection(int section) const;

  // --- What is shown, in content coordinates
  Rect frameForItem(const IndexPath& path) const;
  std::optional<IndexPath> indexPathForItemAtPoint(Point point) const;
  std::vector<IndexPath> indexPathsForVisibleItems();
  std::vector<std::shared_ptr<CollectionViewCell>> visibleCells();
  // The cell of a visible item, else null.
  std::shared_ptr<CollectionViewCell> cellForItemAtIndexPath(const IndexPath& path);
  std::optional<IndexPath> indexPathForCell(const CollectionViewCell& cell) const;
  void scrollToItemAtIndexPath(const IndexPath& path, CollectionViewScrollPosition position, bool animated);

  // --- Selection (the delegate is not told of these)
  std::vector<IndexPath> indexPathsForSelectedItems() const { return {selected_.begin(), selected_.end()}; }
  void selectItemAtIndexPath(const IndexPath& path, bool animated, CollectionViewScrollPosition position);
  void deselectItemAtIndexPath(const IndexPath& path, bool animated);

  // --- The driver's side: the user taps the item. The delegate may refuse;
  // it is told of what changed. False when the item is not on screen or
  // selection is off.
  bool tapItem(const IndexPath& path);

  void layoutSubviews() override;
  std::string printedText() const override;
  bool printsSubviews() const override { return false; }

 private:
  struct Grid {
    int columns = 1;
    double columnStep = 0;  // from one item's left edge to the next
    double left = 0;        // of the first column
  };
  Grid gridFor(int section) const;
  double sectionTop(int section) const;
  double sectionHeight(int section) const;
  bool valid(const IndexPath& path) const;
  void ensureLoaded();
  void updateContentSize();
  void enqueue(std::shared_ptr<CollectionViewCell> cell);
  void updateVisibleCells();

  CollectionViewFlowLayout layout_;
  std::weak_ptr<CollectionViewDataSource> dataSource_;
  std::weak_ptr<CollectionViewDelegate> delegate_;
  bool allowsSelection_ = true;
  bool allowsMultiple_ = false;

  bool loaded_ = false;
  std::vector<int> counts_;
  std::map<std::string, std::function<std::shared_ptr<CollectionViewCell>()>> classes_;
  std::map<IndexPath, std::shared_ptr<CollectionViewCell>> visible_;
  std::unique_ptr<CellPool<CollectionViewCell>> pool_;
  std::set<IndexPath> selected_;
};

}  // namespace platform
