/*
 * Tests the transfer-history table: ranking by activity this week, pruning on insert, the
 * on_server substitution, refusal of an empty id, mode words, and concurrent inserts. Rows with
 * chosen ages are written straight into the database file with SQL, bypassing the class, because
 * insertDeviceId always stamps the current time. Each fixture test runs inside a
 * ScopedTemporarySandbox, and the database path is taken from that sandbox's DB directory.
 */
#include "data/db/TransferHistoryDB.h"

#include <gtest/gtest.h>

#include "data/base/InternalStorageUtils.h"
#include "data/DataTestSupport.h"
#include "platform/core/Format.h"

namespace fv {
namespace {

using Ids = std::vector<std::string>;

class TransferHistoryDBTest : public ::testing::Test {
 protected:
  // This must match TransferHistoryDB::kDBFileName inside the same DB directory, or the backdated
  // rows would land in a different file.
  std::string file() const { return InternalStorageUtils::getDBDirectory() + "/ftha.db"; }
  // A record of `id` made `days` days ago (fractions of a day allowed).
  void recordDaysAgo(const std::string& id, double days) {
    // `days` is formatted with %f, so 0.01 becomes "-0.010000 days". The id is pasted into a
    // quoted literal, so ids used here must not contain quotes.
    ASSERT_TRUE(fvtest::execSql(
        file(), platform::format("INSERT INTO ftha (device_id, transfer_key, transfer_mode, create_date) VALUES "
                                 "('%@', 'k', 'send', datetime('now', '-%f days'))",
                                 id, days)));
  }

  platform::ScopedTemporarySandbox box_;
};

// Trace of the ranking: "weekly" has 3 rows inside 7 days and "today" has 1. The rest have 0
// recent rows and order by their newest row: last-month (20 days), two-old (30 days; its two rows
// group into one id), then ancient (100 days).
TEST_F(TransferHistoryDBTest, RecentDevicesRankByTransfersThisWeekThenByTheNewest) {
  TransferHistoryDB db;
  // An empty table gives nullopt, not an empty vector.
  EXPECT_EQ(db.selectDeviceIdsLatest(10), std::nullopt);
  for (double days : {3.0, 4.0, 5.0}) recordDaysAgo("weekly", days);
  recordDaysAgo("today", 0.01);
  recordDaysAgo("last-month", 20);
  recordDaysAgo("two-old", 30);
  recordDaysAgo("two-old", 31);
  recordDaysAgo("ancient", 100);

  struct Case {
    int n;
    Ids expected;
  } cases[] = {
      {-1, {"weekly", "today", "last-month", "two-old", "ancient"}},
      {2, {"weekly", "today"}},
      {0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto ids = db.selectDeviceIdsLatest(c.n);
    if (c.expected.empty()) {
      EXPECT_EQ(ids, std::nullopt);
    } else {
      EXPECT_EQ(ids, c.expected);
    }
  }

  // Inserting prunes records older than 90 days; no peer means the server.
  ASSERT_TRUE(db.insertDeviceId("", "123456", TransferHistoryDB::kModeSend));
  // The insert pruned "ancient" (over 90 days). on_server ties with "today" at one recent row but
  // has the newer row, so it ranks second.
  EXPECT_EQ(db.selectDeviceIdsLatest(-1), (Ids{"weekly", "on_server", "today", "last-month", "two-old"}));
  ASSERT_TRUE(db.deleteByDeviceId("weekly"));
  // The empty id is refused rather than deleting anything.
  EXPECT_FALSE(db.deleteByDeviceId(""));
  // With "weekly" gone, on_server leads.
  EXPECT_EQ(db.selectDeviceIdsLatest(1), (Ids{"on_server"}));
}

// Each mode is inserted with its word as transfer_key, so the row can be found again. The device
// id "it's" is matched in SQL as 'it''s', which proves the bound parameter stored the quote
// literally.
TEST_F(TransferHistoryDBTest, ModesAreStoredAsWords) {
  TransferHistoryDB db;
  struct Case {
    int mode;
    const char* word;
  } cases[] = {{1, "send"}, {2, "recv"}, {3, "push"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    ASSERT_TRUE(db.insertDeviceId("it's", c.word, c.mode));
    EXPECT_EQ(TransferHistoryDB::getTrasnferMode(c.word), c.mode);
    EXPECT_EQ(fvtest::scalar(file(), platform::format("SELECT COUNT(*) FROM ftha WHERE transfer_key='%@' AND "
                                                       "transfer_mode='%@' AND device_id='it''s'",
                                                       c.word, c.word)),
              1);
  }
  // Modes 0 and 4 lie outside 1..3, so both are refused.
  EXPECT_FALSE(db.insertDeviceId("d", "k", 0));
  EXPECT_FALSE(db.insertDeviceId("d", "k", 4));
  EXPECT_EQ(TransferHistoryDB::getTrasnferMode("SEND"), 0);
}

// Eight threads each insert 500 rows, each insert through its own TransferHistoryDB instance. Keys
// "t-i" are unique per row, so a total count and a distinct-key count both equal to 4000 show that
// no insert was lost or duplicated. Modes cycle through 1, 2 and 3 with 1 + i % 3.
TEST(TransferHistoryDBConcurrencyTest, ConcurrentRecordsAreAllKept) {
  fvtest::ScopedMemorySandbox box;
  constexpr int kThreads = 8;
  constexpr int kRows = 500;
  const int written = fvtest::countConcurrentSuccesses(kThreads, kRows, [](int t, int i) {
    return TransferHistoryDB().insertDeviceId(platform::format("d%d", t), platform::format("%d-%d", t, i), 1 + i % 3);
  });
  EXPECT_EQ(written, kThreads * kRows);
  const std::string file = InternalStorageUtils::getDBDirectory() + "/ftha.db";
  EXPECT_EQ(fvtest::scalar(file, "SELECT COUNT(*) FROM ftha"), kThreads * kRows);
  EXPECT_EQ(fvtest::scalar(file, "SELECT COUNT(DISTINCT transfer_key) FROM ftha"), kThreads * kRows);
}

}  // namespace
}  // namespace fv
