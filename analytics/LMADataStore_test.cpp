/*
 * Tests the persistent hit store: pending hits read back before saving, pruning on save, the
 * stored client id, moving hits out of the previous-format file, and how a corrupt, locked or
 * blocked file is handled. Each test runs inside a fresh temporary sandbox, with a clock that
 * stands still and a recorder for log lines, so timestamps and warnings can be compared exactly.
 * makeStore is the way in for most tests. writePreviousStore must run before the first store is
 * made, because the previous file is read when a store is set up.
 */
#include "analytics/LMADataStore.h"

#include <gtest/gtest.h>

#include "analytics/AnalyticsTestSupport.h"
#include "platform/core/Clock.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/KeyedArchive.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/Sqlite.h"

namespace fv {
namespace {

using platform::Date;
using platform::Dictionary;
using platform::FileManager;
using platform::Value;

// Seconds in one day, used to place previous-format hits 31, 30, 2 and 1 days in the past.
constexpr double kDay = 86400.0;

// A hit with a timestamp and two parameters: "&t", which typesOf reads back, and "&cd" set to
// null, so tests can see that the null marker survives storage.
Dictionary hit(std::string_view type, Date at) {
  return Dictionary{{"timestamp", at}, {"parameters", Value::dictionary({{"&t", Value(type)}, {"&cd", Value()}})}};
}

// Lists each record's "&t" in fetch order, so order and content can be checked with one
// comparison.
std::vector<std::string> typesOf(const std::vector<Dictionary>& records) {
  std::vector<std::string> types;
  for (const auto& record : records) types.push_back(record.get("parameters")["&t"].asString());
  return types;
}

// Collects the "objectID" of each fetched record, in the form deleteHitsWithIds takes.
std::vector<Value> idsOf(const std::vector<Dictionary>& records) {
  std::vector<Value> ids;
  for (const auto& record : records) ids.push_back(record.get("objectID"));
  return ids;
}

// A hit as the previous format stored it.
struct OldHit {
  Date timestamp;
  Dictionary parameters;
  std::string dispatchUrl;
  // Tests that leave out the fourth field store "2.0"; one previous hit passes "2.1" to show that
  // the stored version reaches the parameters.
  std::string lmaVersion = "2.0";
};

class LMADataStoreTest : public ::testing::Test {
 protected:
  // Every test builds stores through here, so a store's set-up is finished before the test's first
  // assertion.
  std::shared_ptr<LMADataStore> makeStore() {
    auto store = LMADataStore::dataStore();
    store->clientId();  // waits for the set-up
    return store;
  }
  // Both store files are expected in the sandbox's library directory, and the file-existence
  // checks look there.
  std::string path(const char* file) const { return sandbox_.sandbox().libraryDirectory() + "/" + file; }
  Date now() const { return clock_->now(); }

  // Writes "lumoanalytics-v2.sql" as the previous format left it.
  void writePreviousStore(const std::vector<OldHit>& hits, std::string_view clientId) {
    // Opens the previous model at the previous file name. Each hit's parameters are stored as a
    // keyed archive in "parametersData", and the client id is stored as an "LMAProperty" row named
    // "ClientId". An ASSERT in this void helper ends only the helper, so any later insert is
    // skipped.
    auto context = platform::ObjectContext::open(LMACoreDataUtil::oldModel(), path(LMADataStore::kOldFileName));
    ASSERT_TRUE(context) << context.error().description();
    for (const auto& old : hits) {
      auto archived = platform::KeyedArchive::archive(Value(old.parameters));
      ASSERT_TRUE(archived);
      ASSERT_TRUE((*context)->insert("LMAHit", Dictionary{{"timestamp", old.timestamp},
                                                          {"parametersData", *archived},
                                                          {"dispatchUrl", Value(old.dispatchUrl)},
                                                          {"lmaVersion", Value(old.lmaVersion)}}));
    }
    ASSERT_TRUE((*context)->insert(
        "LMAProperty", Dictionary{{"name", "ClientId"}, {"string", Value(clientId)}, {"lmaVersion", "2.0"}}));
    ASSERT_TRUE((*context)->save());
  }

  // The manual clock stays at 1.7e9 seconds unless it is moved, so now() returns the same Date on
  // every call and a hit stamped by the store compares equal to Value(now()).
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(Date::fromSeconds(1.7e9));
  // Declared after clock_ because members are built in declaration order, and the scoped clock
  // must receive a clock that already exists.
  platform::ScopedClock scopedClock_{clock_};
  // A fresh sandbox for each test, so files written by one test are never seen by another.
  platform::ScopedTemporarySandbox sandbox_;
  fvtest::AnalyticsLogRecorder log_;
};

// A limit of 0 means no limit, as the later test shows with three hits. Both file names exist
// after set-up even when no previous store was ever written.
TEST_F(LMADataStoreTest, AnEmptyStoreFetchesNothingAndCountsZero) {
  auto store = makeStore();
  auto hits = store->fetchHitsWithLimit(0);
  ASSERT_TRUE(hits) << hits.error().description();
  EXPECT_TRUE(hits->empty());
  ASSERT_TRUE(store->hitCount());
  EXPECT_EQ(*store->hitCount(), 0);
  EXPECT_TRUE(FileManager::fileExists(path(LMADataStore::kFileName)));
  EXPECT_TRUE(FileManager::fileExists(path(LMADataStore::kOldFileName)));
}

// The hits are added out of time order, at -10 s, the clock's now, and -20 s. They come back
// sorted as early, late, now, and the hit without a timestamp takes the clock's value.
TEST_F(LMADataStoreTest, HitsComeBackOldestFirstWithTheirParametersAndAHitWithoutTimeGetsTheClocks) {
  auto store = makeStore();
  store->addHit(hit("late", now().addingSeconds(-10)));
  store->addHit(Dictionary{{"parameters", Value::dictionary({{"&t", "now"}})}});
  store->addHit(hit("early", now().addingSeconds(-20)));

  // Pending changes are read back before any save.
  auto hits = store->fetchHitsWithLimit(0);
  ASSERT_TRUE(hits) << hits.error().description();
  EXPECT_EQ(typesOf(*hits), (std::vector<std::string>{"early", "late", "now"}));
  EXPECT_EQ((*hits)[2].get("timestamp"), Value(now()));
  EXPECT_TRUE((*hits)[0].get("parameters").asDictionary().contains("&cd"));  // the null marker is kept
  EXPECT_TRUE((*hits)[0].get("parameters")["&cd"].isNull());
  EXPECT_TRUE((*hits)[0].get("objectID").isObject());

  // With limit 2, only the two oldest come back.
  auto limited = store->fetchHitsWithLimit(2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(typesOf(*limited), (std::vector<std::string>{"early", "late"}));

  // Deletes "early" and saves. A store got from dataStore() afterwards reads the change from the
  // file.
  ASSERT_TRUE(store->deleteHitsWithIds({(*hits)[0].get("objectID")}));
  ASSERT_TRUE(store->save());
  auto after = LMADataStore::dataStore()->fetchHitsWithLimit(0);
  ASSERT_TRUE(after);
  EXPECT_EQ(typesOf(*after), (std::vector<std::string>{"late", "now"}));
}

// 2005 hits at now+0 through now+2004 seconds. The save keeps the newest 2000, so hits "0" to "4"
// go and "5" becomes the oldest.
TEST_F(LMADataStoreTest, ASavePrunesToTheNewest2000) {
  auto store = makeStore();
  for (int i = 0; i < 2005; ++i) store->addHit(hit(std::to_string(i), now().addingSeconds(i)));
  ASSERT_TRUE(store->save());
  ASSERT_EQ(*store->hitCount(), 2000);
  auto oldest = store->fetchHitsWithLimit(1);
  ASSERT_TRUE(oldest);
  EXPECT_EQ(typesOf(*oldest), std::vector<std::string>{"5"});
  EXPECT_TRUE(log_.logged("verbose", "Deleting excess hits."));

  // A maximum of 0 turns pruning off: the 2000 kept hits plus 10 new ones give 2010 after the
  // save.
  store->setMaxHitCount(0);
  for (int i = 0; i < 10; ++i) store->addHit(hit("more", now().addingSeconds(5000)));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(*store->hitCount(), 2010);
}

// The first client id is 36 characters long and is read back unchanged by the next store. An id
// set with setClientId also carries over to the next store.
TEST_F(LMADataStoreTest, TheClientIdIsMadeOnceAndReadBackByTheNextStore) {
  std::string first = makeStore()->clientId();
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(makeStore()->clientId(), first);

  auto store = makeStore();
  store->setClientId("chosen");
  EXPECT_EQ(store->clientId(), "chosen");
  EXPECT_EQ(makeStore()->clientId(), "chosen");
}

// Of the four previous hits, the 31-day-old and the exactly-30-day-old ones are dropped, which
// leaves two. With the current hit, hitCount gives 3.
TEST_F(LMADataStoreTest, PreviousFormatHitsGoFirstThenTheCurrentStoreForGood) {
  writePreviousStore(
      {
          {now().addingSeconds(-31 * kDay), Dictionary{{"t", "stale"}}, "https://old.example/collect"},
          {now().addingSeconds(-30 * kDay), Dictionary{{"t", "stale at the limit"}}, "https://old.example/collect"},
          {now().addingSeconds(-1 * kDay), Dictionary{{"t", "newer"}}, "https://old.example/collect", "2.1"},
          {now().addingSeconds(-2 * kDay), Dictionary{{"t", "plain"}, {"cid", "old-client"}},
           "http://old.example/collect"},
      },
      "old-client");
  auto store = makeStore();
  EXPECT_EQ(store->clientId(), "old-client");
  store->addHit(hit("current", now()));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(*store->hitCount(), 3);

  // While previous hits remain, a fetch returns only them, oldest first: "plain" at -2 days, then
  // "newer". Their keys gain "&" and an "lmaVersion" entry. Only the "http" hit gains "useSecure"
  // "0", and each record keeps its own dispatchUrl.
  auto old = store->fetchHitsWithLimit(0);
  ASSERT_TRUE(old) << old.error().description();
  ASSERT_EQ(old->size(), 2u);
  EXPECT_EQ((*old)[0].get("parameters"),
            Value::dictionary({{"&t", "plain"}, {"&cid", "old-client"}, {"useSecure", "0"}, {"lmaVersion", "2.0"}}));
  EXPECT_EQ((*old)[0].get("dispatchUrl"), Value("http://old.example/collect"));
  EXPECT_EQ((*old)[1].get("parameters"), Value::dictionary({{"&t", "newer"}, {"lmaVersion", "2.1"}}));
  EXPECT_EQ((*old)[1].get("timestamp"), Value(now().addingSeconds(-1 * kDay)));

  // Once the previous hits are deleted, fetches return the current store's hits.
  ASSERT_TRUE(store->deleteHitsWithIds(idsOf(*old)));
  ASSERT_TRUE(store->save());
  auto current = store->fetchHitsWithLimit(0);
  ASSERT_TRUE(current);
  EXPECT_EQ(typesOf(*current), std::vector<std::string>{"current"});

  // Releasing the store leaves the previous file in place, and the client id that was migrated
  // stays in use.
  store.reset();
  EXPECT_TRUE(FileManager::fileExists(path(LMADataStore::kOldFileName)));
  EXPECT_EQ(makeStore()->clientId(), "old-client");
}

// Each store here holds one row, so both can have the same row number. The objectID still tells
// them apart.
TEST_F(LMADataStoreTest, AnIdFromTheOtherStoreDeletesNothing) {
  writePreviousStore({{now(), Dictionary{{"t", "old"}}, "https://old.example/collect"}}, "c");
  auto store = makeStore();
  store->addHit(hit("current", now()));
  ASSERT_TRUE(store->save());
  // While the previous store is read, the current store's row 1 and the
  // previous store's row 1 are two objects.
  auto old = store->fetchHitsWithLimit(0);
  ASSERT_TRUE(old);
  // The first delete removes only the previous hit. Repeating it with the same ids removes
  // nothing, and the current hit stays.
  ASSERT_TRUE(store->deleteHitsWithIds(idsOf(*old)));
  ASSERT_TRUE(store->save());
  auto current = store->fetchHitsWithLimit(0);
  ASSERT_TRUE(current);
  ASSERT_EQ(current->size(), 1u);
  ASSERT_TRUE(store->deleteHitsWithIds(idsOf(*old)));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(*store->hitCount(), 1);
}

// deleteAllHits removes the unsaved current hit and the previous hit together, and keeps the
// client id.
TEST_F(LMADataStoreTest, DeleteAllEmptiesBothStores) {
  writePreviousStore({{now(), Dictionary{{"t", "old"}}, "https://old.example/collect"}}, "c");
  auto store = makeStore();
  store->addHit(hit("current", now()));
  ASSERT_TRUE(store->deleteAllHits());
  ASSERT_TRUE(store->save());
  EXPECT_EQ(*store->hitCount(), 0);
  EXPECT_EQ(*makeStore()->hitCount(), 0);
  EXPECT_EQ(makeStore()->clientId(), "c");
}

// Fills the current file with text that is not a database. The store logs a warning naming the
// file URL, starts a new file, and a hit saved there is counted by the next store.
TEST_F(LMADataStoreTest, AGarbageStoreFileIsReplacedWithAWarning) {
  ASSERT_TRUE(FileManager::writeAtomically(path(LMADataStore::kFileName),
                                           platform::toBytes(std::string(4096, 'x') + " not a database")));
  auto store = makeStore();
  EXPECT_TRUE(log_.loggedContaining("warning", "Corrupted database with URL file://" + path(LMADataStore::kFileName)));
  store->addHit(hit("after", now()));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(*makeStore()->hitCount(), 1);
}

// A second connection takes and holds an exclusive lock on the saved file.
TEST_F(LMADataStoreTest, AStoreFileThatIsLockedIsKeptAndReportsErrorsForThisRun) {
  {
    auto store = makeStore();
    store->addHit(hit("kept", now()));
    ASSERT_TRUE(store->save());
  }
  auto locker = platform::sqlite::Database::open(path(LMADataStore::kFileName));
  ASSERT_TRUE(locker);
  ASSERT_TRUE(locker->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; DELETE FROM LMAHit WHERE 0;"));

  // While the lock is held, reads fail with the busy code and errors are logged. The missing
  // warning shows that the file was not taken for corrupt and replaced.
  auto blocked = makeStore();
  auto count = blocked->hitCount();
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().code(), platform::sqlite::kBusy);
  blocked->addHit(hit("lost for this run", now()));
  EXPECT_TRUE(log_.loggedContaining("error", "Error creating database with URL"));
  EXPECT_TRUE(log_.loggedContaining("error", "Datastore error: "));
  EXPECT_TRUE(log_.texts("warning").empty()) << "taken for corrupt";
  blocked.reset();

  // Once the lock is released, a new store finds the hit saved before, so the locked file was
  // kept.
  ASSERT_TRUE(locker->exec("COMMIT"));
  locker->close();
  auto hits = makeStore()->fetchHitsWithLimit(0);
  ASSERT_TRUE(hits) << hits.error().description();
  EXPECT_EQ(typesOf(*hits), std::vector<std::string>{"kept"});
}

// Each pass gets its own sandbox and log recorder, so the two file names are tested separately.
TEST_F(LMADataStoreTest, AStoreFileThatCannotBeOpenedIsLeftAlone) {
  // Something other than a database file stands at each path in turn.
  for (const char* file : {LMADataStore::kFileName, LMADataStore::kOldFileName}) {
    SCOPED_TRACE(file);
    platform::ScopedTemporarySandbox box;
    fvtest::AnalyticsLogRecorder log;
    const std::string blocker = box.sandbox().libraryDirectory() + "/" + file;
    ASSERT_TRUE(FileManager::createDirectory(blocker, platform::Intermediates::Create));
    ASSERT_TRUE(FileManager::writeAtomically(blocker + "/inside", platform::toBytes("x")));

    // Even with a directory at the path, the store still gives a 36-character client id. The
    // save's result is ignored because only what it leaves on disk is checked.
    auto store = makeStore();
    EXPECT_EQ(store->clientId().size(), 36u);
    store->addHit(hit("h", now()));
    (void)store->save();
    store.reset();
    // The directory and its contents survive, and only errors are logged, with no corruption
    // warning.
    EXPECT_TRUE(FileManager::fileExists(blocker + "/inside"));
    EXPECT_TRUE(log.texts("warning").empty()) << "taken for corrupt";
    EXPECT_TRUE(log.loggedContaining("error", "Error creating database with URL"));
  }
}

// An added hit is not seen by a second store until one of these two notifications is posted;
// posting either one saves it.
TEST_F(LMADataStoreTest, ResigningActiveOrTerminatingSavesPendingHits) {
  for (const char* name : {"UIApplicationWillResignActiveNotification", "UIApplicationWillTerminateNotification"}) {
    SCOPED_TRACE(name);
    platform::ScopedTemporarySandbox box;
    auto store = makeStore();
    store->addHit(hit("pending", now()));
    EXPECT_EQ(*makeStore()->hitCount(), 0);
    platform::NotificationCenter::defaultCenter().post(name);
    EXPECT_EQ(*makeStore()->hitCount(), 1);
  }
}

}  // namespace
}  // namespace fv
