/*
 * Tests the LMA entry point through its shared instance, each test inside an
 * fvtest::ScopedAnalytics that provides the manual clock, recording log, hit store and collection
 * endpoint it reads back. The tests cover which tracker becomes the default, name trimming and
 * removal, and the usage letters each hit carries. They also cover the fields a tracker model
 * builds, the facts and endpoints taken from the bundle, the tag manager's tracker, dry run,
 * reset, and a lock-order deadlock between client-id requests and the analytics thread.
 */
#include "analytics/LMA.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "analytics/AnalyticsTestSupport.h"
#include "analytics/LMADataStore.h"
#include "analytics/LMADictionaryBuilder.h"
#include "analytics/LMAFields.h"
#include "analytics/LMALogger.h"
#include "analytics/LMATrackerModel.h"
#include "analytics/LMAUsageTracker.h"
#include "analytics/TAGLog.h"
#include "platform/device/Bundle.h"
#include "platform/storage/FileManager.h"

namespace fv {
namespace {

using fvtest::hitPair;
using platform::Dictionary;
using platform::Value;

class LMATest : public ::testing::Test {
 protected:
  LMA& lma() { return LMA::sharedInstance(); }
  fvtest::ScopedAnalytics analytics_;
};

TEST_F(LMATest, TheFirstTrackerBecomesTheDefaultAndASecondDoesNot) {
  auto first = lma().trackerWithTrackingId("UA-11111111-1");
  auto second = lma().trackerWithTrackingId("UA-22222222-2");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(lma().defaultTracker(), first);
  // The second tracker is not the default, but it keeps its own tracking id.
  EXPECT_EQ(second->get(kLMATrackingId), "UA-22222222-2");
  EXPECT_EQ(lma().trackers().size(), 2u);

  lma().setDefaultTracker(second);
  EXPECT_EQ(lma().defaultTracker(), second);
}

TEST_F(LMATest, ANameIsTrimmedAndFindsItsTrackerAgainWithTheFirstTrackingId) {
  auto tracker = lma().trackerWithName(" \t main \n", "UA-11111111-1");
  ASSERT_TRUE(tracker);
  EXPECT_EQ(tracker->name(), "main");
  // The same trimmed name returns the existing tracker, and the new tracking id is ignored.
  auto again = lma().trackerWithName("main", "UA-99999999-9");
  EXPECT_EQ(again, tracker);
  EXPECT_EQ(again->get(kLMATrackingId), "UA-11111111-1");
}

TEST_F(LMATest, ABlankNameGivesNoTrackerAndTheErrorLine) {
  for (const char* name : {"", "   ", "\n\t"}) EXPECT_EQ(lma().trackerWithName(name, "UA-1"), nullptr) << name;
  // One error line for each of the three blank names.
  EXPECT_EQ(analytics_.log().texts("error").size(), 3u);
  EXPECT_TRUE(analytics_.log().logged("error", "Nil or empty name supplied. Cannot create tracker."));
  EXPECT_TRUE(lma().trackers().empty());
  EXPECT_EQ(lma().defaultTracker(), nullptr);
}

TEST_F(LMATest, RemovingTheDefaultTrackerClearsTheDefault) {
  auto first = lma().trackerWithTrackingId("UA-11111111-1");
  lma().trackerWithTrackingId("UA-22222222-2");
  // An unknown name removes nothing.
  lma().removeTrackerByName("unknown");
  EXPECT_EQ(lma().trackers().size(), 2u);
  lma().removeTrackerByName("UA-22222222-2");
  EXPECT_EQ(lma().defaultTracker(), first);
  lma().removeTrackerByName("UA-11111111-1");
  EXPECT_EQ(lma().defaultTracker(), nullptr);
  EXPECT_TRUE(lma().trackers().empty());
}

TEST_F(LMATest, AHitCarriesTheLettersOfTheOperationsBeforeIt) {
  lma().trackerWithTrackingId("UA-11111111-1");
  // Drains the letters left by creating the tracker, so each hit below carries only what follows.
  LMAUsageTracker::getUsageSequence();

  lma().defaultTracker()->set(kLMAScreenName, "Home");
  lma().defaultTracker()->send(LMADictionaryBuilder::createAppView().build());
  lma().defaultTracker()->send(LMADictionaryBuilder::createAppView().build());
  lma().setDryRun(false);
  lma().setOptOut(false);
  lma().dispatchInterval();
  lma().clientId();
  auto logger = std::make_shared<fvtest::RecordingLMALogger>();
  {
    fvtest::ScopedLMALogger installed(logger);
    LMA::setLogger(logger);  // no change, no letter
  }
  lma().defaultTracker()->send(Dictionary{{"&t", "appview"}});
  lma().defaultTracker()->send(Dictionary{{"&t", "appview"}});

  auto hits = analytics_.storedHits();
  ASSERT_EQ(hits.size(), 4u);
  // ".oKo-L" is defaultTracker, TrackerSet, defaultTracker, CreateAppView and TrackerSend. The
  // next hit's ".o-L" has no K, because each hit takes the sequence.
  EXPECT_EQ(hits[0].get("&_u"), Value(".oKo-L"));
  EXPECT_EQ(hits[1].get("&_u"), Value(".o-L"));
  // "2" and "q" come from setDryRun and setOptOut, while dispatchInterval and clientId leave none.
  // The two "4"s come from the scoped logger's install and its undo at scope end, with the
  // identical setLogger between them adding nothing. Then "o" and "L" follow.
  EXPECT_EQ(hits[2].get("&_u"), Value(".2q44oL"));
  // A dictionary built directly leaves no CreateAppView letter.
  EXPECT_EQ(hits[3].get("&_u"), Value(".oL"));
}

TEST_F(LMATest, AFreshModelBuildsExactlyTheRequiredForcedAndDefaultFields) {
  LMATrackerModel model;
  const Dictionary built = model.buildDictionary();
  EXPECT_EQ(built.keys(),
            (std::vector<std::string>{"&ul", "&cid", "&sr", "&an", "&av", "&aid", "lmaVersion", "&v", "&_v", "&z"}));
  EXPECT_EQ(built.get("&cid"), Value(lma().clientId()));
  // The client id is 36 characters long and is the same value the entry point reports.
  EXPECT_EQ(built.get("&cid").asString().size(), 36u);
  EXPECT_EQ(built.get("&an"), Value("Ferrovane"));
  EXPECT_EQ(built.get("&av"), Value("2.4"));
  EXPECT_EQ(built.get("&aid"), Value("io.ferrovane.app"));
  EXPECT_EQ(built.get("lmaVersion"), Value("3.06"));
  EXPECT_EQ(built.get("&v"), Value("1"));
  EXPECT_EQ(built.get("&_v"), Value("mi3.0.6"));
  // The cache buster counts up from its random seed.
  const std::string next = model.buildDictionary().get("&z").asString();
  // Two builds in a row differ by exactly one in "&z".
  EXPECT_EQ(std::stoull(next), std::stoull(built.get("&z").asString()) + 1);

  // A tracker's model holds its "&tid" too; forced fields always win.
  auto tracker = lma().trackerWithTrackingId("UA-11111111-1");
  tracker->set("&v", "2");
  tracker->send(Dictionary{{"&t", "appview"}, {"&_v", "other"}});
  auto hits = analytics_.storedHits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].get("&tid"), Value("UA-11111111-1"));
  // The tracker's "&v" of "2" and the hit's "&_v" are both overridden by the forced values.
  EXPECT_EQ(hits[0].get("&v"), Value("1"));
  EXPECT_EQ(hits[0].get("&_v"), Value("mi3.0.6"));
}

TEST_F(LMATest, TheApplicationsFactsComeFromTheBundleOrAreLeftOutWithAWarning) {
  const struct {
    Dictionary info;
    Dictionary expected;
    bool warns;
  } cases[] = {
      {Dictionary{{"CFBundleName", "App"}, {"CFBundleIdentifier", "io.app"}, {"CFBundleShortVersionString", "1.2"}},
       Dictionary{{"&an", "App"}, {"&av", "1.2"}, {"&aid", "io.app"}, {"lmaVersion", "3.06"}}, false},
      {Dictionary{{"CFBundleName", ""}, {"CFBundleIdentifier", "io.app"}},
       Dictionary{{"&an", "io.app"}, {"&aid", "io.app"}, {"lmaVersion", "3.06"}}, false},
      {Dictionary{{"CFBundleShortVersionString", "1.2"}}, Dictionary{{"&av", "1.2"}, {"lmaVersion", "3.06"}}, true},
  };
  for (const auto& c : cases) {
    fvtest::AnalyticsLogRecorder log;
    platform::Bundle bundle;
    bundle.setInfoDictionary(c.info);
    EXPECT_EQ(LMATrackerModel::defaultParametersFromBundle(bundle), c.expected);
    EXPECT_EQ(log.logged("warning", "could not load application name or identifier."), c.warns);
  }
}

TEST_F(LMATest, TheCollectionEndpointsComeFromTheBundleWithTheDefaultsBehind) {
  EXPECT_EQ(LMA::collectionEndpoints().secureUrl, kLMASecureCollectionUrl);
  EXPECT_EQ(LMA::collectionEndpoints().plainUrl, kLMAPlainCollectionUrl);
  platform::Bundle::main().setInfoDictionary(
      {{kLMASecureCollectionUrlInfoKey, "https://c.example/collect"}, {kLMAPlainCollectionUrlInfoKey, ""}});
  EXPECT_EQ(LMA::collectionEndpoints().secureUrl, "https://c.example/collect");
  // An empty value in the bundle keeps the default endpoint.
  EXPECT_EQ(LMA::collectionEndpoints().plainUrl, kLMAPlainCollectionUrl);
}

TEST_F(LMATest, TheTagManagersTrackerSendsItsOwnPropertyAndGoesAgain) {
  auto tagLogger = std::make_shared<fvtest::RecordingTAGLogger>();
  fvtest::ScopedTAGLogger tagScope(tagLogger);
  // Installs the library's own logger implementation, so its warnings reach the tag manager's log.
  LMA::setLogger(std::make_shared<LMALoggerImpl>());

  auto tracker = lma().trackerWithTrackingId("__LTK_DEFAULT_TRACKER__");
  ASSERT_TRUE(tracker);
  EXPECT_EQ(tracker->name(), "__LTK_DEFAULT_TRACKER__");
  tracker->send(Dictionary{{"&tid", "UA-87654321-1"}, {"&t", "transaction"}, {"&ti", "T-9"}, {"&aip", "1"}});
  // This hit has no "&t". It draws the "Bad or missing hit type." warning, yet it is still
  // collected.
  tracker->send(Dictionary{{"&tid", "UA-87654321-1"}});
  lma().removeTrackerByName("__LTK_DEFAULT_TRACKER__");
  EXPECT_TRUE(lma().trackers().empty());
  EXPECT_EQ(lma().defaultTracker(), nullptr);

  // The analytics library's diagnostics now reach the tag manager's log.
  EXPECT_TRUE(tagLogger->texts("warning").size() == 1 &&
              tagLogger->texts("warning")[0].ends_with("Bad or missing hit type."));

  analytics_.dispatch();
  const auto hits = analytics_.collectedHits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hitPair(hits[0], "tid"), "UA-87654321-1");
  EXPECT_EQ(hitPair(hits[0], "t"), "transaction");
  EXPECT_EQ(hitPair(hits[0], "ti"), "T-9");
  EXPECT_EQ(hitPair(hits[0], "aip"), "1");
  EXPECT_EQ(hitPair(hits[1], "t"), "<absent>");
}

TEST_F(LMATest, DryRunReachesTheConnectionClassAndAnswersWithoutTraffic) {
  bool classDryRun = false;
  auto connections = lma().urlConnectionClass();
  lma().setDryRun(true);
  EXPECT_TRUE(LMAURLConnection::dryRun());
  // Setting a new connection class passes it the current dry-run flag straight away.
  lma().setUrlConnectionClass({connections.create, [&](bool dryRun) { classDryRun = dryRun; }});
  EXPECT_TRUE(classDryRun);
  // Puts the original connection class back.
  lma().setUrlConnectionClass(connections);

  lma().trackerWithTrackingId("UA-11111111-1")->send(Dictionary{{"&t", "appview"}});
  analytics_.dispatch();
  EXPECT_EQ(analytics_.requestsStarted(), 1);
  // In dry run, one request is started but nothing reaches the endpoint, and the stored hit is
  // removed.
  EXPECT_TRUE(analytics_.endpoint().requests().empty());
  EXPECT_TRUE(analytics_.storedHits().empty());
  lma().setDryRun(false);
  EXPECT_FALSE(LMAURLConnection::dryRun());
}

TEST_F(LMATest, ResetDropsTheTrackersAndTheDispatcherAndDeletesBothStores) {
  auto tracker = lma().trackerWithTrackingId("UA-11111111-1");
  tracker->send(Dictionary{{"&t", "appview"}});
  ASSERT_EQ(analytics_.storedHits().size(), 1u);
  auto before = lma().dispatcher();
  const std::string current = LMADataStore::databaseFullPath(LMADataStore::kFileName);
  const std::string previous = LMADataStore::databaseFullPath(LMADataStore::kOldFileName);
  ASSERT_TRUE(platform::FileManager::fileExists(current));
  ASSERT_TRUE(platform::FileManager::fileExists(previous));
  before.reset();
  // The test's own references are dropped before reset, so they do not keep the dispatcher or
  // tracker alive.
  tracker.reset();

  lma().reset();
  EXPECT_TRUE(lma().trackers().empty());
  EXPECT_EQ(lma().defaultTracker(), nullptr);
  for (const std::string& path : {current, previous})
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      EXPECT_FALSE(platform::FileManager::fileExists(path + suffix)) << path << suffix;

  // The next need makes a new dispatcher on an empty store.
  lma().trackerWithTrackingId("UA-11111111-1");
  EXPECT_TRUE(analytics_.storedHits().empty());
}

// The analytics thread builds each hit's "&cid" through the entry point,
// while callers on other threads may ask the entry point for the client id
// before the hit store is set up: neither may hold the entry point's lock
// while waiting for the other.
TEST_F(LMATest, AskingForTheClientIdWhileTheAnalyticsThreadBuildsAHitDoesNotDeadlock) {
  // After the reset, the next tracker needs a new store, and its set-up is queued on the analytics
  // thread behind the gate below.
  lma().reset();
  std::mutex mutex;
  platform::Condition changed;
  bool gateOpen = false;
  bool answered = false;
  // Holds the analytics thread until the client id is asked for.
  platform::performOn(
      LMA::thread(),
      [&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return gateOpen; });
      },
      platform::Wait::No);
  // The new store's set-up and the hit wait behind the gate; building the
  // hit reads the client id through the entry point.
  auto tracker = lma().trackerWithTrackingId("UA-11111111-1");
  tracker->send(Dictionary{{"&t", "appview"}});

  std::string clientId;
  // Opens the gate and then asks for the client id, which can only be answered after the store's
  // set-up runs on the analytics thread.
  std::thread asker([&] {
    {
      std::lock_guard lock(mutex);
      gateOpen = true;
    }
    changed.notifyAll();
    clientId = lma().clientId();  // waits for the store's set-up
    std::lock_guard lock(mutex);
    answered = true;
    changed.notifyAll();
  });
  bool finished = false;
  {
    std::unique_lock lock(mutex);
    // Waits on the system clock, because the manual clock would never reach 30 seconds.
    finished = changed.waitFor(
        lock, platform::Duration(30), [&] { return answered; }, *platform::Clock::system());
  }
  if (!finished) {
    std::fprintf(stderr, "the client id and the analytics thread wait for each other\n");
    // Aborts instead of failing, because a deadlocked asker could never be joined and the test
    // would hang.
    std::abort();
  }
  asker.join();
  EXPECT_EQ(clientId.size(), 36u);
  auto hits = analytics_.storedHits();
  ASSERT_EQ(hits.size(), 1u);
  // The hit built on the analytics thread carries the very id the asker got.
  EXPECT_EQ(hits[0].get("&cid"), Value(clientId));
}

}  // namespace
}  // namespace fv
