/*
 * Drives a friend picker presented from a single-screen app against a graph-service test client
 * that holds three friends, on an active session. A recording delegate notes selection changes,
 * Done, the completion handler, data changes and errors, and hides friends by id. Fixture helpers
 * present the picker, load and wait until the loader has no connection, read rows as
 * "title|suffix", count "/friends" requests, and list selected ids. The tests cover name titles
 * and bold parts, picture URLs, cache-then-network reloading, session close, app events, filtered
 * selection, user-id segments, descriptor checks and prefetching.
 */
#include "social/views/PZFriendPickerViewController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "social/base/PZError.h"
#include "social/base/PZLogger.h"
#include "social/base/PZSettings.h"
#include "social/session/PZSession.h"
#include "social/views/PZFriendPickerCacheDescriptor.h"
#include "social/views/PZGraphObjectTableCell.h"
#include "social/views/ViewsTestSupport.h"

namespace {

using fv::PZFriendDisplayOrdering;
using fv::PZFriendPickerViewController;
using fv::PZFriendSortOrdering;
using platform::IndexPath;

// Writes down what the picker tells it; hides the users listed.
class RecordingFriendPickerDelegate : public fv::PZFriendPickerDelegate {
 public:
  // Records "done" so the Done test can check it comes after both selections and before the
  // handler.
  void plazaViewControllerDoneWasPressed(fv::PZViewController&) override { events.push_back("done"); }
  void friendPickerViewControllerDataDidChange(PZFriendPickerViewController&) override { ++dataChanges; }
  void friendPickerViewControllerSelectionDidChange(PZFriendPickerViewController&) override {
    events.push_back("selection");
  }
  bool friendPickerViewControllerShouldIncludeUser(PZFriendPickerViewController&,
                                                   const fv::PZGraphObjectRef& user) override {
    // Friends whose "id" is in hidden are filtered out of the list.
    return !hidden.count(user->objectForKey("id").asString());
  }
  void friendPickerViewControllerHandleError(PZFriendPickerViewController&, const platform::Error& error) override {
    errors.push_back(error);
  }
  std::vector<std::string> events;
  std::vector<platform::Error> errors;
  std::set<std::string> hidden;
  int dataChanges = 0;
};

// A picker on Ada's friends from the graph service, presented from the one
// screen of an application the driver runs, on the active session.
class PZFriendPickerViewControllerTest : public fvtest::GraphServiceClientTest {
 protected:
  // A screen scale of 2 makes the picker ask for 100×100 pictures, which the rendering test
  // checks.
  fvtest::ScopedScreenScale scale{2.0};
  std::unique_ptr<platform::UiDriver> driver;
  std::shared_ptr<fvtest::SingleScreenApp<platform::ViewController>> app;
  std::shared_ptr<fv::PZSession> session;
  // Built with create(), so initialize has run before any test touches it.
  std::shared_ptr<PZFriendPickerViewController> picker = PZFriendPickerViewController::create();
  std::shared_ptr<RecordingFriendPickerDelegate> heard = std::make_shared<RecordingFriendPickerDelegate>();

  void SetUp() override {
    GraphServiceClientTest::SetUp();
    driver = std::make_unique<platform::UiDriver>();
    app = std::make_shared<fvtest::SingleScreenApp<platform::ViewController>>();
    ASSERT_TRUE(driver->launch(app));
    // Friends are seeded before the session opens.
    befriend({"Bob Ray Lee", "Cy Ng", "Dee Moss"});
    session = openSession();
    fv::PZSession::setActiveSession(session);
    picker->setTitle("Pick Friends");
    picker->setDelegate(heard);
  }
  void TearDown() override {
    // The picker is released before the driver that runs its screen.
    picker.reset();
    driver.reset();
    GraphServiceClientTest::TearDown();
  }
  void befriend(const std::vector<std::string>& names) { fvtest::befriend(graph, kGraphUserId, names); }
  void present() {
    // The completion handler's flag is recorded as "handler YES" or "handler NO".
    picker->presentModallyFromViewController(app->screen, false, [this](fv::PZViewController&, bool done) {
      heard->events.push_back(done ? "handler YES" : "handler NO");
    });
    driver->settle();
  }
  // Loads and waits for the spinner to stop.
  void loaded() {
    picker->loadData();
    // The load is over when the loader holds no connection.
    ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return !picker->loader()->connection(); }));
    driver->settle();
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto table = picker->tableView();
    for (int s = 0; s < table->numberOfSections(); ++s) {
      for (int r = 0; r < table->numberOfRowsInSection(s); ++r) {
        // Cells that are not graph-object cells are skipped.
        auto cell = std::dynamic_pointer_cast<fv::PZGraphObjectTableCell>(table->cellForRowAtIndexPath({s, r}));
        if (cell) out.push_back(cell->title() + "|" + cell->titleSuffix());
      }
    }
    return out;
  }
  std::size_t friendsRequests() {
    const auto entries = graph.requests().entries();
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const fvtest::LoggedRequest& r) {
      // Only requests whose path ends in "/friends" count, the ones a picker or descriptor sends.
      return r.path.ends_with("/friends");
    }));
  }
  std::vector<std::string> selectedIds() {
    std::vector<std::string> ids;
    for (const auto& user : picker->selection()) ids.push_back(user->objectForKey("id").asString());
    return ids;
  }
};

TEST_F(PZFriendPickerViewControllerTest, TitlesSuffixesAndBoldPartsFollowTheOrderings) {
  // One user with a middle name and one without check that the middle name joins the first name on
  // either side.
  auto withMiddle = fvtest::graphUser("1", "Bob Lee");
  withMiddle->setObject("Ray", "middle_name");
  const auto plain = fvtest::graphUser("2", "Cy Ng");
  struct Case {
    PZFriendSortOrdering sort;
    PZFriendDisplayOrdering display;
    std::string withMiddle;  // title|suffix
    std::string plain;
    bool boldTitle;
  };
  const Case cases[] = {
      {PZFriendSortOrdering::ByFirstName, PZFriendDisplayOrdering::FirstNameFirst, "Bob Ray|Lee", "Cy|Ng", true},
      {PZFriendSortOrdering::ByLastName, PZFriendDisplayOrdering::FirstNameFirst, "Bob Ray|Lee", "Cy|Ng", false},
      {PZFriendSortOrdering::ByLastName, PZFriendDisplayOrdering::LastNameFirst, "Lee|Bob Ray", "Ng|Cy", true},
      {PZFriendSortOrdering::ByFirstName, PZFriendDisplayOrdering::LastNameFirst, "Lee|Bob Ray", "Ng|Cy", false},
  };
  auto& source = *picker->dataSource();
  for (const auto& c : cases) {
    // The trace value is sort*10+display, e.g. 11 for ByLastName with LastNameFirst.
    SCOPED_TRACE(static_cast<int>(c.sort) * 10 + static_cast<int>(c.display));
    picker->setSortOrdering(c.sort);
    picker->setDisplayOrdering(c.display);
    EXPECT_EQ(picker->titleOfItem(source, withMiddle) + "|" + *picker->titleSuffixOfItem(source, withMiddle),
              c.withMiddle);
    EXPECT_EQ(picker->titleOfItem(source, plain) + "|" + *picker->titleSuffixOfItem(source, plain), c.plain);
    fv::PZGraphObjectTableCell cell;
    picker->customizeTableCell(source, cell);
    EXPECT_EQ(cell.boldTitle(), c.boldTitle);
    EXPECT_EQ(cell.boldTitleSuffix(), !c.boldTitle);
  }
}

TEST_F(PZFriendPickerViewControllerTest, PictureUrlsComeAsTextOrUnderDataUrl) {
  struct Case {
    platform::Value picture;
    std::optional<std::string> url;
  };
  // Cases: a plain string URL, a URL under data.url, data without a url, data given as a string,
  // and no picture at all; only the first two give a URL.
  const Case cases[] = {
      {"https://cdn.plaza.test/a.png", "https://cdn.plaza.test/a.png"},
      {platform::Dictionary{{"data", platform::Dictionary{{"url", "https://cdn.plaza.test/b.png"}}}},
       "https://cdn.plaza.test/b.png"},
      {platform::Dictionary{{"data", platform::Dictionary{{"is_silhouette", true}}}}, std::nullopt},
      {platform::Dictionary{{"data", "https://cdn.plaza.test/c.png"}}, std::nullopt},
      {platform::Value(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto user = fvtest::graphUser("1", "Bob");
    if (!c.picture.isNull()) user->setObject(c.picture, "picture");
    EXPECT_EQ(picker->pictureUrlOfItem(*picker->dataSource(), user), c.url) << platform::jsonEncode(c.picture).value_or("");
  }
}

TEST_F(PZFriendPickerViewControllerTest, ShowsTheFriendsWithTheirPicturesSortedAndSectioned) {
  // Turning the behavior on lets the single-shot first-render line reach the log capture.
  fv::PZSettings::setLoggingBehavior({"perf_characteristics"});
  platform::LogCapture log;
  present();
  loaded();
  EXPECT_TRUE(log.contains("Friend Picker: first render ")) << "the time to the first page";
  EXPECT_EQ(rows(), (std::vector<std::string>{"Bob Ray|Lee", "Cy|Ng", "Dee|Moss"}));
  EXPECT_FALSE(picker->spinner()->isAnimating());
  // At least two: one from the first loaded page and one when loading finishes.
  EXPECT_GE(heard->dataChanges, 2);
  const auto entries = graph.requests().entries();
  const auto request = *std::find_if(entries.begin(), entries.end(),
                                     [](const fvtest::LoggedRequest& r) { return r.path == "/me/friends"; });
  // The parentheses in the picture field arrive percent-encoded in the query.
  EXPECT_NE(request.query.find("picture.width%28100%29.height%28100%29"), std::string::npos) << request.query;
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return picker->dataSource()->pendingPictureCount() == 0; }));
  driver->settle();
  auto cell = std::dynamic_pointer_cast<fv::PZGraphObjectTableCell>(picker->tableView()->cellForRowAtIndexPath({1, 0}));
  ASSERT_NE(cell, nullptr);
  ASSERT_NE(cell->picture(), nullptr);
  EXPECT_EQ(cell->picture()->size().width, 100) << "the friend's own picture, not the default";
  // Writes a screenshot of the loaded picker to the UI sample path.
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("pz-friend-picker.png").string())));
}

TEST_F(PZFriendPickerViewControllerTest, ACachedListShowsAtOnceAndTheNetworkReplacesItTwoSecondsLater) {
  present();
  loaded();
  // The first load goes to the network, since nothing is cached yet.
  EXPECT_FALSE(picker->loader()->isResultFromCache());
  // Waits until the disk cache has stored the first list before the second load looks for it.
  fv::PZDataDiskCache::sharedCache()->waitUntilIdle();
  // Changes what the service returns, so the later network answer differs visibly from the cached
  // one.
  befriend({"Eve Fox"});
  const std::size_t before = friendsRequests();

  loaded();
  EXPECT_TRUE(picker->loader()->isResultFromCache());
  // The cached load sends no request at all.
  EXPECT_EQ(friendsRequests(), before);
  EXPECT_EQ(rows().size(), 3u) << "the cached list";

  // At 1.9 s no reload has happened; 0.2 s more passes the 2 s delay and the reload is sent.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(1.9))));
  EXPECT_EQ(friendsRequests(), before);
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.2))));
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return friendsRequests() == before + 1 && !picker->loader()->connection(); }));
  driver->settle();
  // Only "Eve|Fox" remains, so the network answer replaced the cached list.
  EXPECT_EQ(rows(), std::vector<std::string>{"Eve|Fox"});
}

TEST_F(PZFriendPickerViewControllerTest, ClosingTheSessionEmptiesListAndSelection) {
  present();
  loaded();
  // Sections follow the alphabet: Cy is in "C".
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*picker->tableView(), IndexPath{2, 0})));
  // The tapped row selects Cy Ng, whose id is 2002.
  ASSERT_EQ(selectedIds(), std::vector<std::string>{"2002"});
  // Closing fires the picker's session subscription, which clears list and selection.
  session->close();
  driver->settle();
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(picker->selectionManager()->selection().empty());
}

TEST_F(PZFriendPickerViewControllerTest, DoneOnAPresentedPickerLogsTheFriendsPickedAndCallsTheHandler) {
  present();
  loaded();
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*picker->tableView(), IndexPath{1, 0})));
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*picker->tableView(), IndexPath{3, 0})));
  // Lets the selection settle before Done is tapped.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.2))));
  ASSERT_TRUE(fvtest::succeeded(driver->tap("Done")));
  driver->settle();
  EXPECT_EQ(heard->events, (std::vector<std::string>{"selection", "selection", "done", "handler YES"}));
  EXPECT_EQ(app->screen->presentedViewController(), nullptr);
  const auto events = fvtest::bufferedAppEvents(session);
  auto usage = std::find_if(events.begin(), events.end(),
                            [](const fvtest::BufferedAppEvent& e) { return e.name == "pz_friend_picker_usage"; });
  ASSERT_NE(usage, events.end());
  EXPECT_TRUE(usage->implicit);
  EXPECT_EQ(usage->parameters.get("pz_dialog_outcome"), platform::Value("Completed"));
  // The implicit usage event records the outcome and the two friends picked.
  EXPECT_EQ(usage->parameters.get("num_friends_picked"), platform::Value(2));
}

TEST_F(PZFriendPickerViewControllerTest, SelectionLeavesOutFriendsTheDelegateHides) {
  present();
  loaded();
  picker->setSelection({fvtest::graphUser("2001", "Bob Ray Lee"), fvtest::graphUser("2003", "Dee Moss")});
  // setSelection works with users made from ids alone, not the loaded objects.
  EXPECT_EQ(selectedIds(), (std::vector<std::string>{"2001", "2003"}));
  heard->hidden = {"2001"};
  // Hiding 2001 and updating removes it from selection() while 2003 stays.
  picker->updateView();
  EXPECT_EQ(selectedIds(), std::vector<std::string>{"2003"});
  picker->clearSelection();
  EXPECT_TRUE(picker->selectionManager()->selection().empty());
}

TEST_F(PZFriendPickerViewControllerTest, UserIdsNameOneSegmentAndImpossibleOnesLoadNothing) {
  present();
  // Each id fails to form a path segment, so each load reports one error with code 100 and sends
  // nothing.
  for (const std::string id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    heard->errors.clear();
    picker->setUserID(id);
    picker->loadData();
    ASSERT_EQ(heard->errors.size(), 1u);
    EXPECT_EQ(heard->errors[0].code(), fv::kPZFriendPickerInvalidUserIDCode);
  }
  EXPECT_EQ(friendsRequests(), 0u);

  heard->errors.clear();
  picker->setUserID("x/../me");
  loaded();
  const auto entries = graph.requests().entries();
  ASSERT_FALSE(entries.empty());
  // "x/../me" is escaped into one segment, so the request cannot reach "/me/friends".
  EXPECT_EQ(entries.back().target.substr(0, entries.back().target.find('?')), "/x%2F..%2Fme/friends");
  // The service knows no such user, so the loader reports one error and the list stays empty.
  EXPECT_EQ(heard->errors.size(), 1u) << "no such user";
  EXPECT_TRUE(rows().empty());
}

TEST_F(PZFriendPickerViewControllerTest, OnlyItsOwnDescriptorConfiguresIt) {
  struct OtherDescriptor : fv::PZCacheDescriptor {
    void prefetchAndCacheForSession(const std::shared_ptr<fv::PZSession>&) override {}
  };
  // A descriptor of another class raises the exception with the exact message.
  EXPECT_EQ(fvtest::raised([&] { picker->configureUsingCachedDescriptor(std::make_shared<OtherDescriptor>()); }),
            "com.plaza.sdk:InvalidOperationException: PZFriendPickerViewController: An attempt was made to configure "
            "an instance with a cache descriptor object that was not created by the PZFriendPickerViewController "
            "class");
  picker->configureUsingCachedDescriptor(
      PZFriendPickerViewController::cacheDescriptorWithUserID("2001", std::set<std::string>{"email"}));
  EXPECT_EQ(picker->userID(), "2001");
  EXPECT_EQ(picker->fieldsForRequest(), std::set<std::string>{"email"});
}

TEST_F(PZFriendPickerViewControllerTest, APrefetchLetsALaterPickerOpenFromTheCache) {
  // With two friends per page, the three friends take two requests.
  graph.setFriendsPageSize(2);
  std::weak_ptr<fv::PZFriendPickerCacheDescriptor> watched;
  {
    auto descriptor = PZFriendPickerViewController::cacheDescriptor();
    watched = descriptor;
    // The descriptor goes out of scope here but keeps itself alive until its fetch ends.
    descriptor->prefetchAndCacheForSession(session);
  }
  ASSERT_FALSE(watched.expired()) << "kept alive while it fetches";
  // Expiring shows the self-reference is released once loading finishes.
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return watched.expired(); }));
  EXPECT_EQ(friendsRequests(), 2u) << "both pages";
  fv::PZDataDiskCache::sharedCache()->waitUntilIdle();

  present();
  loaded();
  // A picker opened afterwards is served from the prefetched cache without a new request.
  EXPECT_TRUE(picker->loader()->isResultFromCache());
  EXPECT_EQ(friendsRequests(), 2u);
  EXPECT_EQ(rows().size(), 3u);

  auto single = PZFriendPickerViewController::cacheDescriptor();
  single->setUsePageLimitOfOne();
  // A page limit of one sends "limit=1", fetching one friend per request.
  single->prefetchAndCacheForSession(session);
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return single->hasCompletedFetch(); }));
  const auto entries = graph.requests().entries();
  EXPECT_NE(entries.back().query.find("limit=1"), std::string::npos);
  // Three friends at one per page add three requests to the earlier two.
  EXPECT_EQ(friendsRequests(), 2u + 3u) << "a page for each friend";
}

}  // namespace
