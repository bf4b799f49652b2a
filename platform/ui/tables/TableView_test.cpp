/*
 * Tests the table view against Rows, a data source and delegate that serves named rows per section
 * and optional row heights, answers selection requests, and logs each cell, willSelect, select and
 * deselect call in `asked`. The TableViewTest fixture installs a manual clock and captures the
 * log. Before and after each test it resets the shared application and the refusal list, and its
 * destructor also restores the phone idiom and drains the main run loop. tableOf gives a laid-out
 * 320 x 440 table and range builds expected path lists. Each test then scrolls, updates, taps,
 * prints or renders a table and checks its geometry, cell reuse, the order of delegate calls or
 * its refusals.
 */
#include "platform/ui/tables/TableView.h"

#include <gtest/gtest.h>

#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/base/Refusals.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/ScreenRenderer.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/tables/TableViewController.h"
#include "platform/ui/views/Window.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<IndexPath>;

// A list of named rows per section that records every question asked.
class Rows : public TableViewDataSource, public TableViewDelegate {
 public:
  // Starts as one empty section, so a default Rows has one section and no rows until a test fills
  // it.
  std::vector<std::vector<std::string>> sections{{}};
  // Only the cell and selection callbacks append here, so tests clear it after setup to see just
  // what a later step asked for.
  std::vector<std::string> asked;  // "cell 0.3", "select 0.1", ...
  // Explicit heights by path; a path with no entry answers nullopt, and the tests then expect
  // 44-point rows.
  std::map<IndexPath, double> heights;
  // Counts cells built because dequeueReusableCell had none to give; the reuse test bounds it.
  int cellsMade = 0;
  // When set, willSelect answers this path instead of the tapped one, so the table selects a
  // different row.
  std::optional<IndexPath> redirectSelection;
  // When true, willSelect returns nullopt so the tap selects nothing; the request is still logged
  // first.
  bool refuseSelection = false;

  // Builds sectionCount sections of count rows named "Row s.r"; numbered(2, 2) gives Row 0.0, Row
  // 0.1, Row 1.0, Row 1.1.
  static std::shared_ptr<Rows> numbered(int count, int sectionCount = 1) {
    auto rows = std::make_shared<Rows>();
    // Replaces the default single empty section, so sectionCount sets the count exactly.
    rows->sections.assign(static_cast<std::size_t>(sectionCount), {});
    for (int s = 0; s < sectionCount; ++s)
      for (int r = 0; r < count; ++r) rows->sections[s].push_back("Row " + std::to_string(s) + "." + std::to_string(r));
    return rows;
  }

  int numberOfSectionsInTableView(TableView&) override { return static_cast<int>(sections.size()); }
  int numberOfRowsInSection(TableView&, int s) override { return static_cast<int>(sections[s].size()); }
  // Logs the request, then reuses a "Row" cell when the table has one queued and only otherwise
  // makes and counts a new one.
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, const IndexPath& path) override {
    asked.push_back("cell " + path.description());
    auto cell = table.dequeueReusableCell("Row");
    if (!cell) {
      cell = std::make_shared<TableViewCell>(TableViewCellStyle::Subtitle, "Row");
      ++cellsMade;
    }
    cell->textLabel()->setText(sections[path.section][path.row]);
    return cell;
  }
  // Only tables with more than one section get header titles; the two-section tests count a
  // 22-point header per section.
  std::optional<std::string> titleForHeaderInSection(TableView&, int s) override {
    return sections.size() > 1 ? std::optional<std::string>("Section " + std::to_string(s)) : std::nullopt;
  }
  // Removes the row from the model before telling the table, so the row count the table reads back
  // agrees with one deletion.
  void commitEditingStyle(TableView& table, TableViewCellEditingStyle, const IndexPath& path) override {
    sections[path.section].erase(sections[path.section].begin() + path.row);
    table.deleteRowsAtIndexPaths({path}, TableViewRowAnimation::Automatic);
  }
  std::optional<double> heightForRowAtIndexPath(TableView&, const IndexPath& path) override {
    auto it = heights.find(path);
    return it == heights.end() ? std::nullopt : std::optional<double>(it->second);
  }
  // Logs before refusing, so a refused tap still shows as "willSelect" in `asked`.
  std::optional<IndexPath> willSelectRowAtIndexPath(TableView&, const IndexPath& path) override {
    asked.push_back("willSelect " + path.description());
    if (refuseSelection) return std::nullopt;
    return redirectSelection.value_or(path);
  }
  void didSelectRowAtIndexPath(TableView&, const IndexPath& path) override {
    asked.push_back("select " + path.description());
  }
  void didDeselectRowAtIndexPath(TableView&, const IndexPath& path) override {
    asked.push_back("deselect " + path.description());
  }
};

class TableViewTest : public ::testing::Test {
 protected:
  // Declared before useClock so the clock exists when ScopedClock installs it for the fixture's
  // lifetime.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock useClock{clock};
  // Collects log lines so a test can check them with contains.
  LogCapture logs;

  TableViewTest() {
    // Clears the shared application and earlier refusals so no state leaks in from a previous
    // test.
    Application::sharedApplication().reset();
    clearInterfaceRefusals();
  }
  ~TableViewTest() override {
    // Puts the idiom back to phone, since a test may switch it to tablet, and runs posted work
    // before the reset below.
    Device::current().setUserInterfaceIdiom(InterfaceIdiom::Phone);
    pump();
    Application::sharedApplication().reset();
    clearInterfaceRefusals();
  }
  void pump() {
    // Runs the main loop with no wait until a turn handles nothing, draining every posted task,
    // including tasks posted while draining.
    while (RunLoop::main()->runOnce(0s) == RunLoop::RunResult::Handled) {
    }
  }
  // A bare table of 320 x 440 points filled by `rows`.
  std::shared_ptr<TableView> tableOf(const std::shared_ptr<Rows>& rows) {
    auto table = std::make_shared<TableView>(Rect{0, 0, 320, 440});
    table->setDataSource(rows);
    table->setDelegate(rows);
    // Lays out before returning so visible rows and their cells exist when the test starts.
    table->layoutIfNeeded();
    return table;
  }
  // Inclusive on both ends: range(0, 0, 6) gives seven paths, 0.0 to 0.6.
  static Paths range(int section, int first, int last) {
    Paths out;
    for (int r = first; r <= last; ++r) out.push_back(IndexPath{section, r});
    return out;
  }
};

// The screen's table fills the screen, has a 64-point top inset, and starts scrolled to -64 so row
// 0 shows just below it.
TEST_F(TableViewTest, VisibleRowsFollowTheScreenOnPhoneAndTablet) {
  // A table screen in a navigation controller fills the window and starts
  // below the bars; rows under the bars count as on screen once scrolled.
  struct Case {
    InterfaceIdiom idiom;
    int lastVisible;
  } cases[] = {{InterfaceIdiom::Phone, 9}, {InterfaceIdiom::Pad, 21}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idiom == InterfaceIdiom::Phone ? "phone" : "tablet");
    Device::current().setUserInterfaceIdiom(c.idiom);
    // A controller screen whose rows and cells come from a Rows of 100 numbered rows.
    struct ListScreen : TableViewController {
      std::shared_ptr<Rows> rows = Rows::numbered(100);
      int numberOfRowsInSection(TableView& t, int s) override { return rows->numberOfRowsInSection(t, s); }
      std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& t, const IndexPath& p) override {
        return rows->cellForRowAtIndexPath(t, p);
      }
    };
    auto screen = std::make_shared<ListScreen>();
    auto window = std::make_shared<Window>();
    window->setRootViewController(NavigationController::withRoot(screen));
    window->makeKeyAndVisible();
    pump();
    auto table = screen->tableView();
    EXPECT_EQ(table->frame(), Screen::main().bounds());
    EXPECT_EQ(table->contentInset().top, 64);
    EXPECT_EQ(table->contentOffset().y, -64);
    EXPECT_EQ(table->indexPathsForVisibleRows(), range(0, 0, c.lastVisible));
    // One cell per visible row: nothing beyond what is on screen is built up front.
    EXPECT_EQ(screen->rows->cellsMade, c.lastVisible + 1);
    // Row rects are in content coordinates: row 1 starts at 44 whatever the inset.
    EXPECT_EQ(table->rectForRowAtIndexPath(IndexPath{0, 1}), (Rect{0, 44, table->bounds().width(), 44}));
  }
}

// In a table wider than a readable line (a desktop's window, full screen)
// the rows, their headers and the table's header view lie in a column of
// the readable width, centred, and beside it no row takes a tap; a phone's
// or a tablet's table is all column.
TEST_F(TableViewTest, AWideTablesRowsLieInACentredColumnOfReadableWidth) {
  struct Case {
    double width;
    double left, column;
  };
  // Columns wider than 800 are capped at 800 and centred: 1920 gives (1920 - 800) / 2 = 560; 1001
  // gives 100.5, which the test expects as 101; 320 and 768 are full width at 0.
  const Case cases[] = {{320, 0, 320}, {768, 0, 768}, {1920, 560, 800}, {1001, 101, 800}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    auto rows = Rows::numbered(3, 2);
    auto table = std::make_shared<TableView>(Rect{0, 0, c.width, 440});
    auto header = std::make_shared<View>(Rect{0, 0, c.width, 60});
    table->setTableHeaderView(header);
    table->setDataSource(rows);
    table->setDelegate(rows);
    table->layoutIfNeeded();
    const Rect row = table->rectForRowAtIndexPath(IndexPath{1, 2});
    EXPECT_EQ(row.minX(), c.left);
    EXPECT_EQ(row.width(), c.column);
    EXPECT_EQ(table->cellForRowAtIndexPath(IndexPath{0, 0})->frame().minX(), c.left);
    EXPECT_EQ(table->rectForHeaderInSection(1).minX(), c.left);
    EXPECT_EQ(header->frame(), (Rect{c.left, 0, c.column, 60}));
    // Hit testing uses the column: one point left of it and the point at its right edge both find
    // no row.
    EXPECT_EQ(table->indexPathForRowAtPoint(Point{row.midX(), row.midY()}), (IndexPath{1, 2}));
    EXPECT_EQ(table->indexPathForRowAtPoint(Point{c.left - 1, row.midY()}), std::nullopt);
    EXPECT_EQ(table->indexPathForRowAtPoint(Point{c.left + c.column, row.midY()}), std::nullopt);
  }
}

// One 200-point row then 29 rows of 44 make a content height of 1476.
TEST_F(TableViewTest, VisibleRowsFollowOffsetAndHeights) {
  auto rows = Rows::numbered(30);
  rows->heights[IndexPath{0, 0}] = 200;
  auto table = tableOf(rows);
  EXPECT_EQ(table->contentSize().height, 200 + 29 * 44);
  EXPECT_EQ(table->indexPathsForVisibleRows(), range(0, 0, 6));  // row 6 starts at 200 + 5 x 44 = 420 < 440
  EXPECT_TRUE(table->dragTo(Point{0, 200}));
  // At offset 200 row 0 ends exactly at the top and is gone; row 10 starts at 200 + 9 x 44 = 596,
  // inside 640, while row 11 at 640 is out.
  EXPECT_EQ(table->indexPathsForVisibleRows(), range(0, 1, 10));
  table->dragTo(Point{0, 100000});  // held to the end
  // The drag is clamped to 1476 - 440 = 1036, the last full screen.
  EXPECT_EQ(table->contentOffset().y, 200 + 29 * 44 - 440);
  EXPECT_EQ(table->indexPathsForVisibleRows().back(), (IndexPath{0, 29}));
  table->scrollToRowAtIndexPath(IndexPath{0, 10}, TableViewScrollPosition::Top, false);
  // Top puts row 10's start, 200 + 9 x 44 = 596, at the view's top.
  EXPECT_EQ(table->contentOffset().y, 200 + 9 * 44);
  EXPECT_EQ(table->indexPathsForVisibleRows().front(), (IndexPath{0, 10}));
  table->scrollToRowAtIndexPath(IndexPath{0, 0}, TableViewScrollPosition::Bottom, false);
  // Bottom would need offset 200 - 440 = -240, which is clamped to 0.
  EXPECT_EQ(table->contentOffset().y, 0);  // cannot go above the top
  // With offset 0, y 210 falls in row 1, which spans 200 to 244.
  EXPECT_EQ(table->indexPathForRowAtPoint(Point{10, 210}), (IndexPath{0, 1}));
}

// In a plain table a section's header stays pinned at the top, so a row scrolled to the top must
// land 22 points lower, below the header.
TEST_F(TableViewTest, ARowScrolledToTheTopOfAPlainTableSitsBelowItsPinnedHeader) {
  auto rows = Rows::numbered(30, 2);  // two sections: each has a 22-point header
  auto table = tableOf(rows);
  table->scrollToRowAtIndexPath(IndexPath{1, 10}, TableViewScrollPosition::Top, false);
  const Rect row = table->rectForRowAtIndexPath(IndexPath{1, 10});
  EXPECT_EQ(table->contentOffset().y, row.minY() - 22);
  // A row above the view comes back just below the header.
  table->scrollToRowAtIndexPath(IndexPath{1, 5}, TableViewScrollPosition::None, false);
  EXPECT_EQ(table->contentOffset().y, table->rectForRowAtIndexPath(IndexPath{1, 5}).minY() - 22);
}

TEST_F(TableViewTest, ReloadingOneRowAsksForThatRowOnly) {
  auto rows = Rows::numbered(30);
  auto table = tableOf(rows);
  rows->asked.clear();
  rows->sections[0][3] = "Changed";
  // A visible row is asked for again; row 25 is off screen, so reloading it asks for nothing.
  table->reloadRowsAtIndexPaths({IndexPath{0, 3}}, TableViewRowAnimation::None);
  table->reloadRowsAtIndexPaths({IndexPath{0, 25}}, TableViewRowAnimation::None);  // off screen
  table->layoutIfNeeded();
  EXPECT_EQ(rows->asked, (std::vector<std::string>{"cell 0.3"}));
  EXPECT_EQ(table->cellForRowAtIndexPath(IndexPath{0, 3})->textLabel()->text(), "Changed");
  rows->asked.clear();
  table->reloadData();
  table->layoutIfNeeded();
  // reloadData asks for every row on screen: 440 / 44 = 10.
  EXPECT_EQ(rows->asked.size(), 10u);  // every visible row
}

TEST_F(TableViewTest, CellsLeavingTheScreenAreReused) {
  auto rows = Rows::numbered(200);
  auto table = tableOf(rows);
  // Drags 150 points at a time across 4400 points of rows, laying out at each step.
  for (int offset = 0; offset < 100 * 44; offset += 150) {
    table->dragTo(Point{0, static_cast<double>(offset)});
    table->layoutIfNeeded();
  }
  // Over ninety rows are shown but no more than twelve cells are ever made, so cells leaving the
  // top are handed back for new rows.
  EXPECT_LE(rows->cellsMade, 12);
  EXPECT_GT(rows->asked.size(), 90u);
  const auto cell = table->visibleCells().front();
  // A reused cell arrives unselected and maps back to the row it now shows.
  EXPECT_FALSE(cell->isSelected());
  EXPECT_EQ(table->indexPathForCell(*cell), table->indexPathsForVisibleRows().front());
}

TEST_F(TableViewTest, UpdatesKeepTheCellsOfRowsThatStay) {
  auto rows = Rows::numbered(6);
  auto table = tableOf(rows);
  const auto cellOfRow5 = table->cellForRowAtIndexPath(IndexPath{0, 5});
  rows->asked.clear();
  table->beginUpdates();
  // The model changes inside the batch before each call, so the counts line up: 6 - 1 deleted + 1
  // inserted = 6.
  rows->sections[0].erase(rows->sections[0].begin() + 2);
  table->deleteRowsAtIndexPaths({IndexPath{0, 2}}, TableViewRowAnimation::Automatic);
  rows->sections[0].insert(rows->sections[0].begin(), "New first");
  table->insertRowsAtIndexPaths({IndexPath{0, 0}}, TableViewRowAnimation::Automatic);
  table->endUpdates();
  EXPECT_EQ(table->numberOfRowsInSection(0), 6);
  // Old row 5 loses one row before it and gains one, so it stays at 5 and keeps its cell.
  EXPECT_EQ(table->cellForRowAtIndexPath(IndexPath{0, 5}), cellOfRow5);  // old 5: one out before it, one in
  // Only the inserted row is asked for; the rows that stay are not reloaded.
  EXPECT_EQ(rows->asked, (std::vector<std::string>{"cell 0.0"}));
  EXPECT_TRUE(interfaceRefusals().empty());
}

// Each case starts from four rows and makes an update the data source's counts contradict; the
// table records one refusal and reloads instead.
TEST_F(TableViewTest, UpdatesThatDisagreeWithTheDataSourceAreRefusedAndReloaded) {
  struct Case {
    const char* name;
    std::function<void(Rows&, TableView&)> change;
    const char* refusal;
  } cases[] = {
      {"a deletion the data source did not make",
       [](Rows&, TableView& t) { t.deleteRowsAtIndexPaths({IndexPath{0, 1}}, TableViewRowAnimation::Fade); },
       "table update: section 0 has 4 rows after the update, expected 3 (4 before, 0 inserted, 1 deleted); the table "
       "was reloaded instead"},
      {"an insertion beyond the rows",
       [](Rows& r, TableView& t) {
         // The model gains a fifth row, but row 9 lies past the five rows there now.
         r.sections[0].push_back("x");
         t.insertRowsAtIndexPaths({IndexPath{0, 9}}, TableViewRowAnimation::Fade);
       },
       "table update: inserting row 0.9, beyond the new rows; the table was reloaded instead"},
      {"a row removed without telling",
       [](Rows& r, TableView& t) {
         // The model drops a row inside a batch that only reloads: 3 rows found, 4 expected.
         r.sections[0].pop_back();
         t.beginUpdates();
         t.reloadRowsAtIndexPaths({IndexPath{0, 0}}, TableViewRowAnimation::Fade);
         t.endUpdates();
       },
       "table update: section 0 has 3 rows after the update, expected 4 (4 before, 0 inserted, 0 deleted); the table "
       "was reloaded instead"},
      {"a section count that does not add up",
       [](Rows&, TableView& t) { t.deleteSections({0}, TableViewRowAnimation::Fade); },
       "table update: 1 sections after the update, expected 0 (1 before, 0 inserted, 1 deleted); the table was "
       "reloaded instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearInterfaceRefusals();
    auto rows = Rows::numbered(4);
    auto table = tableOf(rows);
    // Runs the case on a fresh four-row table.
    c.change(*rows, *table);
    EXPECT_EQ(interfaceRefusals(), (std::vector<std::string>{c.refusal}));
    // The table shows what the data source holds.
    EXPECT_EQ(table->numberOfRowsInSection(0), static_cast<int>(rows->sections[0].size()));
    // All remaining rows fit on screen, so after the reload every row shows.
    EXPECT_EQ(table->indexPathsForVisibleRows().size(), rows->sections[0].size());
  }
  // Refusals also reach the log, prefixed with "Refused: ".
  EXPECT_TRUE(logs.contains("Refused: table update: 1 sections after the update"));
}

// The table asks willSelect first; the delegate may redirect or refuse, and a redirect deselects
// the old row before selecting the new one.
TEST_F(TableViewTest, SelectionGoesThroughTheDelegate) {
  auto rows = Rows::numbered(5);
  auto table = tableOf(rows);
  rows->asked.clear();
  EXPECT_TRUE(table->tapRow(IndexPath{0, 1}));
  EXPECT_TRUE(table->cellForRowAtIndexPath(IndexPath{0, 1})->isSelected());
  rows->redirectSelection = IndexPath{0, 3};
  EXPECT_TRUE(table->tapRow(IndexPath{0, 2}));
  EXPECT_EQ(table->indexPathForSelectedRow(), (IndexPath{0, 3}));
  rows->refuseSelection = true;
  // A refused tap still counts as handled and leaves row 0.3 selected, with only willSelect
  // logged.
  EXPECT_TRUE(table->tapRow(IndexPath{0, 4}));
  EXPECT_EQ(rows->asked, (std::vector<std::string>{"willSelect 0.1", "select 0.1", "willSelect 0.2", "deselect 0.1",
                                                   "select 0.3", "willSelect 0.4"}));
  EXPECT_FALSE(table->cellForRowAtIndexPath(IndexPath{0, 1})->isSelected());

  // A tap is not taken on a cell that ignores touches, on a row past the end, or once the table
  // disallows selection.
  table->cellForRowAtIndexPath(IndexPath{0, 0})->setUserInteractionEnabled(false);
  EXPECT_FALSE(table->tapRow(IndexPath{0, 0}));
  EXPECT_FALSE(table->tapRow(IndexPath{0, 40}));
  table->setAllowsSelection(false);
  EXPECT_FALSE(table->tapRow(IndexPath{0, 2}));
}

TEST_F(TableViewTest, DeletingARowReachesTheDataSource) {
  auto rows = Rows::numbered(3);
  auto table = tableOf(rows);
  // deleteRow goes through commitEditingStyle, which edits the model and deletes the row from the
  // table; row 5 does not exist and is refused.
  EXPECT_TRUE(table->deleteRow(IndexPath{0, 1}));
  EXPECT_EQ(rows->sections[0], (std::vector<std::string>{"Row 0.0", "Row 0.2"}));
  EXPECT_EQ(table->numberOfRowsInSection(0), 2);
  EXPECT_EQ(table->cellForRowAtIndexPath(IndexPath{0, 1})->textLabel()->text(), "Row 0.2");
  EXPECT_FALSE(table->deleteRow(IndexPath{0, 5}));
  EXPECT_TRUE(interfaceRefusals().empty());
}

TEST_F(TableViewTest, HeadersStayAtTheTopAndEverythingPrints) {
  struct Indexed : Rows {
    std::vector<std::string> sectionIndexTitlesForTableView(TableView&) override { return {"A", "B"}; }
  };
  auto rows = std::make_shared<Indexed>();
  rows->sections = {{"Apple", "Apricot"}, {"Banana"}};
  auto table = tableOf(rows);
  table->cellForRowAtIndexPath(IndexPath{0, 0})->setAccessoryType(TableViewCellAccessoryType::Checkmark);
  auto extra = std::make_shared<Label>(Rect{200, 0, 100, 20});
  extra->setText("12 KB");
  table->cellForRowAtIndexPath(IndexPath{0, 1})->contentView()->addSubview(extra);
  // The printed form lists the section index, each section title, each row with its text and
  // accessory, and labels added to a cell's content view.
  EXPECT_EQ(table->printedText(),
            "table (3 rows in 2 sections) index: A B\n"
            "  section \"Section 0\"\n"
            "  row 0.0: \"Apple\" [check]\n"
            "  row 0.1: \"Apricot\"\n"
            "    label \"12 KB\"\n"
            "  section \"Section 1\"\n"
            "  row 1.0: \"Banana\"");
  // Section 1's header starts after section 0's 22-point header and its two 44-point rows: 22 +
  // 88.
  EXPECT_EQ(table->rectForHeaderInSection(1), (Rect{0, 22 + 88, 320, 22}));
}

// A footer's title is a remark under its section: small grey type wrapped
// over as many lines as it takes, never cut, printed with its section even
// when the section has no rows; it goes, with its room, when the section
// no longer has one.
TEST_F(TableViewTest, AFooterTitleIsASmallGreyRemarkWrappedWholeAndGoesWithItsRoom) {
  // Gives a footer title only to sections with no rows, so inserting a row removes it.
  struct Remarked : Rows {
    std::optional<std::string> titleForFooterInSection(TableView&, int s) override {
      if (!sections[s].empty()) return std::nullopt;
      return std::string("Devices you exchange files with appear here, once you have sent them something.");
    }
  };
  auto rows = std::make_shared<Remarked>();
  rows->sections = {{}, {"Banana"}};
  auto table = tableOf(rows);
  const std::string remark = *rows->titleForFooterInSection(*table, 0);

  std::shared_ptr<Label> label;
  // Finds the footer's label through the view tagged 1 in any subview, matched by its text.
  for (const auto& view : table->subviews())
    if (auto shown = std::dynamic_pointer_cast<Label>(view->viewWithTag(1)); shown && shown->text() == remark)
      label = shown;
  ASSERT_TRUE(label) << table->printedText();
  EXPECT_FALSE(label->font().isBold());
  EXPECT_LT(label->font().pointSize(), 17);
  const int lines = textLineCount(remark, label->font(), Size{label->frame().width(), 0}, label->lineBreakMode());
  EXPECT_GT(lines, 1) << "too long for one line of a phone";
  EXPECT_EQ(label->numberOfLines(), 0);
  // The label is tall enough for every wrapped line, so no line is cut.
  EXPECT_LE(lines * label->font().lineHeight(), label->frame().height()) << "every line has room";
  // The footer's room is exactly its container's height.
  EXPECT_EQ(table->rectForFooterInSection(0).height(), label->superview()->frame().height());
  EXPECT_EQ(table->printedText(),
            "table (1 row in 2 sections)\n"
            "  section \"Section 0\"\n"
            "  footer \"" + remark + "\"\n"
            "  section \"Section 1\"\n"
            "  row 1.0: \"Banana\"");

  rows->sections[0].push_back("Apple");
  table->insertRowsAtIndexPaths({IndexPath{0, 0}}, TableViewRowAnimation::None);
  table->layoutIfNeeded();
  // With a row in section 0 the footer title is gone and takes no room: section 1's header starts
  // right after one 44-point row and a 22-point header.
  EXPECT_EQ(table->rectForFooterInSection(0).height(), 0);
  EXPECT_EQ(table->rectForHeaderInSection(1).minY(), 22 + 44) << "no gap where the remark was";
  EXPECT_EQ(table->printedText().find("footer"), std::string::npos) << table->printedText();
}

TEST_F(TableViewTest, TheSectionIndexIsDrawnOverTheRows) {
  struct Indexed : Rows {
    std::vector<std::string> sectionIndexTitlesForTableView(TableView&) override { return {"A", "B", "C"}; }
  };
  auto rows = std::make_shared<Indexed>();
  rows->sections.assign(3, std::vector<std::string>(12, "Name"));
  auto table = tableOf(rows);
  // Scrolls to the middle of 36 rows so that rows lie under the index when it is drawn.
  table->setContentOffset(Point{0, 300});
  const auto bitmap = renderView(*table);
  ASSERT_TRUE(bitmap);
  // At the right edge of what shows, in the middle, where rows lie under it.
  const auto tinted = [](Rgba c) { return c.b > 200 && c.r < 80; };
  // The index is drawn in the last 16 points on the right, over the rows there, and nowhere in the
  // left 300 points.
  EXPECT_GT(fvtest::countPixels(*bitmap, Rect{304, 180, 16, 80}, 2, tinted), 20);
  EXPECT_EQ(fvtest::countPixels(*bitmap, Rect{0, 0, 300, 440}, 2, tinted), 0);
}

}  // namespace
}  // namespace platform
