// The data disk cache and its index: what reaches "cache.db" and the files,
// what a trim takes, what a session's logout takes, and what a damaged
// index may not do. Access times come from the manual clock.

#include "social/cache/PZDataDiskCache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/core/Url.h"
#include "platform/storage/Sandbox.h"
#include "social/base/PZDynamicFrameworkLoader.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/cache/PZCacheIndex.h"
#include "social/session/PZAccessTokenData.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionTokenCachingStrategy.h"
#include "testing/RunTogether.h"
#include "testing/TemporaryDirectory.h"

namespace fv {
namespace {

namespace db = dynamic_sqlite;

// One row of "cache_index" as the tests read it: `uuid` is the data file's name inside the cache
// folder and `key` is the key derived from the URL.
struct IndexRow {
  std::string uuid;
  std::string key;
  double accessTime = 0;
  int fileSize = 0;
};

// Every byte of the buffer equals `fill`. Tests compare contents by dereferencing, so two calls
// with the same arguments compare equal.
PZDataDiskCache::Data cacheBytes(std::size_t size, char fill = 'x') {
  return std::make_shared<const platform::Bytes>(size, static_cast<std::uint8_t>(fill));
}

// The text must parse, because the parsed result is dereferenced without a check.
platform::Url cacheUrl(const std::string& text) { return *platform::Url::parse(text); }

// Reads the whole file as raw bytes. A file that cannot be opened reads as an empty string.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `sql` on "cache.db" in `folder` with a connection of its own.
void runOnIndex(const std::filesystem::path& folder, const std::string& sql,
                const std::function<void(sqlite3_stmt*)>& row = nullptr) {
  // The database is opened read-write but without create. A missing "cache.db" therefore fails the
  // assertion instead of quietly making an empty database.
  sqlite3* handle = nullptr;
  ASSERT_EQ(db::sqlite3_open_v2((folder / "cache.db").c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The cache's own queue may be reading the index at this moment.
  ASSERT_EQ(db::sqlite3_exec(handle, "PRAGMA busy_timeout = 10000", nullptr, nullptr, nullptr), SQLITE_OK);
  // Each result row goes to `row` when one is given. Ending on anything but SQLITE_DONE fails the
  // test, so an error in the middle of a scan is not read as a short result.
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(db::sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
  int step;
  while ((step = db::sqlite3_step(statement)) == SQLITE_ROW)
    if (row) row(statement);
  EXPECT_EQ(step, SQLITE_DONE);
  db::sqlite3_finalize(statement);
  db::sqlite3_close(handle);
}

// Members are built in declaration order: fresh client, manual clock, clock scope, folder. They
// are destroyed in reverse, so the cache is released before the folder is removed and before the
// clock scope ends.
class PZDataDiskCacheTest : public ::testing::Test {
 protected:
  // SetUp runs after the members are built, so the cache is made while the manual clock is already
  // installed.
  void SetUp() override { cache = PZDataDiskCache::create(dir.path().string()); }
  // The index's queue may still be at work (its first look at the disk
  // usage): it must be done before the folder goes.
  void TearDown() override {
    if (cache) cache->waitUntilIdle();
  }

  // Waits first so that background writes and index updates queued so far show in the rows.
  // Ordering by key gives comparisons a stable order.
  std::vector<IndexRow> rows() {
    cache->waitUntilIdle();
    std::vector<IndexRow> found;
    runOnIndex(dir.path(), "SELECT uuid, key, access_time, file_size FROM cache_index ORDER BY key",
               [&](sqlite3_stmt* s) {
                 found.push_back({reinterpret_cast<const char*>(db::sqlite3_column_text(s, 0)),
                                  reinterpret_cast<const char*>(db::sqlite3_column_text(s, 1)),
                                  db::sqlite3_column_double(s, 2), db::sqlite3_column_int(s, 3)});
               });
    return found;
  }
  std::vector<std::string> keys() {
    std::vector<std::string> found;
    for (const auto& row : rows()) found.push_back(row.key);
    return found;
  }
  // The data files in the cache folder, by name.
  std::vector<std::string> dataFiles() {
    cache->waitUntilIdle();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("cache.db")) names.push_back(name);
    }
    std::ranges::sort(names);
    return names;
  }
  // The clock moves one second before each store, so every entry stored this way has its own,
  // later access time.
  void store(const std::string& url, std::size_t size) {
    clock->advance(platform::Duration(1.0));
    cache->setData(cacheBytes(size), cacheUrl(url));
  }

  fvtest::ScopedFreshSocialClient fresh;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock{clock};
  fvtest::TemporaryDirectory dir{"pz-cache"};
  std::shared_ptr<PZDataDiskCache> cache;
};

// The second store makes a new file and row. The old file is gone afterwards, so only the new uuid
// names a file.
TEST_F(PZDataDiskCacheTest, StoringAUrlTwiceKeepsOneRowWithTheSecondFile) {
  const auto url = cacheUrl("https://graph.example/me/picture");
  cache->setData(cacheBytes(10, 'a'), url);
  const auto first = rows();
  ASSERT_EQ(first.size(), 1u);
  cache->setData(cacheBytes(20, 'b'), url);
  const auto second = rows();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].uuid, first[0].uuid);
  EXPECT_EQ(second[0].fileSize, 20);
  EXPECT_EQ(dataFiles(), std::vector<std::string>{second[0].uuid});

  // With the memory layer emptied, the read below must come from the data file on disk.
  cache->removeAllMemoryData();
  EXPECT_EQ(*cache->dataForURL(url), *cacheBytes(20, 'b'));
  EXPECT_EQ(fileText(dir.path() / second[0].uuid), std::string(20, 'b'));
}

TEST_F(PZDataDiskCacheTest, ReadsComeFromMemoryOrDiskAndUnknownUrlsTouchNothing) {
  const auto url = cacheUrl("https://cdn.example/p/1.jpg");
  cache->setData(cacheBytes(100, 'p'), url);
  const auto before = rows();
  EXPECT_EQ(*cache->dataForURL(url), *cacheBytes(100, 'p'));
  cache->removeAllMemoryData();
  EXPECT_EQ(*cache->dataForURL(url), *cacheBytes(100, 'p'));

  // A miss must write nothing: the database bytes stay identical after looking up an unknown URL.
  const std::string dbBefore = fileText(dir.path() / "cache.db");
  EXPECT_FALSE(cache->dataForURL(cacheUrl("https://cdn.example/p/unknown.jpg")));
  EXPECT_EQ(fileText(dir.path() / "cache.db"), dbBefore);
  EXPECT_EQ(dataFiles().size(), 1u);

  // A data file gone missing reads as a miss; its row stays.
  std::filesystem::remove(dir.path() / before[0].uuid);
  cache->removeAllMemoryData();
  EXPECT_FALSE(cache->dataForURL(url));
  EXPECT_EQ(rows().size(), 1u);

  // Removing the URL drops the row and brings the index's usage back to zero.
  cache->removeDataForUrl(url);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(cache->index()->currentDiskUsage(), 0u);
}

// Capacity is 1000, and the trim aims at 80% of it, 800. In case 3, usage reaches 1100 after the
// third store, so the excess is 300. The oldest entry is 700, which already exceeds 300, so no
// entry is removed.
TEST_F(PZDataDiskCacheTest, TrimmingDropsTheOldestEntriesWithinTheExcessOverEightyPercent) {
  const struct {
    const char* name;
    // Size and clock step before each store ("0" stores at the same time).
    std::vector<std::pair<int, double>> stores;
    std::vector<std::string> remaining;
  } cases[] = {
      // 1200 > 1000: the excess over 800 is 400, so only the oldest 300 go.
      {"oldest first", {{300, 1}, {300, 1}, {300, 1}, {300, 1}}, {"/1", "/2", "/3"}},
      // Two entries of one access time each count only their own size.
      {"equal times", {{300, 1}, {300, 0}, {300, 1}, {300, 1}}, {"/2", "/3"}},
      // The oldest alone is larger than the excess (300): nothing goes.
      {"larger than the excess", {{700, 1}, {300, 1}, {100, 1}}, {"/0", "/1", "/2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fvtest::TemporaryDirectory folder{"pz-trim"};
    // Each case gets its own folder and cache, replacing the fixture's cache. The cache is reset
    // at the end of the loop, before the folder's destructor runs.
    cache = PZDataDiskCache::create(folder.path().string());
    // A capacity of 1000 lets stores of a few hundred bytes push usage past the limit.
    cache->index()->setDiskCapacity(1000);
    int n = 0;
    for (const auto& [size, step] : c.stores) {
      // A step of 0 stores the entry at the same access time as the previous one. Case 2 depends
      // on this: "/0" and "/1" share the oldest time, and both leave even though together they
      // exceed the 400 excess.
      clock->advance(platform::Duration(step));
      cache->setData(cacheBytes(static_cast<std::size_t>(size)), cacheUrl("https://t.example/" + std::to_string(n++)));
    }
    cache->waitUntilIdle();
    std::vector<std::string> kept;
    runOnIndex(folder.path(), "SELECT key FROM cache_index ORDER BY key", [&](sqlite3_stmt* s) {
      kept.push_back(std::string(reinterpret_cast<const char*>(db::sqlite3_column_text(s, 0))).substr(17));
    });
    EXPECT_EQ(kept, c.remaining);
    int sum = 0;
    runOnIndex(folder.path(), "SELECT file_size FROM cache_index",
               [&](sqlite3_stmt* s) { sum += db::sqlite3_column_int(s, 0); });
    // The index's running usage must equal the sum of the sizes in the rows that remain after the
    // trim.
    EXPECT_EQ(cache->index()->currentDiskUsage(), static_cast<std::uint32_t>(sum));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path()))
      if (!entry.path().filename().string().starts_with("cache.db")) ++files;
    // One data file per remaining row: the files of trimmed entries were deleted as well.
    EXPECT_EQ(files, c.remaining.size());
    cache.reset();
  }
}

// The entry cache holds one entry. The read at time 7 updates "old" only in that entry, and the
// new time reaches the database when storing "third" evicts it. On "fourth", usage is 1200 and the
// excess is 400. The oldest row is then "new" (time 2, 300 bytes), so "new" is the entry removed.
TEST_F(PZDataDiskCacheTest, ARecentReadKeepsAnEntryFromTheTrimOnceWrittenBack) {
  cache->index()->setDiskCapacity(1000);
  cache->index()->setEntryCacheCountLimit(1);
  store("https://t.example/old", 300);
  store("https://t.example/new", 300);
  clock->advance(platform::Duration(5.0));
  cache->waitUntilIdle();  // the files are written in the background
  // The read must go through the index, not the memory layer, so that it marks the entry as
  // accessed.
  cache->removeAllMemoryData();
  ASSERT_TRUE(cache->dataForURL(cacheUrl("https://t.example/old")));  // dirty, newest now
  store("https://t.example/third", 300);  // evicts "old", writing its access time back
  store("https://t.example/fourth", 300);
  EXPECT_EQ(keys(), (std::vector<std::string>{"https://t.example/fourth", "https://t.example/old",
                                              "https://t.example/third"}));
}

// Reopening sums the rows: 1000 + 2345 = 3345.
TEST_F(PZDataDiskCacheTest, AReopenedIndexStartsWithTheSumOfItsRows) {
  store("https://r.example/a", 1000);
  store("https://r.example/b", 2345);
  // Waits before dropping the first cache so that its queued file writes finish before a second
  // cache opens the same folder.
  cache->waitUntilIdle();
  cache.reset();
  cache = PZDataDiskCache::create(dir.path().string());
  cache->waitUntilIdle();
  EXPECT_EQ(cache->index()->currentDiskUsage(), 3345u);
  EXPECT_EQ(*cache->dataForURL(cacheUrl("https://r.example/b")), *cacheBytes(2345));
}

TEST_F(PZDataDiskCacheTest, TheIndexNeverHoldsAnAccessTokenOnlyItsDigest) {
  // The token appears percent-encoded in the URL. The digest is taken of its decoded form, so
  // "%2B" becomes "+".
  const std::string token = "EAAB-disk-secret_%2B9";
  const auto url = cacheUrl("https://graph.example/me?fields=id&access_token=" + token + "&format=json");
  cache->setData(cacheBytes(10), url);
  const auto found = rows();
  ASSERT_EQ(found.size(), 1u);
  const std::string digest = PZDataDiskCache::tokenDigest("EAAB-disk-secret_+9");
  EXPECT_EQ(found[0].key, "https://graph.example/me?fields=id&access_token=" + digest + "&format=json");
  // Every file in the folder is scanned, "cache.db" included, so the token's text may appear
  // nowhere on disk.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(fileText(entry.path()).find("EAAB-disk-secret"), std::string::npos) << entry.path();
  // Looking up the original URL derives the same key, so the entry is still found.
  EXPECT_TRUE(cache->dataForURL(url));
}

TEST_F(PZDataDiskCacheTest, LogoutTakesUntokenedEntriesAndTheSessionsOwnOnly) {
  // Decoded, `mine` is "EAAB_mine%", the session's token. `other` checks that "_" and "%" are
  // matched as plain characters, not as wildcards.
  const std::string mine = "EAAB_mine%25";
  const std::string other = "EAABxmine%25";  // equal but for where "mine" has "_"
  const std::vector<std::pair<std::string, bool>> urls = {
      {"https://cdn.example/pic.jpg", false},
      {"https://graph.example/me?access_token=" + mine, false},
      {"https://graph.example/me/friends?limit=5&access_token=" + mine, false},
      {"https://graph.example/me?access_token=" + other, true},
      {"https://graph.example/me?access_token=EAAB-someone-else", true},
  };
  // The flag in each pair is whether the entry should survive the logout. The token-free picture
  // URL is expected to go.
  for (const auto& [url, kept] : urls) cache->setData(cacheBytes(10), cacheUrl(url));

  PZSettings::setDefaultAppID("123");
  auto session = PZSession::create();
  ASSERT_TRUE(session->openFromAccessTokenData(
      PZAccessTokenData::createTokenFromString("EAAB_mine%", {}, clock->now().addingSeconds(3600),
                                               PZSessionLoginType::PlazaApplication, clock->now()),
      nullptr));
  cache->removeDataForSession(session);

  std::vector<std::string> expected;
  for (const auto& [url, kept] : urls)
    if (kept) expected.push_back(PZDataDiskCache::cacheKeyForURL(cacheUrl(url)));
  std::ranges::sort(expected);
  EXPECT_EQ(keys(), expected);
  EXPECT_EQ(dataFiles().size(), expected.size());
  // The memory layer forgets the same entries and keeps the others.
  for (const auto& [url, kept] : urls) EXPECT_EQ(cache->dataForURL(cacheUrl(url)) != nullptr, kept) << url;
}

// The keys include "_", "%" and a backslash. The removals below must match these literally.
TEST_F(PZDataDiskCacheTest, FragmentsMatchAsPlainText) {
  for (const char* key : {"k/a_c", "k/abc", "k/a%c", "k/aXYc", "k/a\\c"})
    cache->index()->storeFileForKey(key, *cacheBytes(1));
  // Each removal takes only the key that literally contains its fragment: "k/a_c" goes but "k/abc"
  // stays, and "k/a%c" goes but "k/aXYc" stays. The sorted result follows byte order: "X" comes
  // before the backslash, which comes before "b".
  cache->index()->removeEntries("a_c", PZCacheIndex::FragmentMatch::Containing);
  cache->index()->removeEntries("a%c", PZCacheIndex::FragmentMatch::Containing);
  EXPECT_EQ(keys(), (std::vector<std::string>{"k/aXYc", "k/a\\c", "k/abc"}));
  // `Excluding` removes every key that lacks the fragment, and none of the remaining keys contains
  // "a_c".
  cache->index()->removeEntries("a_c", PZCacheIndex::FragmentMatch::Excluding);
  EXPECT_TRUE(keys().empty());
}

// Two rows give a file name that points out of the cache folder. The read must miss and both
// removals must drop the rows, while the file they name keeps its content.
TEST_F(PZDataDiskCacheTest, ARowNamingAnotherFileIsDroppedAndThatFileLeftAlone) {
  const auto victim = dir.path().parent_path() / (dir.path().filename().string() + "-victim");
  std::ofstream(victim) << "keep me";
  const std::string name = "../" + victim.filename().string();
  // The values follow the table's column order: uuid, key, access time, file size.
  runOnIndex(dir.path(), "INSERT INTO cache_index VALUES ('" + name + "', 'https://x.example/a', 1.0, 7)");
  runOnIndex(dir.path(), "INSERT INTO cache_index VALUES ('" + name + "', 'https://x.example/b', 1.0, 7)");

  EXPECT_FALSE(cache->dataForURL(cacheUrl("https://x.example/a")));
  cache->removeDataForUrl(cacheUrl("https://x.example/a"));
  cache->index()->removeEntries("x.example", PZCacheIndex::FragmentMatch::Containing);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(fileText(victim), "keep me");
  std::filesystem::remove(victim);
}

// Each folder must leave the cache without an index. Storing, reading and removing then do
// nothing, an error is logged, and the helper returns how many files remain in the folder.
TEST_F(PZDataDiskCacheTest, WithoutAUsableIndexNothingIsCachedAndNothingCrashes) {
  const auto tryCache = [&](const std::filesystem::path& folder) {
    platform::LogCapture log;
    auto broken = PZDataDiskCache::create(folder.string());
    EXPECT_FALSE(broken->index());
    const auto url = cacheUrl("https://n.example/a");
    broken->setData(cacheBytes(10), url);
    EXPECT_FALSE(broken->dataForURL(url));
    broken->removeDataForUrl(url);
    broken->waitUntilIdle();
    EXPECT_TRUE(log.contains("PZDiskCache error: "));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++files;
    return files;
  };

  fvtest::TemporaryDirectory damaged{"pz-damaged"};
  // Fills "cache.db" with bytes that do not form a database.
  std::ofstream(damaged.path() / "cache.db") << std::string(4096, '\x5a');
  EXPECT_EQ(tryCache(damaged.path()), 1u);  // the damaged file alone

  fvtest::TemporaryDirectory missing{"pz-nosqlite"};
  // The fixture's own index must not be working on its queue while SQLite
  // goes away: a statement it could not finalize would keep its connection.
  cache->waitUntilIdle();
  // Points the SQLite loader at a path with no library. The folder must stay empty, so not even
  // "cache.db" gets made. The reset afterwards restores the loader for later tests.
  PZDynamicFrameworkLoader::setSqlitePath("/nonexistent/libsqlite3.so.0");
  EXPECT_EQ(tryCache(missing.path()), 0u);
  PZDynamicFrameworkLoader::reset();
}

// Small limits force trims, entry evictions and memory evictions during the run. Each thread uses
// 12 URLs. It stores when i % 3 == 0, reads when i % 3 == 1, and removes only when i is 14, 35 or
// 56. A read may see another thread's data, so it checks only that the size is at least 1000.
TEST_F(PZDataDiskCacheTest, EightThreadsStoringReadingAndRemovingLeaveAConsistentIndex) {
  cache->index()->setDiskCapacity(64 * 1024);
  cache->index()->setEntryCacheCountLimit(8);
  cache->setCacheSizeMemory(16 * 1024);
  std::vector<std::function<void()>> roles;
  for (int t = 0; t < 8; ++t) {
    roles.push_back([this, t] {
      for (int i = 0; i < 60; ++i) {
        const auto url = cacheUrl("https://c.example/" + std::to_string((t + i) % 12));
        if (i % 3 == 0) {
          cache->setData(cacheBytes(1000 + static_cast<std::size_t>(i), static_cast<char>('a' + t)), url);
        } else if (i % 3 == 1) {
          auto data = cache->dataForURL(url);
          EXPECT_TRUE(!data || data->size() >= 1000u);
        } else if (i % 7 == 0) {
          cache->removeDataForUrl(url);
        }
      }
    });
  }
  fvtest::runTogether(roles);
  cache->waitUntilIdle();
  cache->waitUntilIdle();  // work queued by the first round
  std::set<std::string> named;
  // Consistency is checked both ways: every row names an existing file, and every data file is
  // named by a row.
  for (const auto& row : rows()) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / row.uuid)) << row.key;
    named.insert(row.uuid);
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("cache.db")) continue;
    EXPECT_TRUE(named.count(name)) << "a file with no row: " << name;
  }
}

// The shared cache lives in the sandbox's Caches. Closing a session whose token is "EAAB-closing"
// must remove that token's entry and keep the other token's.
TEST_F(PZDataDiskCacheTest, ClosingASessionAndClearingItsTokenRemovesItsEntries) {
  auto shared = PZDataDiskCache::sharedCache();
  ASSERT_TRUE(shared->index());
  EXPECT_EQ(shared->dataCachePath(), platform::Sandbox::current()->cachesDirectory() + "/DataDiskCache");
  shared->setData(cacheBytes(10), cacheUrl("https://graph.example/me?access_token=EAAB-closing"));
  shared->setData(cacheBytes(10), cacheUrl("https://graph.example/me?access_token=EAAB-staying"));

  PZSettings::setDefaultAppID("123");
  auto session = PZSession::create();
  ASSERT_TRUE(session->openFromAccessTokenData(
      PZAccessTokenData::createTokenFromString("EAAB-closing", {}, clock->now().addingSeconds(3600),
                                               PZSessionLoginType::PlazaApplication, clock->now()),
      nullptr));
  session->closeAndClearTokenInformation();
  // Waits so that any work queued by the close has run before the reads below.
  shared->waitUntilIdle();
  EXPECT_FALSE(shared->dataForURL(cacheUrl("https://graph.example/me?access_token=EAAB-closing")));
  EXPECT_TRUE(shared->dataForURL(cacheUrl("https://graph.example/me?access_token=EAAB-staying")));
}

}  // namespace
}  // namespace fv
