/*
 * Drives a loader against the fixture's scripted graph service and a table bound to a data source
 * grouped and sorted by name. Each test builds the loader with `makeLoader`, starts a load of
 * "me/friends", runs the main loop until the recording delegate hears finish or cancel, and then
 * checks the exact sequence of delegate events, the number of friends requests logged and the rows
 * the table shows. Replies come either from a friends list split into pages of a set size, or from
 * `scriptReply`; `routeFaults` can hold replies and release them later.
 */
#include "social/views/PZGraphObjectPagingLoader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Json.h"
#include "platform/core/Strings.h"
#include "social/base/PZError.h"
#include "social/requests/PZRequest.h"
#include "social/session/PZSession.h"
#include "social/views/PZGraphObjectTableDataSource.h"
#include "social/views/ViewsTestSupport.h"

namespace {

using fv::PZGraphObjectPagingLoader;
using fv::PZGraphObjectPagingMode;
using platform::IndexPath;

// Writes down what the loader tells, one word each ("will", "data 2",
// "finish", "error 4", "cancel").
class RecordingPagingDelegate : public fv::PZGraphObjectPagingLoaderDelegate {
 public:
  void pagingLoaderWillLoadURL(PZGraphObjectPagingLoader&, const std::string& url) override {
    events.push_back("will");
    urls.push_back(url);
  }
  void pagingLoaderDidLoadData(PZGraphObjectPagingLoader&, const platform::Value& page) override {
    // Counts the entries of the page's "data" array, so "data 2" means a two-item page.
    events.push_back("data " + std::to_string(page.asDictionary().get("data").asArray().size()));
  }
  void pagingLoaderDidFinishLoading(PZGraphObjectPagingLoader&) override { events.push_back("finish"); }
  void pagingLoaderHandleError(PZGraphObjectPagingLoader&, const platform::Error& error) override {
    events.push_back("error " + std::to_string(error.code()));
    errors.push_back(error);
  }
  void pagingLoaderWasCancelled(PZGraphObjectPagingLoader&) override { events.push_back("cancel"); }
  bool ended() const {
    // Finish and cancel are the two ways a load ends.
    return std::any_of(events.begin(), events.end(), [](const std::string& e) { return e == "finish" || e == "cancel"; });
  }
  std::vector<std::string> events;
  std::vector<std::string> urls;
  std::vector<platform::Error> errors;
};

// Ada's friends, loaded from the graph service into a table on screen.
class PZGraphObjectPagingLoaderTest : public fvtest::GraphObjectTableTest {
 protected:
  std::shared_ptr<fv::PZGraphObjectTableDataSource> source = std::make_shared<fv::PZGraphObjectTableDataSource>();
  std::shared_ptr<fvtest::NameTitles> titles = std::make_shared<fvtest::NameTitles>();
  std::shared_ptr<RecordingPagingDelegate> heard = std::make_shared<RecordingPagingDelegate>();
  std::shared_ptr<fv::PZSession> session;
  std::shared_ptr<PZGraphObjectPagingLoader> loader;

  void SetUp() override {
    GraphObjectTableTest::SetUp();
    // Grouping and sorting by name decide which section a friend lands in, which the anchoring
    // test depends on.
    source->setControllerDelegate(titles);
    source->setGroupByField("name");
    source->setSortingBySingleField("name", true);
    source->bindTableView(*table);
    session = openSession();
  }
  void befriend(const std::vector<std::string>& names) { fvtest::befriend(graph, kGraphUserId, names); }
  // With `withTable` false no table is attached, which the `Immediate`-waits and viewless cases
  // need.
  void makeLoader(PZGraphObjectPagingMode mode, bool withTable = true) {
    loader = PZGraphObjectPagingLoader::create(source, mode);
    loader->setSession(session);
    loader->setDelegate(heard);
    if (withTable) loader->setTableView(table);
  }
  std::shared_ptr<fv::PZRequest> friendsRequest() {
    return std::make_shared<fv::PZRequest>(session, "me/friends", platform::Dictionary{{"fields", "id,name"}},
                                           std::nullopt);
  }
  void start() { loader->startLoadingWithRequest(friendsRequest(), "PZPagingTest", false); }
  // Returns whether the delegate heard an end before the main loop gave up.
  bool ended() { return fvtest::runMainLoopUntil([&] { return heard->ended(); }); }
  // Followed links hit the same "/me/friends" path, so this counts every page fetched.
  std::size_t friendsRequests() {
    const auto entries = graph.requests().entries();
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const fvtest::LoggedRequest& r) {
      return r.path == "/me/friends";
    }));
  }
  int rowsShown() {
    int rows = 0;
    // The count includes the load-more row while the data source still expects more.
    for (int s = 0; s < table->numberOfSections(); ++s) rows += table->numberOfRowsInSection(s);
    return rows;
  }
  // A page of these names whose next link is `next` ("" for none).
  static std::string page(const std::vector<std::string>& names, const std::string& next) {
    platform::Dictionary reply{{"data", fvtest::graphUsers(names)}};
    if (!next.empty()) reply.set("paging", platform::Dictionary{{"next", next}});
    // An encoding failure yields an empty body.
    return platform::jsonEncode(reply).value_or("");
  }
};

// Five friends at two per page give pages of 2, 2 and 1; the last page names no followable link,
// so paging finishes without another "will".
TEST_F(PZGraphObjectPagingLoaderTest, ImmediateModeFollowsEveryPageThenFinishes) {
  befriend({"Bob", "Cy", "Dan", "Eve", "Fay"});
  graph.setFriendsPageSize(2);
  makeLoader(PZGraphObjectPagingMode::Immediate);
  start();
  ASSERT_TRUE(ended());
  EXPECT_EQ(heard->events, (std::vector<std::string>{"will", "data 2", "will", "data 2", "will", "data 1", "finish"}));
  EXPECT_EQ(rowsShown(), 5);
  EXPECT_FALSE(source->expectingMoreGraphObjects());
  EXPECT_FALSE(loader->isResultFromCache());
  EXPECT_EQ(loader->connection(), nullptr);
}

TEST_F(PZGraphObjectPagingLoaderTest, ImmediateModeWaitsForATableThenFollowsThePendingLink) {
  befriend({"Bob", "Cy", "Dan"});
  graph.setFriendsPageSize(2);
  makeLoader(PZGraphObjectPagingMode::Immediate, false);
  start();
  // Two events are "will" and "data 2"; with no table the loader holds the next link instead of
  // following it.
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return heard->events.size() >= 2; }));
  EXPECT_TRUE(loader->nextLink().has_value());
  EXPECT_EQ(friendsRequests(), 1u);

  loader->setTableView(table);
  ASSERT_TRUE(ended());
  EXPECT_EQ(heard->events, (std::vector<std::string>{"will", "data 2", "will", "data 1", "finish"}));
  EXPECT_EQ(rowsShown(), 3);
}

// The second page is empty yet still names a next link; empty data ends paging all the same.
TEST_F(PZGraphObjectPagingLoaderTest, AnEmptyPageEndsPagingAndRemovesTheLoadMoreRow) {
  const std::string next = graph.graphUrl("me/friends?offset=2");
  graph.scriptReply("me/friends", 200, page({"Bob", "Cy"}, next));
  graph.scriptReply("me/friends", 200, page({}, next + "0"));
  makeLoader(PZGraphObjectPagingMode::AsNeeded);
  start();
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return heard->events.size() >= 2; }));
  EXPECT_EQ(rowsShown(), 3) << "two friends and the load-more row";

  driver->settle();  // the load-more row shows and asks for the next page
  ASSERT_TRUE(ended());
  // No "data 0" appears, because an empty page goes to `finishPaging` without
  // `pagingLoaderDidLoadData`.
  EXPECT_EQ(heard->events, (std::vector<std::string>{"will", "data 2", "will", "finish"}));
  EXPECT_EQ(rowsShown(), 2);
  EXPECT_EQ(loader->nextLink(), std::nullopt);
}

TEST_F(PZGraphObjectPagingLoaderTest, AsNeededModeAsksOncePerLink) {
  befriend({"Bob", "Cy", "Dan", "Eve", "Fay"});
  graph.setFriendsPageSize(2);
  auto& friends = graph.routeFaults("GET", "me/friends");
  makeLoader(PZGraphObjectPagingMode::AsNeeded);
  start();
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return heard->events.size() >= 2; }));
  EXPECT_EQ(friendsRequests(), 1u) << "no page follows before the row shows";

  // Holding the second page's reply keeps it in flight, so the row can show again before it
  // arrives.
  friends.holdReplies();
  driver->settle();
  ASSERT_TRUE(friends.waitUntilHeld(1, std::chrono::seconds(10)));
  // The row shows again while its page loads: the link was used up.
  table->reloadData();
  driver->settle();
  EXPECT_EQ(loader->nextLink(), std::nullopt);
  friends.release();
  // Four events are "will", "data 2", "will", "data 2": one request per link.
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return heard->events.size() >= 4; }));
  EXPECT_EQ(friendsRequests(), 2u);
}

TEST_F(PZGraphObjectPagingLoaderTest, AFailureReachesTheDelegateAndEndsLoading) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    long code;
  };
  // The 500 reply is expected to map to code 5; the second reply has an object where the "data"
  // array should be, giving code 4.
  const Case cases[] = {
      {"server error", 500, R"({"error":{"message":"down","type":"OAuthException","code":2}})", 5},
      {"no data array", 200, R"({"data":{"id":"1"}})", fv::kPZGraphObjectPagingMalformedPageCode},
  };
  makeLoader(PZGraphObjectPagingMode::AsNeeded);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    heard->events.clear();
    graph.scriptReply("me/friends", c.status, c.body);
    start();
    ASSERT_TRUE(ended());
    EXPECT_EQ(heard->events,
              (std::vector<std::string>{"will", "error " + std::to_string(c.code), "finish"}));
    EXPECT_FALSE(source->expectingMoreGraphObjects());
  }
  // The last error recorded is the malformed-page one, which carries the parsed reply and the
  // session.
  const auto& malformed = heard->errors.back();
  EXPECT_EQ(malformed.domain(), fv::kPZErrorDomain);
  EXPECT_TRUE(malformed.userInfo().get("com.plaza.sdk:ParsedJSONResponseKey").isDictionary());
  EXPECT_FALSE(malformed.userInfo().get("com.plaza.sdk:ErrorSessionKey").isNull());
}

TEST_F(PZGraphObjectPagingLoaderTest, ACancelIsReportedAloneAndAReplacedLoadSaysNothing) {
  befriend({"Bob"});
  auto& friends = graph.routeFaults("GET", "me/friends").holdReplies();
  makeLoader(PZGraphObjectPagingMode::Immediate);
  start();
  ASSERT_TRUE(friends.waitUntilHeld(1, std::chrono::seconds(10)));
  // Cancelling the held request yields only "cancel", and no rows are added.
  loader->cancel();
  ASSERT_TRUE(ended());
  EXPECT_EQ(heard->events, (std::vector<std::string>{"will", "cancel"}));
  EXPECT_FALSE(source->hasGraphObjects());

  heard->events.clear();
  start();
  // The first start's answer has an old generation and is dropped, so only one "data 1" and one
  // "finish" follow the two "will"s.
  start();  // the first of these is cancelled by the second, silently
  friends.release();
  ASSERT_TRUE(ended());
  EXPECT_EQ(heard->events, (std::vector<std::string>{"will", "will", "data 1", "finish"}));
}

TEST_F(PZGraphObjectPagingLoaderTest, RefusesNextLinksThatLeaveTheGraphHostOrRepeat) {
  const std::string next = graph.graphUrl("me/friends?offset=1");
  struct Case {
    const char* name;
    std::string link;
    std::vector<std::string> events;
    std::size_t requests;
  };
  const Case cases[] = {
      {"plain http", "http" + next.substr(5), {"will", "data 1", "error 4", "finish"}, 1},
      {"another host", "https://graph.elsewhere.test/me/friends?offset=1", {"will", "data 1", "error 4", "finish"}, 1},
      {"repeated", next, {"will", "data 1", "will", "data 1", "finish"}, 2},
  };
  // Viewless mode follows links without a table, so a repeated link really is fetched once before
  // it is caught.
  makeLoader(PZGraphObjectPagingMode::ImmediateViewless, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    heard->events.clear();
    graph.requests().clear();
    graph.scriptReply("me/friends", 200, page({"Bob"}, c.link));
    // Only the repeated case needs a second reply: its link is followed once, and the second page
    // naming the same link ends paging without an error.
    if (c.requests > 1) graph.scriptReply("me/friends", 200, page({"Cy"}, c.link));
    start();
    ASSERT_TRUE(ended());
    EXPECT_EQ(heard->events, c.events);
    EXPECT_EQ(friendsRequests(), c.requests);
    EXPECT_EQ(loader->nextLink(), std::nullopt);
    EXPECT_FALSE(source->expectingMoreGraphObjects());
  }
}

// The first page of 20 holds only "Zed" names; the next page brings "Al" names, which sort into a
// new section above. Relative to the content offset, the anchor row must stay where it was.
TEST_F(PZGraphObjectPagingLoaderTest, ANewPageAboveKeepsTheVisibleRowInPlace) {
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("Zed " + std::to_string(10 + i));
  for (int i = 0; i < 10; ++i) names.push_back("Al " + std::to_string(10 + i));
  befriend(names);
  graph.setFriendsPageSize(20);
  makeLoader(PZGraphObjectPagingMode::AsNeeded);
  start();
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return heard->events.size() >= 2; }));
  driver->settle();
  ASSERT_TRUE(fvtest::succeeded(driver->scrollTo(*table, IndexPath{0, 8})));
  const auto visible = table->indexPathsForVisibleRows();
  ASSERT_GT(visible.size(), 1u);
  const auto anchor = source->itemAtIndexPath(visible[1]);
  // The row's distance from the top of the visible area before new rows arrive.
  const double onScreen = table->rectForRowAtIndexPath(visible[1]).minY() - table->contentOffset().y;

  // Followed directly rather than through the load-more row, so the anchoring logic alone is under
  // test.
  loader->followNextLink();
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return heard->events.size() >= 4; }));
  const auto moved = source->indexPathForItem(anchor);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->section, 1) << "the Al section came in above";
  EXPECT_DOUBLE_EQ(table->rectForRowAtIndexPath(*moved).minY() - table->contentOffset().y, onScreen);
}

}  // namespace
