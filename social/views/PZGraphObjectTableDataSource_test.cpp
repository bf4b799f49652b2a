/*
 * Checks how PZGraphObjectTableDataSource turns appended graph users into sections, rows, headers
 * and an index, finds items by path and by id, builds request field lists, adds a load-more row,
 * fills cells and fetches pictures. The first fixture calls the source's table-view methods
 * directly, using a table that is never bound or shown and a NameTitles controller delegate that
 * can hide items. The picture fixture binds the source to a table from GraphObjectTableTest, whose
 * fake graph service serves or holds CDN replies and whose driver settles the screen. In both
 * fixtures, data is appended and update() is called before any section is read.
 */
#include "social/views/PZGraphObjectTableDataSource.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "platform/device/Locale.h"
#include "platform/media/Image.h"
#include "platform/ui/drawing/IndexedCollation.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "social/cache/PZDataDiskCache.h"
#include "social/graph/PZGraphObject.h"
#include "social/views/PZGraphObjectTableCell.h"
#include "social/views/ViewsTestSupport.h"

namespace {

using fv::PZGraphObjectTableDataSource;
using platform::IndexPath;

// A data source over a table that is never shown: sections and rows only.
class PZGraphObjectTableDataSourceTest : public ::testing::Test {
 protected:
  std::shared_ptr<PZGraphObjectTableDataSource> source = std::make_shared<PZGraphObjectTableDataSource>();
  std::shared_ptr<fvtest::NameTitles> titles = std::make_shared<fvtest::NameTitles>();
  // Only passed as an argument to the source's table-view methods; nothing binds it, so the table
  // never asks for cells on its own.
  platform::TableView table{platform::Rect{0, 0, 320, 480}};

  void SetUp() override {
    source->setControllerDelegate(titles);
    // Each test groups by "name" unless it says otherwise; the checks below take graphUsers ids to
    // be positions from "1", so Bob is "2" and the third name is "3".
    source->setGroupByField("name");
  }
  void load(const std::vector<std::string>& names) {
    source->appendGraphObjects(fvtest::graphUsers(names));
    // Append, then update(): the checks read sections only after update() has rebuilt them.
    source->update();
  }
  std::vector<std::string> namesIn(int section) {
    std::vector<std::string> names;
    // Reads rows from 0 upward and stops at the first null item, so it counts on itemAtIndexPath
    // returning null past a section's last row, which ItemsAreFoundByPositionAndByID checks.
    for (int row = 0; auto item = source->itemAtIndexPath({section, row}); ++row) {
      names.push_back(item->objectForKey("name").asString());
    }
    return names;
  }
};

TEST_F(PZGraphObjectTableDataSourceTest, HeadersAndIndexShowFromTheSixthKeptItem) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> hidden;
    bool headers;
    std::vector<std::string> index;
  };
  // The threshold counts the items left after the controller delegate's filter. Five names give no
  // headers; a sixth turns on headers and an index with one letter per section.
  const Case cases[] = {
      {{"Ada", "Bob", "Cy", "Dan", "Eve"}, {}, false, {}},
      {{"Ada", "Bob", "Cy", "Dan", "Eve", "Fay"}, {}, true, {"A", "B", "C", "D", "E", "F"}},
      // Six items, one filtered out: five kept.
      {{"Ada", "Bob", "Cy", "Dan", "Eve", "Fay"}, {"6"}, false, {}},
      // Six kept under one key: headers, but an index of one key is none.
      {{"Al", "Amy", "Ann", "Ava", "Abe", "Ada"}, {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    // The fixture's source is reused across cases, so each case clears the earlier names and sets
    // the hidden ids before the update() that load ends with.
    source->clearGraphObjects();
    titles->hidden = {c.hidden.begin(), c.hidden.end()};
    load(c.names);
    EXPECT_EQ(source->showSections(), c.headers);
    EXPECT_EQ(source->titleForHeaderInSection(table, 0).has_value(), c.headers);
    EXPECT_EQ(source->sectionIndexTitlesForTableView(table), c.index);
  }
}

TEST_F(PZGraphObjectTableDataSourceTest, WithoutAGroupFieldEverythingIsOneUntitledSection) {
  source->setGroupByField(std::nullopt);
  load({"Ada", "Bob", "Cy", "Dan", "Eve", "Fay", "Gus"});
  // With no group field every item shares the one empty key, so seven items, more than the six
  // that turn headers on elsewhere, still give one section and no index.
  EXPECT_EQ(source->indexKeys(), std::vector<std::string>{""});
  EXPECT_EQ(source->numberOfSectionsInTableView(table), 1);
  EXPECT_EQ(source->numberOfRowsInSection(table, 0), 7);
  EXPECT_TRUE(source->sectionIndexTitlesForTableView(table).empty());
}

TEST_F(PZGraphObjectTableDataSourceTest, LowerCaseNamesJoinTheUpperCaseSectionSortedWithinIt) {
  source->setSortingBySingleField("name", true);
  // Worked order, ascending and case-blind: "ada" sorts before "Al" because d precedes l, where
  // plain byte order would put "Al" first; "bea" joins "Ben" and "Bo" under "B".
  load({"bea", "Ben", "ada", "Al", "Bo"});
  EXPECT_EQ(source->indexKeys(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(namesIn(0), (std::vector<std::string>{"ada", "Al"}));
  EXPECT_EQ(namesIn(1), (std::vector<std::string>{"bea", "Ben", "Bo"}));

  source->setSortingBySingleField("name", false);
  // The new sort order is read back after update(); descending reverses B to Bo, Ben, bea.
  source->update();
  EXPECT_EQ(namesIn(1), (std::vector<std::string>{"Bo", "Ben", "bea"}));
}

TEST_F(PZGraphObjectTableDataSourceTest, CollationGivesTheLanguagesSectionsAndIndex) {
  platform::setPreferredLanguages(std::vector<std::string>{"en"});
  source->setUseCollation(true);
  // Languages are reset right after setUseCollation(true), so the English collation the checks
  // expect must be chosen during that call: 26 letter sections, then one more, which takes "42
  // Club".
  platform::setPreferredLanguages(std::nullopt);
  load({"Zoe", "ada", "Bob", "42 Club", "Cy", "Dan"});
  const auto sections = source->collation()->sectionTitles();
  ASSERT_EQ(sections.size(), 27u);
  EXPECT_EQ(source->numberOfSectionsInTableView(table), 27);
  EXPECT_EQ(namesIn(0), std::vector<std::string>{"ada"});
  EXPECT_EQ(namesIn(25), std::vector<std::string>{"Zoe"});
  EXPECT_EQ(namesIn(26), std::vector<std::string>{"42 Club"});
  EXPECT_FALSE(source->titleForHeaderInSection(table, 4).has_value()) << "E has no items";
  EXPECT_EQ(source->titleForHeaderInSection(table, 25), "Z");
  // The index lists every collation title, including empty sections such as E, and a title maps
  // back to its own section.
  EXPECT_EQ(source->sectionIndexTitlesForTableView(table), sections);
  EXPECT_EQ(source->sectionForSectionIndexTitle(table, "Z", 25), 25);
}

TEST_F(PZGraphObjectTableDataSourceTest, ItemsAreFoundByPositionAndByID) {
  load({"Ada", "Bob", "Bea"});
  // No sorting is set here, so section B keeps append order Bob, Bea, and row 1 is Bea.
  EXPECT_EQ(source->itemAtIndexPath({1, 1})->objectForKey("name").asString(), "Bea");
  // Each path misses by section or by row: there is no third section, no second row under A, and
  // some parts are negative.
  for (const IndexPath outside : {IndexPath{2, 0}, IndexPath{0, 1}, IndexPath{-1, 0}, IndexPath{0, -1}}) {
    EXPECT_EQ(source->itemAtIndexPath(outside), nullptr) << outside.description();
  }
  // Another object with the same id and name is the same item.
  EXPECT_EQ(source->indexPathForItem(fvtest::graphUser("3", "Bea")), (IndexPath{1, 1}));
  EXPECT_EQ(source->indexPathForItem(fvtest::graphUser("9", "Bea")), std::nullopt);
  // The lookup finds the section from the given object's name, so id "3" under "Cy" fails because
  // there is no C section.
  EXPECT_EQ(source->indexPathForItem(fvtest::graphUser("3", "Cy")), std::nullopt) << "no such section";
}

TEST_F(PZGraphObjectTableDataSourceTest, TheFieldListIsEachNameOnceInCaseBlindOrder) {
  source->setGroupByField("first_name");
  // The group field, the given fields and the defaults merge in case-blind order; exact duplicates
  // collapse, while "Name" and "name" differ by case and both stay.
  EXPECT_EQ(source->fieldsForRequestIncluding({"picture", "Name"}, {"id", "name", "first_name"}),
            "first_name,id,Name,name,picture");
  source->setGroupByField(std::nullopt);
  EXPECT_EQ(source->fieldsForRequestIncluding({}), "");
}

// Asks for more and counts it.
class CountingDataNeeded : public fv::PZGraphObjectDataSourceDataNeededDelegate {
 public:
  void graphObjectTableDataSourceNeedsData(PZGraphObjectTableDataSource&, const IndexPath& path) override {
    // Records every path the source asks about, in order, so the test can check that it asked only
    // once.
    asked.push_back(path);
  }
  std::vector<IndexPath> asked;
};

TEST_F(PZGraphObjectTableDataSourceTest, TheLoadMoreRowEndsTheLastSectionUntilNoMoreIsExpected) {
  auto needs = std::make_shared<CountingDataNeeded>();
  load({"Ada", "Bob"});
  EXPECT_EQ(source->numberOfRowsInSection(table, 1), 1) << "no data-needed delegate, no row";

  source->setDataNeededDelegate(needs);
  EXPECT_EQ(source->numberOfRowsInSection(table, 0), 1);
  // With the delegate set, the last section gets one extra row at its end; section A keeps its
  // single row.
  EXPECT_EQ(source->numberOfRowsInSection(table, 1), 2);
  // Row 1 of section B is the load-more row. Building its cell shows a spinning indicator with no
  // title and asks the delegate once, with that row's path.
  auto cell = std::dynamic_pointer_cast<fv::PZGraphObjectTableCell>(source->cellForRowAtIndexPath(table, {1, 1}));
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->reuseIdentifier(), "pzTableCell");
  EXPECT_TRUE(cell->activityIndicator()->isAnimating());
  EXPECT_EQ(cell->title(), "");
  EXPECT_EQ(needs->asked, std::vector<IndexPath>{(IndexPath{1, 1})});

  // A null page means no more data: expecting turns false and the extra row goes away until
  // prepareForNewRequest() expects more again.
  source->appendGraphObjects(std::nullopt);
  EXPECT_FALSE(source->expectingMoreGraphObjects());
  EXPECT_EQ(source->numberOfRowsInSection(table, 1), 1);
  source->prepareForNewRequest();
  EXPECT_TRUE(source->expectingMoreGraphObjects());
}

TEST_F(PZGraphObjectTableDataSourceTest, ACellShowsTitleSuffixAndSelectionAsAsked) {
  // Answers "selected" for Bob alone.
  struct BobSelected : fv::PZGraphObjectSelectionQueryDelegate {
    bool selectionIncludesItem(PZGraphObjectTableDataSource&, const fv::PZGraphObjectRef& item) override {
      // Matches by the "id" field, and Bob has id "2" here.
      return item->objectForKey("id").asString() == "2";
    }
  };
  auto selected = std::make_shared<BobSelected>();
  source->setSelectionDelegate(selected);
  load({"Ada Lovelace", "Bob"});
  const auto cellAt = [&](IndexPath path) {
    return std::dynamic_pointer_cast<fv::PZGraphObjectTableCell>(source->cellForRowAtIndexPath(table, path));
  };
  auto ada = cellAt({0, 0});
  EXPECT_EQ(ada->title(), "Ada Lovelace");
  EXPECT_EQ(ada->titleSuffix(), "") << "suffixes are off";
  EXPECT_EQ(ada->accessoryType(), platform::TableViewCellAccessoryType::None);

  // Cells are asked for again after suffixes are turned on, so the checks read the new setting.
  source->setItemTitleSuffixEnabled(true);
  ada = cellAt({0, 0});
  EXPECT_EQ(ada->titleSuffix(), "Lovelace");
  auto bob = cellAt({1, 0});
  // Bob's cell is checked and selected because BobSelected answers true for id "2"; Ada, answered
  // false, gets no accessory.
  EXPECT_EQ(bob->accessoryType(), platform::TableViewCellAccessoryType::Checkmark);
  EXPECT_TRUE(bob->isSelected());
  EXPECT_EQ(titles->pictureQuestions, 0) << "pictures are off";
}

// Pictures come from the CDN of the graph service, on a table on screen.
class PZGraphObjectTablePictureTest : public fvtest::GraphObjectTableTest {
 protected:
  std::shared_ptr<PZGraphObjectTableDataSource> source = std::make_shared<PZGraphObjectTableDataSource>();
  std::shared_ptr<fvtest::NameTitles> titles = std::make_shared<fvtest::NameTitles>();
  std::shared_ptr<const platform::Image> fallback =
      std::make_shared<const platform::Image>(fvtest::greyPicture(4, 4));

  void SetUp() override {
    GraphObjectTableTest::SetUp();
    source->setControllerDelegate(titles);
    source->setItemPicturesEnabled(true);
    source->setDefaultPicture(fallback);
    // Binding makes the on-screen table build its cells from this source when show() calls
    // reloadData().
    source->bindTableView(*table);
  }
  void show(const std::string& pictureUrl) {
    auto ada = fvtest::graphUser("1", "Ada");
    ada->setObject(pictureUrl, "picture");
    // Each call appends one Ada with the given picture URL; tests clear the source before showing
    // her again.
    source->appendGraphObjects(platform::Array{ada->jsonValue()});
    source->update();
    table->reloadData();
    driver->settle();
  }
  std::shared_ptr<fv::PZGraphObjectTableCell> adaCell() {
    return std::dynamic_pointer_cast<fv::PZGraphObjectTableCell>(table->cellForRowAtIndexPath({0, 0}));
  }
};

TEST_F(PZGraphObjectTablePictureTest, ThePictureReplacesTheDefaultWhenItArrives) {
  // Holding the CDN reply keeps the download pending, so the cell first shows the 4 by 4 default.
  auto& cdn = graph.routeFaults("GET", "pictures/ada.png").holdReplies();
  show(graph.putCdnFile("pictures/ada.png", fvtest::greyPng(8, 8), "image/png"));
  ASSERT_NE(adaCell(), nullptr);
  EXPECT_EQ(adaCell()->picture(), fallback);
  EXPECT_EQ(source->pendingPictureCount(), 1u);

  // Releasing the reply lets the 8 by 8 picture arrive; the main loop runs until no fetch is
  // pending.
  cdn.release();
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return source->pendingPictureCount() == 0; }));
  ASSERT_NE(adaCell()->picture(), nullptr);
  EXPECT_EQ(adaCell()->picture()->size().width, 8);
}

TEST_F(PZGraphObjectTablePictureTest, ACachedPictureShowsOnTheFirstPass) {
  const std::string url = graph.putCdnFile("pictures/ada.png", fvtest::greyPng(8, 8), "image/png");
  show(url);
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return source->pendingPictureCount() == 0; }));
  // Waits for the disk cache to finish writing, so the second showing can read the picture from
  // it.
  fv::PZDataDiskCache::sharedCache()->waitUntilIdle();

  source->clearGraphObjects();
  show(url);
  // The cached picture is set while the cell is built: nothing is pending and the picture is
  // already 8 wide.
  EXPECT_EQ(source->pendingPictureCount(), 0u);
  ASSERT_NE(adaCell()->picture(), nullptr);
  EXPECT_EQ(adaCell()->picture()->size().width, 8);
}

TEST_F(PZGraphObjectTablePictureTest, AFailedDownloadKeepsTheDefaultAndADroppedSourceStopsItsDownloads) {
  // A single 500 reply fails the download; the cell keeps the default, and the pending count still
  // drops to zero.
  graph.routeFaults("GET", "pictures/gone.png").failNext(1, 500);
  show(graph.hostUrl("cdn", "pictures/gone.png"));
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return source->pendingPictureCount() == 0; }));
  EXPECT_EQ(adaCell()->picture(), fallback);

  graph.routeFaults("GET", "pictures/slow.png").holdReplies();
  source->clearGraphObjects();
  show(graph.hostUrl("cdn", "pictures/slow.png"));
  ASSERT_EQ(source->pendingPictureCount(), 1u);
  platform::LogCapture log;
  // The table stops referring to the source before the test drops its own pointer, so reset() ends
  // the source while its download is still held; the expected log line reports the pending
  // connection.
  table->setDataSource({});
  source.reset();
  EXPECT_TRUE(log.contains("PZConditionalLog: PZGraphObjectTableDataSource pending connection did not retain self"));
}

}  // namespace
