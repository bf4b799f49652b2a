/*
 * Exercises the SQLite-backed store of lifetime-bound data layer values inside a temporary
 * sandbox, with a manual clock and one serial test queue. Every store the fixture builds uses that
 * queue, and drain() runs an empty sync on it, so each queued save, clear or load has finished
 * before anything is checked. load() pairs loadSaved with drain and returns what the callback
 * collected. Time moves only through advance(), which makes expiry exact. The across-launches
 * fixture holds the queue behind a gate while a data layer is built, so a listener is registered
 * before the saved values arrive.
 */
#include "tagmanager/datalayer/TAGDataLayerPersistentStoreImpl.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Json.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/Sqlite.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/datalayer/TAGDataLayer.h"

namespace fv {
namespace {

using fvtest::json;
using fvtest::keysOf;
using fvtest::jsonMap;
using platform::Dictionary;
using platform::Value;
using Lines = std::vector<std::string>;
using Recording = fvtest::RecordingDataLayerListener;

// Keeps the last list the store delivered. The store calls it on the queue, so tests read `loaded`
// only after drain().
class Collecting final : public TAGDataLayerPersistentStoreCallback {
 public:
  void onKeyValuesLoaded(std::vector<TAGKeyValue> keyValues) override { loaded = std::move(keyValues); }
  std::vector<TAGKeyValue> loaded;
};

// Builds keys prefix0 through prefix(count-1), each valued by its index. For example,
// numbered("old", 3) gives old0=0, old1=1, old2=2, in save order, so a test can tell which of the
// oldest rows were trimmed.
std::vector<TAGKeyValue> numbered(const std::string& prefix, int count) {
  std::vector<TAGKeyValue> out;
  for (int i = 0; i < count; ++i) out.emplace_back(prefix + std::to_string(i), i);
  return out;
}

class TAGDataLayerPersistentStoreImplTest : public ::testing::Test {
 protected:
  using Store = TAGDataLayerPersistentStoreImpl;

  // All stores made here share the default file name and the fixture's queue. Stores in one test
  // therefore read and write the same rows, one operation at a time.
  std::shared_ptr<Store> makeStore(std::uint32_t maxItems = Store::kDefaultMaxNumStoredItems) {
    return std::make_shared<Store>(Store::kDefaultDatabaseName, maxItems, queue);
  }
  // Every operation queued so far has run.
  void drain() { queue->sync([] {}); }
  // loadSaved only queues the read. The drain makes the callback's list complete before it is
  // returned.
  std::vector<TAGKeyValue> load(Store& store) {
    auto callback = std::make_shared<Collecting>();
    store.loadSaved(callback);
    drain();
    return callback->loaded;
  }
  // The clock takes seconds, so 1'000 ms becomes a duration of 1.0.
  void advance(double milliseconds) { clock->advance(platform::Duration(milliseconds / 1000.0)); }

  // Members are built in declaration order. The sandbox comes first, so databasePath() resolves
  // inside it. The scoped clock makes currentTimeInMilliseconds read this manual clock, as the
  // QuestionMarks test checks.
  platform::ScopedTemporarySandbox sandbox;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scopedClock{clock};
  fvtest::TagErrorLog log;
  fvtest::ScopedTagLogLevel level{TAGLogLevel::Info};
  std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::serial("test.datalayer.store");
};

// A first load on a missing file yields an empty list with no error, and it leaves the file
// created at the Library path.
TEST_F(TAGDataLayerPersistentStoreImplTest, AMissingDatabaseLoadsEmptyAndIsCreatedInTheLibrary) {
  auto store = makeStore();
  EXPECT_EQ(store->databaseName(), "lumo_tagmanager.db");
  EXPECT_EQ(store->maxNumStoredItems(), 2000u);
  EXPECT_EQ(store->databasePath(), sandbox.sandbox().libraryDirectory() + "/lumo_tagmanager.db");
  EXPECT_TRUE(load(*store).empty());
  EXPECT_TRUE(platform::FileManager::fileExists(store->databasePath()));
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(TAGDataLayerPersistentStoreImplTest, SavedValuesComeBackOldestFirstUntilTheyExpire) {
  auto store = makeStore();
  const Value list = platform::jsonDecode(R"([1, "two", {"three": 3.5}, null])").value();
  // The two "a.b" entries in one call stay as two rows, in the order given. All three rows expire
  // at now + 1'000 ms.
  store->saveKeyValues({{"a.b", "x"}, {"list", list}, {"a.b", "y"}}, 1'000);
  store->saveKeyValues({{"later", true}}, 5'000);
  // Keys that read as numbers come back exactly as written.
  store->saveKeyValues({{"1.50", 1}, {"01", 2}, {"1e3", 3}}, 5'000);
  EXPECT_EQ(load(*store), (std::vector<TAGKeyValue>{{"a.b", "x"},
                                                    {"list", list},
                                                    {"a.b", "y"},
                                                    {"later", true},
                                                    {"1.50", 1},
                                                    {"01", 2},
                                                    {"1e3", 3}}));
  // A row survives while now is before its expiry: at 999 ms all seven rows load.
  advance(999);
  EXPECT_EQ(load(*store).size(), 7u);
  advance(1);  // the first save expires exactly now
  EXPECT_EQ(keysOf(load(*store)), (Lines{"later", "1.50", "01", "1e3"}));
  // At 5'000 ms the second and third saves, made at time 0 with lifetime 5'000, reach their expiry
  // too.
  advance(4'000);
  EXPECT_TRUE(load(*store).empty());
  EXPECT_TRUE(log.errors().empty());
}

// Neither the largest uint64 lifetime nor the largest int64 lifetime wraps to an expiry in the
// past. Both rows still load after a century.
TEST_F(TAGDataLayerPersistentStoreImplTest, AHugeLifetimeSaturatesInsteadOfOverflowing) {
  auto store = makeStore();
  store->saveKeyValues({{"forever", 1}}, std::numeric_limits<std::uint64_t>::max());
  store->saveKeyValues({{"almost", 2}}, std::numeric_limits<std::int64_t>::max());
  // One hundred years of 365 days, in milliseconds: 3.1536e12.
  advance(100.0 * 365 * 86'400'000);
  EXPECT_EQ(keysOf(load(*store)), (Lines{"forever", "almost"}));
}

// 1'999 rows plus 3 new ones make 2'002 against a limit of 2'000. The two oldest rows, old0 and
// old1, are deleted and one info line is logged, which leaves old2 first and new2 last.
TEST_F(TAGDataLayerPersistentStoreImplTest, AFullStoreDeletesTheOldestRowsToMakeRoom) {
  auto store = makeStore();
  store->saveKeyValues(numbered("old", 1'999), 60'000);
  store->saveKeyValues(numbered("new", 3), 60'000);
  const auto loaded = load(*store);
  EXPECT_EQ(log.infos(), Lines{"DataLayer store full, deleting 2 entries to make room."});
  ASSERT_EQ(loaded.size(), 2'000u);
  EXPECT_EQ(loaded.front().key(), "old2");
  EXPECT_EQ(loaded.back().key(), "new2");
}

// With a limit of 5, saving 8 rows over 3 deletes all 3 old rows. All 8 new rows are kept even
// though they exceed the limit.
TEST_F(TAGDataLayerPersistentStoreImplTest, ASaveLargerThanTheLimitReplacesEveryRowAndIsKeptWhole) {
  auto store = makeStore(5);
  store->saveKeyValues(numbered("old", 3), 60'000);
  store->saveKeyValues(numbered("big", 8), 60'000);
  EXPECT_EQ(keysOf(load(*store)), keysOf(numbered("big", 8)));
  EXPECT_EQ(log.infos(), Lines{"DataLayer store full, deleting 3 entries to make room."});

  // Trimming far over the limit deletes in several statements, each within
  // SQLite's bound on parameters, and keeps working afterwards.
  log.clear();
  // Deletions never exceed the rows already stored. The 1'200 save removes only the 8 big rows.
  // The next save has 1'201 rows against 5 and deletes 1'196, leaving huge1196 to huge1199 plus
  // next0. The last save deletes one more row, huge1196.
  store->saveKeyValues(numbered("huge", 1'200), 60'000);
  store->saveKeyValues(numbered("next", 1), 60'000);
  store->saveKeyValues(numbered("last", 1), 60'000);
  const Lines keys = keysOf(load(*store));
  EXPECT_EQ(keys, (Lines{"huge1197", "huge1198", "huge1199", "next0", "last0"}));
  EXPECT_EQ(log.infos(), (Lines{"DataLayer store full, deleting 8 entries to make room.",
                                "DataLayer store full, deleting 1196 entries to make room.",
                                "DataLayer store full, deleting 1 entries to make room."}));
}

// Each case uses a fresh store on the same file. A prefix removes the key equal to it and keys
// that continue with a dot, so "ab" and "abc.x" survive "a". The empty prefix and "zz" remove
// nothing.
TEST_F(TAGDataLayerPersistentStoreImplTest, ClearingAPrefixRemovesTheKeyAndKeysBelowItExactly) {
  const Lines keys = {"a", "a.b", "a.b.c", "ab", "A.b", "a_b", "a_b.c", "axb.c", "A_B.c", "a%.x", "abc.x", "a%"};
  struct Case {
    const char* prefix;
    Lines gone;
  } cases[] = {
      {"a", {"a", "a.b", "a.b.c"}},
      {"a.b", {"a.b", "a.b.c"}},
      {"a_b", {"a_b", "a_b.c"}},  // "_" matches itself only, and case counts
      {"a%", {"a%.x", "a%"}},     // so does "%"
      {"", {}},
      {"zz", {}},
  };
  for (const auto& c : cases) {
    auto store = makeStore();
    ASSERT_TRUE(load(*store).empty());  // the rows of the case before have expired
    std::vector<TAGKeyValue> all;
    for (const auto& key : keys) all.emplace_back(key, 1);
    store->saveKeyValues(all, 60'000);
    // Both calls are queued on the serial queue, so the clear always runs after the save.
    store->clearKeysWithPrefix(c.prefix);
    Lines want;
    for (const auto& key : keys) {
      if (std::find(c.gone.begin(), c.gone.end(), key) == c.gone.end()) want.push_back(key);
    }
    EXPECT_EQ(keysOf(load(*store)), want) << c.prefix;
    advance(60'000);  // lets the rows of this case expire
  }
  EXPECT_TRUE(log.errors().empty());
}

// A row whose blob cannot be read is inserted directly, with an expiry that never passes. The next
// load skips it, logs one error and deletes it, so the second load logs nothing.
TEST_F(TAGDataLayerPersistentStoreImplTest, ARowWhoseValueNoLongerReadsIsSkippedAndDeleted) {
  auto store = makeStore();
  store->saveKeyValues({{"before", 1}}, 60'000);
  // The file and its table must exist before a second connection writes to them.
  drain();
  {
    auto db = platform::sqlite::Database::open(store->databasePath());
    ASSERT_TRUE(db);
    auto insert = db->prepare("INSERT INTO datalayer (key, value, expires) VALUES ('broken', x'00ff', ?)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bindInt64(1, std::numeric_limits<std::int64_t>::max()));
    ASSERT_TRUE(insert->step());
  }
  store->saveKeyValues({{"after", 2}}, 60'000);
  EXPECT_EQ(keysOf(load(*store)), (Lines{"before", "after"}));
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(log.errors()[0].rfind("Failed to read the saved value of broken, deleting it: ", 0), 0u) << log.errors()[0];
  log.clear();
  EXPECT_EQ(keysOf(load(*store)), (Lines{"before", "after"}));
  EXPECT_TRUE(log.errors().empty());
}

// A value that cannot be archived is dropped with one error line. The other entries in the same
// call are still saved.
TEST_F(TAGDataLayerPersistentStoreImplTest, AValueThatCannotBeArchivedIsLeftOutWithAnErrorLine) {
  auto store = makeStore();
  auto object = std::make_shared<platform::Object>();
  store->saveKeyValues({{"kept", 1}, {"object", Value(object)}}, 60'000);
  EXPECT_EQ(keysOf(load(*store)), Lines{"kept"});
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(log.errors()[0].rfind("Failed to archive the value of object, not saved: ", 0), 0u) << log.errors()[0];
}

// A directory at the database path makes every open fail. The data layer still reports loaded, and
// its clear still writes null into the model. Each of the four store operations logs its own open
// failure.
TEST_F(TAGDataLayerPersistentStoreImplTest, ADatabaseThatCannotBeOpenedLoadsEmptyAndSavesNothing) {
  auto store = makeStore();
  ASSERT_TRUE(platform::FileManager::createDirectory(store->databasePath(), platform::Intermediates::Create));
  auto layer = TAGDataLayer::create(store);
  drain();
  EXPECT_TRUE(layer->persistentStoreLoaded());
  layer->push(jsonMap(R"({"a": 1, "ltk": {"lifetime": "1h"}})"));
  layer->clearPersistentKeysWithPrefix("a");
  EXPECT_TRUE(load(*store).empty());
  EXPECT_EQ(layer->get("a"), TAGObject(Value()));
  // The first load, the save, the clear and the last load each tried.
  EXPECT_EQ(log.errors(), Lines(4, "Unable to open LTK database"));
  EXPECT_TRUE(platform::FileManager::isDirectory(store->databasePath()));
}

// Two stores on separate queues write the same file: 50 rounds of 4 rows each, 400 rows in all,
// far under the limit. The first store reads back every row, with no errors logged.
TEST_F(TAGDataLayerPersistentStoreImplTest, TwoStoresOnTheirOwnQueuesBothKeepEveryWrite) {
  auto other = platform::DispatchQueue::serial("test.datalayer.store.other");
  auto first = makeStore();
  auto second = std::make_shared<Store>(Store::kDefaultDatabaseName, Store::kDefaultMaxNumStoredItems, other);
  for (int round = 0; round < 50; ++round) {
    first->saveKeyValues(numbered("first." + std::to_string(round) + ".", 4), 60'000);
    second->saveKeyValues(numbered("second." + std::to_string(round) + ".", 4), 60'000);
  }
  drain();
  other->sync([] {});
  EXPECT_EQ(load(*first).size(), 400u);
  EXPECT_TRUE(log.errors().empty()) << log.errors().front();
}

TEST_F(TAGDataLayerPersistentStoreImplTest, QuestionMarks) {
  EXPECT_EQ(Store::questionMarks(0), "");
  EXPECT_EQ(Store::questionMarks(1), "?");
  EXPECT_EQ(Store::questionMarks(3), "?, ?, ?");
  // The store's time comes from the installed manual clock, as seconds × 1'000.
  EXPECT_EQ(Store::currentTimeInMilliseconds(), clock->now().secondsSince1970 * 1000.0);
}

// ---------------------------------------------------------------- across launches

class TAGDataLayerAcrossLaunchesTest : public TAGDataLayerPersistentStoreImplTest {
 protected:
  // A data layer on a fresh store over the same files, as a new process
  // makes one, set in `layer`; `listener` is registered before the saved
  // values arrive.
  void launch(std::shared_ptr<TAGDataLayer>& layer, const std::shared_ptr<TAGDataLayerListener>& listener = nullptr) {
    // The queue's first task waits on the gate, so the load queued by create() cannot run until
    // the listener is registered. The future is shared so the lambda's capture is copyable.
    std::promise<void> gate;
    queue->async([opened = gate.get_future().share()] { opened.wait(); });
    layer = TAGDataLayer::create(makeStore());
    if (listener) layer->registerListener(listener);
    gate.set_value();
  }
};

// Only pushes carrying an ltk lifetime are saved: "a" twice, "b.c", and "short" with 1 s. After
// 1'000 ms "short" has expired. The next process hears the three surviving rows in save order as
// expanded maps, before its own push.
TEST_F(TAGDataLayerAcrossLaunchesTest, ValuesPushedWithALifetimeArePushedAgainInTheNextProcess) {
  {
    std::shared_ptr<TAGDataLayer> first;
    launch(first);
    first->push(jsonMap(R"({"a": 1, "ltk": {"lifetime": "1h"}})"));
    first->push(jsonMap(R"({"a": 2, "b": {"c": "x"}, "ltk": {"lifetime": "1h"}})"));
    first->push(jsonMap(R"({"short": 1, "ltk": {"lifetime": "1s"}})"));
    first->push(jsonMap(R"({"unsaved": 1})"));
    drain();
  }
  advance(1'000);

  auto listener = std::make_shared<Recording>();
  std::shared_ptr<TAGDataLayer> second;
  launch(second, listener);
  second->push(jsonMap(R"({"now": 1})"));  // waits for the saved values
  EXPECT_EQ(listener->heard(), (std::vector<Dictionary>{jsonMap(R"({"a": 1})"), jsonMap(R"({"a": 2})"),
                                                        jsonMap(R"({"b": {"c": "x"}})"), jsonMap(R"({"now": 1})")}));
  EXPECT_EQ(second->get("a"), TAGObject(2));
  EXPECT_FALSE(second->get("short").hasValue());
  EXPECT_FALSE(second->get("unsaved").hasValue());
  // The lifetime entry itself is not among the saved rows, so it is not restored.
  EXPECT_FALSE(second->get("ltk").hasValue());
  // Restored values are not saved again.
  drain();
  // Still three rows, so the restore did not write the restored values back.
  EXPECT_EQ(load(*makeStore()).size(), 3u);
}

// A listener that throws on a restored row is logged, and the restore goes on. A listener that
// pushes during the restore, on the store's thread, is not made to wait for it.
TEST_F(TAGDataLayerAcrossLaunchesTest, ListenersThatPushOrRaiseDuringTheRestoreBlockNothing) {
  {
    std::shared_ptr<TAGDataLayer> first;
    launch(first);
    first->push(jsonMap(R"({"bad": 1, "event": "e", "ltk": {"lifetime": "1h"}})"));
    drain();
  }
  std::shared_ptr<TAGDataLayer> second;
  auto listener = std::make_shared<Recording>([&](const Dictionary& u) {
    if (u.contains("bad")) throw platform::Exception("ListenerFailure", "cannot take it");
    // A tag fired by the restored event writes to the data layer, on the
    // store's thread, during the restore.
    if (u.contains("event")) second->push(jsonMap(R"({"fired": true})"));
  });
  launch(second, listener);
  // Waits for the restore to finish on the queue.
  drain();
  ASSERT_TRUE(second->persistentStoreLoaded());
  second->push(jsonMap(R"({"after": 1})"));
  EXPECT_EQ(second->get("fired"), TAGObject(true));
  EXPECT_EQ(second->get("after"), TAGObject(1));
  EXPECT_EQ(log.errors(), Lines{"Failed to restore the saved value of bad: ListenerFailure: cannot take it"});
}

}  // namespace
}  // namespace fv
