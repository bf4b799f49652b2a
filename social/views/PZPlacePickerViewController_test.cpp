/*
 * Runs the place picker against a scripted graph service on a driven UI. The tests cover row text,
 * search throttling while typing, the request parameters of the picker and of a cache descriptor,
 * prefetch lifetime, loading from the cache and then the network, usage logging, refusal of
 * non-finite positions and descriptor type checks. Each test gets a fresh fixture: two places in
 * the service, an open session made active, and a picker given a position and a recording
 * delegate.
 */
#include "social/views/PZPlacePickerViewController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "platform/core/Url.h"
#include "platform/device/Locale.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "social/base/PZError.h"
#include "social/base/PZSettings.h"
#include "social/session/PZSession.h"
#include "social/views/PZGraphObjectTableCell.h"
#include "social/views/PZPlacePickerCacheDescriptor.h"
#include "social/views/ViewsTestSupport.h"

namespace {

using fv::PZPlacePickerViewController;
using platform::IndexPath;

// The position every picker searches around; both fixture places lie close to it.
constexpr fv::PZLocationCoordinate kWestminster{51.5007, -0.1246};

// Writes down what the picker tells it.
class RecordingPlacePickerDelegate : public fv::PZPlacePickerDelegate {
 public:
  // Counters and the error list the tests read afterwards.
  void placePickerViewControllerDataDidChange(PZPlacePickerViewController&) override { ++dataChanges; }
  void placePickerViewControllerSelectionDidChange(PZPlacePickerViewController&) override { ++selectionChanges; }
  void placePickerViewControllerHandleError(PZPlacePickerViewController&, const platform::Error& error) override {
    errors.push_back(error);
  }
  std::vector<platform::Error> errors;
  int dataChanges = 0;
  int selectionChanges = 0;
};

// A place picker around Westminster presented from the one screen of an
// application the driver runs, on the active session, against the graph
// service's places.
class PZPlacePickerViewControllerTest : public fvtest::GraphServiceClientTest {
 protected:
  // Scale 2 is in force for every test, which the 100-wide picture field and picture checked below
  // depend on.
  fvtest::ScopedScreenScale scale{2.0};
  std::unique_ptr<platform::UiDriver> driver;
  std::shared_ptr<fvtest::SingleScreenApp<platform::ViewController>> app;
  std::shared_ptr<fv::PZSession> session;
  // Built by create(), so initialize() has already run; it starts tracking the active session.
  std::shared_ptr<PZPlacePickerViewController> picker = PZPlacePickerViewController::create();
  std::shared_ptr<RecordingPlacePickerDelegate> heard = std::make_shared<RecordingPlacePickerDelegate>();

  void SetUp() override {
    GraphServiceClientTest::SetUp();
    // English grouping makes 1234 read "1,234".
    platform::setPreferredLanguages(std::vector<std::string>{"en"});
    driver = std::make_unique<platform::UiDriver>();
    app = std::make_shared<fvtest::SingleScreenApp<platform::ViewController>>();
    ASSERT_TRUE(driver->launch(app));
    // Most tests expect these two rows, in this order.
    graph.addPlace({"p1", "Corner Pub", 51.5007, -0.1246, "pub", platform::Value(1234)});
    graph.addPlace({"p2", "Bridge Coffee", 51.5010, -0.1230, "coffee shop", platform::Value(8)});
    session = openSession();
    // The picker has no session of its own, so loadData() takes up this active one.
    fv::PZSession::setActiveSession(session);
    picker->setTitle("Pick a Place");
    picker->setLocationCoordinate(kWestminster);
    picker->setDelegate(heard);
  }
  void TearDown() override {
    picker.reset();
    driver.reset();
    // Restores the default language list for the tests that follow.
    platform::setPreferredLanguages(std::nullopt);
    GraphServiceClientTest::TearDown();
  }
  void present() {
    // Presented without animation, then settled so viewDidLoad has built the table and the
    // spinner.
    picker->presentModallyFromViewController(app->screen, false, {});
    driver->settle();
  }
  void waitForLoader() {
    // The loader's connection is null once no request is in flight.
    ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return !picker->loader()->connection(); }));
    driver->settle();
  }
  // The query of each search the service was sent, in order.
  std::vector<std::vector<platform::QueryItem>> searches() {
    std::vector<std::vector<platform::QueryItem>> out;
    // Requests to other paths are skipped, and an unparsable query yields an empty list.
    for (const auto& r : graph.requests().entries()) {
      if (r.path == "/search") out.push_back(platform::parseQuery(r.query).value_or(std::vector<platform::QueryItem>{}));
    }
    return out;
  }
  static std::optional<std::string> param(const std::vector<platform::QueryItem>& query, const std::string& name) {
    for (const auto& item : query) {
      // The first match wins. nullopt means the parameter was not sent, as opposed to an empty
      // value.
      if (item.name == name) return item.value;
    }
    return std::nullopt;
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto table = picker->tableView();
    // Walks every section and row; any cell that is not a graph-object cell is skipped.
    for (int s = 0; s < table->numberOfSections(); ++s) {
      for (int r = 0; r < table->numberOfRowsInSection(s); ++r) {
        auto cell = std::dynamic_pointer_cast<fv::PZGraphObjectTableCell>(table->cellForRowAtIndexPath({s, r}));
        if (cell) out.push_back(cell->title() + "|" + cell->subtitle());
      }
    }
    return out;
  }
  std::optional<platform::Value> usage(const char* field) {
    const auto events = fvtest::bufferedAppEvents(session);
    // Searches from the newest event back, so when several pickers logged, the last one counts.
    auto found = std::find_if(events.rbegin(), events.rend(),
                              [](const fvtest::BufferedAppEvent& e) { return e.name == "pz_place_picker_usage"; });
    if (found == events.rend()) return std::nullopt;
    return found->parameters.get(field);
  }
};

TEST_F(PZPlacePickerViewControllerTest, ShowsPlacesWithCategoryCountAndPicture) {
  // The perf behaviour must be on for the first-render entry to reach the log.
  fv::PZSettings::setLoggingBehavior({"perf_characteristics"});
  platform::LogCapture log;
  present();
  picker->loadData();
  waitForLoader();
  EXPECT_TRUE(log.contains("Places Picker: first render "));
  // The count 1234 is grouped and 8 is plain, the categories are capitalised, and the rows keep
  // the service's order.
  EXPECT_EQ(rows(), (std::vector<std::string>{"Corner Pub|Pub \u2022 1,234 were here",
                                              "Bridge Coffee|Coffee Shop \u2022 8 were here"}));
  EXPECT_FALSE(picker->spinner()->isAnimating());
  // pagingLoaderDidLoadData and pagingLoaderDidFinishLoading each report a change.
  EXPECT_GE(heard->dataChanges, 2);
  const auto fields = param(searches().at(0), "fields").value_or("");
  for (const char* field : {"id", "name", "location", "category", "picture.width(100).height(100)", "were_here_count"}) {
    EXPECT_NE(fields.find(field), std::string::npos) << field << " in " << fields;
  }
  // Pictures load asynchronously, so this waits until none is pending before checking the cell.
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return picker->dataSource()->pendingPictureCount() == 0; }));
  driver->settle();
  auto cell = std::dynamic_pointer_cast<fv::PZGraphObjectTableCell>(picker->tableView()->cellForRowAtIndexPath({0, 0}));
  ASSERT_NE(cell, nullptr);
  ASSERT_NE(cell->picture(), nullptr);
  EXPECT_EQ(cell->picture()->size().width, 100) << "the place's own picture, not the default";
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("pz-place-picker.png").string())));
}

TEST_F(PZPlacePickerViewControllerTest, SubtitlesJoinTheCapitalisedCategoryAndTheGroupedCount) {
  struct Case {
    const char* language;
    platform::Value category;
    platform::Value count;
    const char* subtitle;
  };
  // Each case gives a language, a category, a count and the expected subtitle. A null Value leaves
  // that field out of the place.
  const Case cases[] = {
      {"en", "coffee shop", 1234, "Coffee Shop \u2022 1,234 were here"},
      {"de-DE", "coffee shop", 1234, "Coffee Shop \u2022 1.234 were here"},
      {"en", platform::Value(), platform::Value(), ""},
      {"en", "\xc3\xa9" "cole de danse", platform::Value(), "\xc3\x89" "cole De Danse"},
      {"en", platform::Value(), 7.0, "7 were here"},
      // Only a number is a count.
      {"en", "bar", "1234", "Bar"},
      {"en", "bar", platform::Dictionary{{"n", 3}}, "Bar"},
      {"en", "bar", std::numeric_limits<double>::quiet_NaN(), "Bar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subtitle);
    platform::setPreferredLanguages(std::vector<std::string>{c.language});
    auto place = fv::PZGraphObject::initWrappingDictionary(platform::Dictionary{{"id", "1"}, {"name", "X"}});
    // Null values are not set at all, so the place lacks that key entirely.
    if (!c.category.isNull()) place->setObject(c.category, "category");
    if (!c.count.isNull()) place->setObject(c.count, "were_here_count");
    EXPECT_EQ(picker->subtitleOfItem(*picker->dataSource(), place), c.subtitle);
  }
}

TEST_F(PZPlacePickerViewControllerTest, TypingSearchesAtOnceThenAtMostOnceATick) {
  present();
  // Three keystrokes half a second apart, all inside the first 2 s interval: the first searches at
  // once, and the next two only mark the text as changed.
  for (const char* typed : {"c", "co", "cor"}) {
    picker->setSearchText(typed);
    picker->loadData();
    ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.5))));
  }
  waitForLoader();
  ASSERT_EQ(searches().size(), 1u) << "one search at once";
  EXPECT_EQ(param(searches()[0], "q"), "c");

  // 0.6 s more brings the clock to 2.1 s, past the first tick, which searches with "cor".
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.6))));
  waitForLoader();
  ASSERT_EQ(searches().size(), 2u) << "one more at the tick, with the latest text";
  EXPECT_EQ(param(searches()[1], "q"), "cor");
  // Only one of the two places matches "cor".
  EXPECT_EQ(rows(), std::vector<std::string>{"Corner Pub|Pub \u2022 1,234 were here"});
  ASSERT_NE(picker->searchTextChangedTimer(), nullptr);

  // The next tick finds no change, so it stops the timer and sends nothing.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(2.0))));
  EXPECT_EQ(picker->searchTextChangedTimer(), nullptr) << "a tick with no change stops the throttle";
  EXPECT_EQ(searches().size(), 2u);
}

TEST_F(PZPlacePickerViewControllerTest, TheRequestCarriesThePositionRadiusAndLimitAndTextOnlyWhenGiven) {
  picker->setRadiusInMeters(250);
  picker->setResultsLimit(5);
  picker->loadData();
  waitForLoader();
  // Radius 0 and limit 0 fall back to 1000 and 100, as the expected values below show.
  auto descriptor = PZPlacePickerViewController::cacheDescriptorWithLocationCoordinate(kWestminster, 0, "pub", 0, {});
  descriptor->prefetchAndCacheForSession(session);
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return descriptor->hasCompletedFetch(); }));

  const auto sent = searches();
  ASSERT_EQ(sent.size(), 2u);
  struct Expected {
    const char* name;
    std::optional<std::string> picker;
    std::optional<std::string> descriptor;
  };
  // For each parameter, the picker's value comes first and the descriptor's second. The picker's
  // empty search text sends no q.
  const Expected expected[] = {
      {"type", "place", "place"},
      {"center", "51.500700,-0.124600", "51.500700,-0.124600"},
      {"distance", "250", "1000"},
      {"limit", "5", "100"},
      {"q", std::nullopt, "pub"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(param(sent[0], e.name), e.picker);
    EXPECT_EQ(param(sent[1], e.name), e.descriptor);
  }
}

TEST_F(PZPlacePickerViewControllerTest, APrefetchTakesTheFirstPageOnly) {
  // The reply carries a next-page link, so a single search shows the prefetch stopped after the
  // first page.
  graph.scriptReply("search", 200,
                    R"({"data": [{"id": "p9", "name": "Cached Inn"}],)"
                    R"( "paging": {"next": ")" + graph.graphUrl("search?type=place&offset=1") + R"("}})");
  std::weak_ptr<fv::PZPlacePickerCacheDescriptor> watched;
  {
    auto descriptor = PZPlacePickerViewController::cacheDescriptorWithLocationCoordinate(kWestminster, 1000, "", 100, {});
    watched = descriptor;
    descriptor->prefetchAndCacheForSession(session);
  }
  ASSERT_FALSE(watched.expired()) << "kept alive while it fetches";
  // Once the first page is handled, the descriptor lets itself go.
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return watched.expired(); })) << "let go after the first page";
  EXPECT_EQ(searches().size(), 1u);
}

TEST_F(PZPlacePickerViewControllerTest, ACachedResultShowsAndANetworkSearchReplacesItAtOnce) {
  auto descriptor = PZPlacePickerViewController::cacheDescriptorWithLocationCoordinate(kWestminster, 1000, "", 100, {});
  descriptor->prefetchAndCacheForSession(session);
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return descriptor->hasCompletedFetch(); }));
  // Waits for the cache write to finish, so the picker's first load finds the entry.
  fv::PZDataDiskCache::sharedCache()->waitUntilIdle();
  // Added after the prefetch, so only the network reply holds three places.
  graph.addPlace({"p3", "Abbey Bakery", 51.4994, -0.1273, "bakery"});

  std::vector<bool> fromCache;  // at each data change
  struct Watcher : RecordingPlacePickerDelegate {
    std::vector<bool>* seen;
    void placePickerViewControllerDataDidChange(PZPlacePickerViewController& p) override {
      seen->push_back(p.loader()->isResultFromCache());
    }
  };
  auto watcher = std::make_shared<Watcher>();
  watcher->seen = &fromCache;
  picker->setDelegate(watcher);
  present();
  picker->loadData();
  // Two searches in all: the prefetch and the picker's network search. The cached answer sends
  // none.
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return searches().size() == 2 && !picker->loader()->connection(); }));
  driver->settle();
  ASSERT_FALSE(fromCache.empty());
  EXPECT_TRUE(fromCache.front()) << "the cached places showed first";
  EXPECT_FALSE(fromCache.back());
  EXPECT_EQ(rows().size(), 3u) << "the network's places";
}

TEST_F(PZPlacePickerViewControllerTest, DoneLogsWhetherAPlaceWasPicked) {
  for (const bool pick : {true, false}) {
    SCOPED_TRACE(pick);
    // A fresh picker each round, so the selection and the logged event belong to that round.
    picker = PZPlacePickerViewController::create();
    picker->setLocationCoordinate(kWestminster);
    picker->setDelegate(heard);
    present();
    picker->loadData();
    waitForLoader();
    if (pick) {
      // Tapping the second row and then the first leaves only the first selected, because multiple
      // selection is off.
      ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*picker->tableView(), IndexPath{0, 1})));
      ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*picker->tableView(), IndexPath{0, 0})));
      ASSERT_NE(picker->selection(), nullptr);
      EXPECT_EQ(picker->selection()->objectForKey("id"), platform::Value("p1")) << "one place at a time";
    }
    ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.2))));
    ASSERT_TRUE(fvtest::succeeded(driver->tap("Done")));
    driver->settle();
    // The outcome is Completed in both rounds; only the picked count differs.
    EXPECT_EQ(usage("pz_dialog_outcome"), platform::Value("Completed"));
    EXPECT_EQ(usage("num_places_picked"), platform::Value(pick ? 1 : 0));
  }
}

TEST_F(PZPlacePickerViewControllerTest, APositionThatIsNoNumberSearchesNothingAndSaysWhy) {
  fv::PZSettings::setLoggingBehavior({"developer_errors"});
  platform::LogCapture log;
  present();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN position makes the request builder return null, so nothing is sent, the spinner stays
  // off and the reason is logged.
  picker->setLocationCoordinate({nan, nan});
  picker->loadData();
  driver->settle();
  EXPECT_TRUE(searches().empty());
  EXPECT_FALSE(picker->spinner()->isAnimating());
  EXPECT_TRUE(log.contains("not a finite coordinate"));
}

TEST_F(PZPlacePickerViewControllerTest, OnlyItsOwnDescriptorConfiguresIt) {
  struct OtherDescriptor : fv::PZCacheDescriptor {
    void prefetchAndCacheForSession(const std::shared_ptr<fv::PZSession>&) override {}
  };
  // Any other descriptor class raises the picker's invalid-operation exception with its full
  // reason.
  EXPECT_EQ(fvtest::raised([&] { picker->configureUsingCachedDescriptor(std::make_shared<OtherDescriptor>()); }),
            "com.plaza.sdk:InvalidOperationException: PZPlacePickerViewController: An attempt was made to configure "
            "an instance with a cache descriptor object that was not created by the PZPlacePickerViewController "
            "class");
  // A descriptor this class made copies every setting across, including the extra fields.
  picker->configureUsingCachedDescriptor(PZPlacePickerViewController::cacheDescriptorWithLocationCoordinate(
      {1.5, 2.5}, 300, "tea", 7, std::set<std::string>{"phone"}));
  EXPECT_EQ(picker->locationCoordinate().latitude, 1.5);
  EXPECT_EQ(picker->locationCoordinate().longitude, 2.5);
  EXPECT_EQ(picker->radiusInMeters(), 300);
  EXPECT_EQ(picker->resultsLimit(), 7);
  EXPECT_EQ(picker->searchText(), "tea");
  EXPECT_EQ(picker->fieldsForRequest(), std::set<std::string>{"phone"});
}

}  // namespace
