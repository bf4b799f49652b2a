/*
 * Tests PZGraphObjectTableSelection against an on-screen table of three users, one per section,
 * tapped through the test driver. The selection is made by create(), so the data source asks it
 * about each cell, and it is the table's delegate, so taps reach it. The counting delegate shows
 * when notices arrive as the driver advances the platform clock.
 */
#include "social/views/PZGraphObjectTableSelection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "social/graph/PZGraphObject.h"
#include "social/views/ViewsTestSupport.h"

namespace {

using fv::PZGraphObjectTableSelection;
using platform::IndexPath;

class CountingSelectionChanges : public fv::PZGraphObjectSelectionChangedDelegate {
 public:
  // Counts notices only; the tests compare counts after advancing the clock.
  void graphObjectTableSelectionDidChange(PZGraphObjectTableSelection&) override { ++changes; }
  int changes = 0;
};

// Ada, Bob and Cy in sections A, B and C of a table on screen, tapped
// through the driver.
class PZGraphObjectTableSelectionTest : public fvtest::GraphObjectTableTest {
 protected:
  std::shared_ptr<fv::PZGraphObjectTableDataSource> source = std::make_shared<fv::PZGraphObjectTableDataSource>();
  std::shared_ptr<fvtest::NameTitles> titles = std::make_shared<fvtest::NameTitles>();
  // Made during member setup, before SetUp, and registered with the source as its selection
  // delegate right away.
  std::shared_ptr<PZGraphObjectTableSelection> selection = PZGraphObjectTableSelection::create(source);
  std::shared_ptr<CountingSelectionChanges> heard = std::make_shared<CountingSelectionChanges>();

  void SetUp() override {
    GraphObjectTableTest::SetUp();
    source->setControllerDelegate(titles);
    source->setGroupByField("name");
    source->appendGraphObjects(fvtest::graphUsers({"Ada", "Bob", "Cy"}));
    source->update();
    source->bindTableView(*table);
    // Makes taps on the table reach the selection's didSelectRowAtIndexPath.
    table->setDelegate(selection);
    selection->setDelegate(heard);
    table->reloadData();
    driver->settle();
  }
  // Fails the test if the driver could not tap the row.
  void tap(IndexPath path) { ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*table, path))); }
  std::vector<std::string> selectedIds() const {
    std::vector<std::string> ids;
    for (const auto& item : selection->selection()) ids.push_back(item->objectForKey("id").asString());
    return ids;
  }
  bool checked(IndexPath path) {
    auto cell = table->cellForRowAtIndexPath(path);
    return cell && cell->accessoryType() == platform::TableViewCellAccessoryType::Checkmark;
  }
};

TEST_F(PZGraphObjectTableSelectionTest, SingleSelectionReplacesAndASecondTapDeselects) {
  selection->setAllowsMultipleSelection(false);
  tap({0, 0});
  // Tapping Bob after Ada deselects Ada first, so only id "2" remains and only Bob's row is
  // checked.
  tap({1, 0});
  EXPECT_EQ(selectedIds(), std::vector<std::string>{"2"});
  EXPECT_FALSE(checked({0, 0}));
  EXPECT_TRUE(checked({1, 0}));
  // A second tap on a selected row deselects it.
  tap({1, 0});
  EXPECT_TRUE(selectedIds().empty());
  EXPECT_FALSE(checked({1, 0}));
}

TEST_F(PZGraphObjectTableSelectionTest, MultipleSelectionKeepsTheOrderPickedAndEqualIdsCountOnce) {
  tap({2, 0});
  tap({0, 0});
  EXPECT_EQ(selectedIds(), (std::vector<std::string>{"3", "1"}));
  EXPECT_TRUE(checked({2, 0}));

  // Another object for Ada (as a reload would bring) is the same item.
  selection->selectItems({fvtest::graphUser("1", "Ada")}, table.get());
  EXPECT_EQ(selectedIds(), (std::vector<std::string>{"3", "1"}));
  EXPECT_TRUE(selection->selectionIncludesItem(fvtest::graphUser("1", "Ada")));
  // Deselecting with a new object that carries Cy's id removes "3" and clears Cy's checkmark.
  selection->deselectItems({fvtest::graphUser("3", "Cy")}, table.get());
  EXPECT_EQ(selectedIds(), std::vector<std::string>{"1"});
  EXPECT_FALSE(checked({2, 0}));
}

TEST_F(PZGraphObjectTableSelectionTest, EachTapIsHeardOnceATenthOfASecondLaterAndBulkChangesNever) {
  tap({0, 0});
  // 0.09 s is just short of the 0.1 s delay. Another 0.02 s passes it and the notice arrives once;
  // a further second brings no repeat.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.09), platform::Duration(0.01))));
  EXPECT_EQ(heard->changes, 0);
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.02), platform::Duration(0.01))));
  EXPECT_EQ(heard->changes, 1);
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(1))));
  EXPECT_EQ(heard->changes, 1);

  // Bulk changes alter the selection but are never reported.
  selection->selectItems({fvtest::graphUser("2", "Bob")}, table.get());
  selection->deselectItems({fvtest::graphUser("1", "Ada")}, table.get());
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(1))));
  EXPECT_EQ(heard->changes, 1);

  // Clearing a selection that holds Bob reports once; the second clear finds nothing and returns
  // early.
  selection->clearSelectionInTableView(table.get());
  selection->clearSelectionInTableView(table.get());  // nothing left: no notice
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(1))));
  EXPECT_EQ(heard->changes, 2);
  EXPECT_FALSE(checked({1, 0}));
}

TEST_F(PZGraphObjectTableSelectionTest, DescriptionListsTheSelectedIds) {
  tap({1, 0});
  // An empty graph object has no id, so it prints as "<PZGraphObject>". The mode changes after the
  // picks, and description reads it as it stands now.
  selection->selectItems({fv::PZGraphObject::graphObject()}, nullptr);
  selection->setAllowsMultipleSelection(false);
  EXPECT_EQ(selection->description(),
            platform::format("<PZGraphObjectTableSelection: %p, allowsMultipleSelection: NO, delegate: %p, "
                             "selection: [2, <PZGraphObject>]>",
                             static_cast<const void*>(selection.get()), static_cast<const void*>(heard.get())));
}

TEST_F(PZGraphObjectTableSelectionTest, TheSourceAsksTheSelectionUntilItGoes) {
  tap({0, 0});
  EXPECT_EQ(source->selectionDelegate(), selection);
  // Dropping the table's and the test's references lets the selection go; its destructor clears
  // the source's selection delegate, which the last check reads.
  table->setDelegate({});
  selection.reset();
  EXPECT_EQ(source->selectionDelegate(), nullptr);
}

}  // namespace
