#pragma once
// TableView is a scrolling list of rows in sections, filled by a data
// source (how many sections and rows, the cell for a row, titles, index
// titles, deletion) and steered by a delegate (heights, header views,
// selection); both are held weakly. Only the rows on screen have cells: the
// visible rows follow from the frame, the content offset and the heights,
// and cells that leave the screen go back to a pool the data source takes
// them from again (dequeueReusableCell).
//
// Reloading one row asks the data source for that row's cell alone;
// reloading all asks for every visible row. Insertions and deletions,
// alone or between beginUpdates and endUpdates, must leave the counts the
// data source gives: an update whose counts disagree is refused (logged and
// listed, see base/Refusals.h) and the table reloads everything instead, where
// the platform would crash.
//
// Easy to get wrong: cells are made on layout, which the driver runs
// before it acts or prints; the queries for visible rows and cells lay out
// first. Main thread only.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/tables/IndexPath.h"
#include "platform/ui/tables/TableViewCell.h"
#include "platform/ui/views/ScrollView.h"

namespace platform {

class TableView;
template <class Cell>
class CellPool;

// The platform's numbers.
enum class TableViewStyle { Plain = 0, Grouped = 1 };
enum class TableViewCellEditingStyle { None = 0, Delete = 1, Insert = 2 };
enum class TableViewRowAnimation { Fade = 0, Right = 1, Left = 2, Top = 3, Bottom = 4, None = 5, Middle = 6, Automatic = 100 };
enum class TableViewScrollPosition { None = 0, Top = 1, Middle = 2, Bottom = 3 };
enum class TableViewCellSeparatorStyle { None = 0, SingleLine = 1, SingleLineEtched = 2 };

class TableViewDataSource {
 public:
  virtual ~TableViewDataSource() = default;
  virtual int numberOfSectionsInTableView(TableView&) { return 1; }
  virtual int numberOfRowsInSection(TableView&, int section) = 0;
  virtual std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView&, const IndexPath&) = 0;
  virtual std::optional<std::string> titleForHeaderInSection(TableView&, int /*section*/) { return std::nullopt; }
  virtual std::optional<std::string> titleForFooterInSection(TableView&, int /*section*/) { return std::nullopt; }
  // The index down the right edge; empty for none.
  virtual std::vector<std::string> sectionIndexTitlesForTableView(TableView&) { return {}; }
  virtual int sectionForSectionIndexTitle(TableView&, const std::string& /*title*/, int index) { return index; }
  virtual bool canEditRowAtIndexPath(TableView&, const IndexPath&) { return true; }
  // The user confirmed deleting (or inserting) the row.
  virtual void commitEditingStyle(TableView&, TableViewCellEditingStyle, const IndexPath&) {}
};

// Answers of nullopt (the defaults) mean "not answered": the table's own
// value applies.
class TableViewDelegate : public ScrollViewDelegate {
 public:
  virtual std::optional<double> heightForRowAtIndexPath(TableView&, const IndexPath&) { return std::nullopt; }
  virtual std::optional<double> heightForHeaderInSection(TableView&, int) { return std::nullopt; }
  virtual std::optional<double> heightForFooterInSection(TableView&, int) { return std::nullopt; }
  virtual std::shared_ptr<View> viewForHeaderInSection(TableView&, int) { return nullptr; }
  virtual std::shared_ptr<View> viewForFooterInSection(TableView&, int) { return nullptr; }
  // The row to select instead, or nullopt to select none.
  virtual std::optional<IndexPath> willSelectRowAtIndexPath(TableView&, const IndexPath& indexPath) { return indexPath; }
  virtual void didSelectRowAtIndexPath(TableView&, const IndexPath&) {}
  virtual void didDeselectRowAtIndexPath(TableView&, const IndexPath&) {}
  virtual void willDisplayCell(TableView&, TableViewCell&, const IndexPath&) {}
  virtual TableViewCellEditingStyle editingStyleForRowAtIndexPath(TableView&, const IndexPath&) {
    return TableViewCellEditingStyle::Delete;
  }
  virtual std::string titleForDeleteConfirmationButton(TableView&, const IndexPath&) { return "Delete"; }
  virtual void accessoryButtonTappedForRowWithIndexPath(TableView&, const IndexPath&) {}
};

class TableView : public ScrollView {
 public:
  explicit TableView(Rect frame = {}, TableViewStyle style = TableViewStyle::Plain);
  ~TableView() override;

  TableViewStyle style() const { return style_; }
  void setDataSource(std::weak_ptr<TableViewDataSource> source) { dataSource_ = std::move(source); }
  void setDelegate(std::weak_ptr<TableViewDelegate> delegate);

  double rowHeight() const { return rowHeight_; }
  void setRowHeight(double height) { rowHeight_ = height; }
  void setSectionHeaderHeight(double height) { headerHeight_ = height; }
  void setSectionFooterHeight(double height) { footerHeight_ = height; }
  TableViewCellSeparatorStyle separatorStyle() const { return separatorStyle_; }
  void setSeparatorStyle(TableViewCellSeparatorStyle style) { separatorStyle_ = style; }
  void setSeparatorColor(const Color& color) { separatorColor_ = color; }
  const std::shared_ptr<View>& tableHeaderView() const { return headerView_; }
  void setTableHeaderView(std::shared_ptr<View> view);
  const std::shared_ptr<View>& tableFooterView() const { return footerView_; }
  void setTableFooterView(std::shared_ptr<View> view);
  bool allowsSelection() const { return allowsSelection_; }
  void setAllowsSelection(bool allows) { allowsSelection_ = allows; }
  bool isEditing() const { return editing_; }
  void setEditing(bool editing, bool animated = false);

  // --- The data
  // Forgets the counts, heights and cells and asks the data source again.
  void reloadData();
  // The row's cell alone is asked for again (when it is on screen).
  void reloadRowsAtIndexPaths(const std::vector<IndexPath>& paths, TableViewRowAnimation animation);
  void reloadSections(const std::set<int>& sections, TableViewRowAnimation animation);
  void insertRowsAtIndexPaths(const std::vector<IndexPath>& paths, TableViewRowAnimation animation);
  void deleteRowsAtIndexPaths(const std::vector<IndexPath>& paths, TableViewRowAnimation animation);
  void insertSections(const std::set<int>& sections, TableViewRowAnimation animation);
  void deleteSections(const std::set<int>& sections, TableViewRowAnimation animation);
  // Collects the changes until the matching endUpdates, then checks and
  // applies them together (deletions by the old indexes, insertions by the
  // new). Pairs nest.
  void beginUpdates();
  void endUpdates();

  int numberOfSections() const { return static_cast<int>(sections_.size()); }
  int numberOfRowsInSection(int section) const;
  const std::vector<std::string>& sectionIndexTitles() const { return indexTitles_; }

  // --- Cells
  // A cell that left the screen with this identifier, ready for reuse; null
  // when there is none.
  std::shared_ptr<TableViewCell> dequeueReusableCell(const std::string& identifier);
  // The visible rows, in order, and their cells.
  std::vector<IndexPath> indexPathsForVisibleRows();
  std::vector<std::shared_ptr<TableViewCell>> visibleCells();
  // The cell of a visible row, else null.
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(const IndexPath& path);
  std::optional<IndexPath> indexPathForCell(const TableViewCell& cell);

  // --- Geometry, in content coordinates
  // The widest the rows, the headers and the table's header and footer
  // views get: in a wider table (a desktop's window, full screen) they are
  // this wide and centred, so that a row's label and its switch are not a
  // screen apart. A phone's or a tablet's table, even on its side, is
  // narrower.
  static constexpr double kMostReadableWidth = 800;
  // Where the rows lie across the table: its whole width, or the readable
  // width centred.
  double columnLeft() const;
  double columnWidth() const;
  Rect rectForSection(int section) const;
  Rect rectForHeaderInSection(int section) const;
  Rect rectForFooterInSection(int section) const;
  Rect rectForRowAtIndexPath(const IndexPath& path) const;
  std::optional<IndexPath> indexPathForRowAtPoint(Point point) const;
  void scrollToRowAtIndexPath(const IndexPath& path, TableViewScrollPosition position, bool animated);

  // --- Selection
  std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
  void selectRowAtIndexPath(std::optional<IndexPath> path, bool animated, TableViewScrollPosition position);
  void deselectRowAtIndexPath(const IndexPath& path, bool animated);

  // --- The driver's side
  // The user taps the row: the delegate may redirect or refuse it, then it
  // is selected and the delegate told. False when the row is not on
  // screen or takes no touches.
  bool tapRow(const IndexPath& path);
  // The user swipes the row and confirms the delete button. False when the
  // row cannot be edited or offers no deletion.
  bool deleteRow(const IndexPath& path);

  void layoutSubviews() override;
  std::string printedText() const override;
  bool printsSubviews() const override { return false; }

 private:
  struct Section {
    int rows = 0;
    double header = 0;
    double footer = 0;
    std::vector<double> heights;
    std::optional<std::string> headerTitle;
    std::optional<std::string> footerTitle;
  };
  struct Pending {
    std::set<int> insertedSections, deletedSections, reloadedSections;
    std::set<IndexPath> insertedRows, deletedRows, reloadedRows;
    bool any() const;
  };

  Section loadSection(TableViewDataSource& source, TableViewDelegate* delegate, int section);
  // The delegate's or the table's footer height, else room for `title`
  // wrapped in the table's width.
  double footerHeightFor(TableViewDelegate* delegate, int section, const std::optional<std::string>& title);
  double rowHeightFor(TableViewDelegate* delegate, const IndexPath& path);
  void updateContentSize();
  double sectionTop(int section) const;
  bool valid(const IndexPath& path) const;
  void enqueue(std::shared_ptr<TableViewCell> cell);
  void applyPending();
  // An update checked against the data source's new counts: how the
  // sections and rows that stay map to their new places.
  struct Update {
    int newSections = 0;
    std::map<int, int> sectionMap;                              // old section -> new section
    std::map<int, std::set<int>> deleted, inserted, reloaded;  // by old / new / old section
    std::map<int, int> newRows;                                 // by new section
  };
  // Fills `update` from `pending`; the reason, when the data source's
  // counts do not agree with it.
  std::optional<std::string> checkUpdate(const Pending& pending, TableViewDataSource& source, Update& update);
  // The new sections: the new and reloaded ones loaded, the others keeping
  // the heights of the rows that stay and asking for the rest. Answers
  // where each row that stays went (old -> new), for cells and selection.
  std::map<IndexPath, IndexPath> applyUpdate(const Pending& pending, Update& update, TableViewDataSource& source,
                                             TableViewDelegate* delegate);
  // Visible cells and the selection follow their rows; the others go.
  void followMovedRows(const std::map<IndexPath, IndexPath>& moved);
  void updateVisibleCells();
  void layoutHeaders();
  void layoutSectionIndex();
  std::shared_ptr<View> makeHeaderView(const std::string& title, bool footer) const;

  TableViewStyle style_;
  std::weak_ptr<TableViewDataSource> dataSource_;
  std::weak_ptr<TableViewDelegate> delegate_;
  double rowHeight_ = 44;
  double headerHeight_ = -1;  // -1: by the style and title
  double footerHeight_ = -1;
  TableViewCellSeparatorStyle separatorStyle_ = TableViewCellSeparatorStyle::SingleLine;
  Color separatorColor_ = Color::grey(0.78);
  std::shared_ptr<View> headerView_;
  std::shared_ptr<View> footerView_;
  bool allowsSelection_ = true;
  bool editing_ = false;

  bool loaded_ = false;
  std::vector<Section> sections_;
  std::vector<std::string> indexTitles_;
  class SectionIndexView;
  std::shared_ptr<SectionIndexView> indexView_;
  std::map<IndexPath, std::shared_ptr<TableViewCell>> visible_;
  std::unique_ptr<CellPool<TableViewCell>> pool_;
  std::map<int, std::shared_ptr<View>> headerViews_;  // by section; footers under -1 - section
  std::optional<IndexPath> selected_;
  int updateDepth_ = 0;
  Pending pending_;
};

}  // namespace platform
