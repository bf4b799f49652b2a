/*
 * Tests HistoryDBUtils, each test with its own sandbox: the texts of the mode and state codes, odd
 * values that must round-trip and match only themselves, the filters and the newest-first order,
 * repointed paths, deletes by id, an old database directory being moved, a missing table or file
 * being made again, and concurrent writers. record() builds one row of a successful transfer that
 * the tests then adjust.
 */
#include "data/db/HistoryDBUtils.h"

#include <gtest/gtest.h>

#include "data/base/InternalStorageUtils.h"
#include "data/DataTestSupport.h"
#include "platform/core/Format.h"
#include "platform/storage/FileManager.h"

namespace fv {
namespace {

using platform::FileManager;
using Rows = std::vector<std::vector<std::string>>;

HistoryRecord record(std::string key, std::string mode, std::string path, std::string time,
                     std::string detailed = "STATE_FINISHED_SUCCESS") {
  HistoryRecord r;
  r.key = std::move(key);
  r.mode = std::move(mode);
  r.path = std::move(path);
  // rfind gives npos when there is no '/', and npos + 1 wraps to 0, so a path without a slash
  // becomes the whole name.
  r.name = r.path.substr(r.path.rfind('/') + 1);
  r.length = "10";
  r.modifiedTime = time;
  // The modified time and the transfer time get the same stamp, so the transfer time alone sets
  // the order.
  r.transferredDatetime = std::move(time);
  r.state = "STATE_FINISHED";
  r.detailedState = std::move(detailed);
  r.expiresTime = "0";
  r.link = "https://example.org/k";
  r.succeedCount = "1";
  r.thumbFilePath = "";
  return r;
}

class HistoryDBUtilsTest : public ::testing::Test {
 protected:
  platform::ScopedTemporarySandbox box_;
};

// Each code is checked against all three converters. Only the named codes are listed, and those
// between and beyond them give "STATE_UNKNOWN".
TEST_F(HistoryDBUtilsTest, StateAndModeTexts) {
  struct Case {
    int code;
    const char* mode;
    const char* state;
    const char* detailed;
  } cases[] = {
      {0, "NONE", "STATE_UNKNOWN", "STATE_FINISHED_SUCCESS"},
      {1, "SEND_TO_DEVICES", "STATE_FINISHED", "STATE_FINISHED_CANCEL"},
      {2, "UPLOAD_TO_SERVER", "STATE_ERROR", "STATE_FINISHED_ERROR"},
      {3, "RECEIVE", "STATE_UNKNOWN", "STATE_ERROR_UNKNOWN"},
      {4, "NONE", "STATE_UNKNOWN", "STATE_ERROR_SERVER_WRONG_PROTOCOL"},
      {5, "NONE", "STATE_UNKNOWN", "STATE_ERROR_SERVER_NETWORK"},
      {6, "NONE", "STATE_UNKNOWN", "STATE_UNKNOWN"},
      {9, "NONE", "STATE_UNKNOWN", "STATE_UNKNOWN"},
      {99, "NONE", "STATE_UNKNOWN", "STATE_UNKNOWN"},
      {100, "NONE", "STATE_PREPARING", "STATE_PREPARING_REQUEST_KEY"},
      {101, "NONE", "STATE_TRANSFERRING", "STATE_PREPARING_UPDATED_KEY"},
      {105, "NONE", "STATE_UNKNOWN", "STATE_PREPARING_WAIT_NETWORK"},
      {109, "NONE", "STATE_UNKNOWN", "STATE_TRANSFERRING_START_NEW_FILE"},
      {113, "NONE", "STATE_UNKNOWN", "STATE_ERROR_WRONG_KEY"},
      {122, "NONE", "STATE_UNKNOWN", "STATE_ERROR_FILE_READ_FAILED"},
      {123, "NONE", "STATE_UNKNOWN", "STATE_UNKNOWN"},
      {-1, "NONE", "STATE_UNKNOWN", "STATE_UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(HistoryDBUtils::getTransferModeString(c.code), c.mode);
    EXPECT_EQ(HistoryDBUtils::getStateToString(c.code), c.state);
    EXPECT_EQ(HistoryDBUtils::getDetailedStateToString(c.code), c.detailed);
  }
}

TEST_F(HistoryDBUtilsTest, QuotedAndOddValuesRoundTripAndMatchOnlyThemselves) {
  // The values include quotes, column names, SQL text, non-ASCII bytes and an empty string. Each
  // one is the key, the name and part of the path of its own row.
  const std::string odd[] = {
      "say \"hi\"", "it's", "KEY", "FILE_PATH", "x\" OR \"1\"=\"1", "\xe5\x86\x99\xe7\x9c\x9f.jpg",
      "; DROP TABLE HISTORY; --", "",
  };
  for (const std::string& value : odd) {
    auto r = record(value, "RECEIVE", "/docs/" + value, "1400000000");
    r.name = value;
    ASSERT_TRUE(HistoryDBUtils::insertWithKey(r)) << value;
  }
  for (const std::string& value : odd) {
    SCOPED_TRACE(value);
    // Each key finds only its own row, so a key equal to a column name such as "KEY" is compared
    // as a value, never read as a column.
    EXPECT_EQ(HistoryDBUtils::query({"FILE_NAME", "FILE_PATH"}, value), (Rows{{value, "/docs/" + value}}));
  }
  // One deletion by key and one by path, the second taking the row keyed "FILE_PATH". That leaves
  // 8 − 2 = 6 RECEIVE rows.
  ASSERT_TRUE(HistoryDBUtils::deleteWithKey("KEY", std::nullopt));
  ASSERT_TRUE(HistoryDBUtils::deleteWithKey(std::nullopt, "/docs/FILE_PATH"));
  EXPECT_EQ(HistoryDBUtils::query({"KEY"}, "RECEIVE", std::nullopt).size(), std::size(odd) - 2);
  // The row whose key contains quotes survives both deletions.
  EXPECT_TRUE(HistoryDBUtils::query({"KEY"}, "say \"hi\"").size() == 1);
}

// Five rows: three of key 111 sent at 100, 200 and 200 (the last with an error state), 222
// received at 300, and 333 uploaded at 300.
TEST_F(HistoryDBUtilsTest, QueriesFollowModeStateAndKeyNewestFirst) {
  ASSERT_TRUE(HistoryDBUtils::insertWithKey(record("111", "SEND_TO_DEVICES", "/a/1.jpg", "1400000100")));
  ASSERT_TRUE(HistoryDBUtils::insertWithKey(record("222", "RECEIVE", "/a/2.jpg", "1400000300")));
  ASSERT_TRUE(HistoryDBUtils::insertWithKey(record("111", "SEND_TO_DEVICES", "/a/3.jpg", "1400000200")));
  ASSERT_TRUE(HistoryDBUtils::insertWithKey(
      record("111", "SEND_TO_DEVICES", "/a/4.jpg", "1400000200", "STATE_ERROR_FILE_NETWORK")));
  ASSERT_TRUE(HistoryDBUtils::insertWithKey(record("333", "UPLOAD_TO_SERVER", "/a/5.jpg", "1400000300")));

  auto paths = [](const std::vector<platform::Dictionary>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.get("FILE_PATH").asString());
    return out;
  };
  using Paths = std::vector<std::string>;
  const std::string success = "STATE_FINISHED_SUCCESS";
  struct Case {
    const char* what;
    OptionalText mode;
    OptionalText detailed;
    Paths expected;
  } cases[] = {
      {"mode and state", "SEND_TO_DEVICES", success, {"/a/3.jpg", "/a/1.jpg"}},
      {"mode only", "SEND_TO_DEVICES", std::nullopt, {"/a/3.jpg", "/a/4.jpg", "/a/1.jpg"}},
      {"state only, all modes", std::nullopt, success, {"/a/2.jpg", "/a/5.jpg", "/a/3.jpg", "/a/1.jpg"}},
      {"neither", std::nullopt, std::nullopt, {}},
      {"no such mode", "NONE", success, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(paths(HistoryDBUtils::query({"FILE_PATH", "KEY"}, c.mode, c.detailed)), c.expected);
  }
  auto rows = HistoryDBUtils::query({"KEY", "FILE_PATH", "ID"}, "UPLOAD_TO_SERVER", std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  // A requested ID comes back as text, and the keys keep the requested order.
  EXPECT_EQ(rows[0].keys(), (std::vector<std::string>{"KEY", "FILE_PATH", "ID"}));
  EXPECT_EQ(rows[0].get("KEY"), platform::Value("333"));

  // Key 111's error row /a/4.jpg is left out, because this query returns only successful rows.
  EXPECT_EQ(HistoryDBUtils::query({"FILE_PATH"}, "111"), (Rows{{"/a/3.jpg"}, {"/a/1.jpg"}}));
  EXPECT_EQ(HistoryDBUtils::query({"FILE_PATH"}, "999"), Rows{});
  EXPECT_EQ(HistoryDBUtils::query({}, "111"), Rows{});
  // Column lists are checked, never pasted into the statement.
  EXPECT_EQ(HistoryDBUtils::query({"FILE_PATH", "KEY FROM HISTORY --"}, "111"), Rows{});
  // A function call as a column fails the name check, so the query gives no rows.
  EXPECT_TRUE(HistoryDBUtils::query({"sqlite_version()"}, "SEND_TO_DEVICES", std::nullopt).empty());
}

TEST_F(HistoryDBUtilsTest, RepointingAPathUpdatesEveryRowThatNamesIt) {
  for (const char* key : {"111", "222", "333"}) {
    ASSERT_TRUE(HistoryDBUtils::insertWithKey(record(key, "RECEIVE", "/docs/p.jpg", "1400000000")));
  }
  ASSERT_TRUE(HistoryDBUtils::insertWithKey(record("111", "RECEIVE", "/docs/other.jpg", "1400000000")));

  ASSERT_TRUE(HistoryDBUtils::updatePath("assets-library://asset/1", "333", std::nullopt, "/docs/p.jpg"));
  // Rows are written with an empty identification, so "not-empty" matches no row. The call still
  // succeeds while changing nothing.
  ASSERT_TRUE(HistoryDBUtils::updatePath("assets-library://asset/1", "333", "not-empty", "/docs/p.jpg"));
  EXPECT_EQ(HistoryDBUtils::query({"FILE_PATH"}, "333"), (Rows{{"assets-library://asset/1"}}));

  // With no key, every row still naming /docs/p.jpg changes: those of 111 and 222. 333's row
  // already holds asset 1 and keeps it.
  ASSERT_TRUE(HistoryDBUtils::updatePath("assets-library://asset/2", std::nullopt, std::nullopt, "/docs/p.jpg"));
  EXPECT_EQ(HistoryDBUtils::query({"FILE_PATH"}, "111"), (Rows{{"assets-library://asset/2"}, {"/docs/other.jpg"}}));
  EXPECT_EQ(HistoryDBUtils::query({"FILE_PATH"}, "222"), (Rows{{"assets-library://asset/2"}}));
  EXPECT_EQ(HistoryDBUtils::query({"FILE_PATH"}, "333"), (Rows{{"assets-library://asset/1"}}));
  // Neither key nor path is refused, so false comes back and nothing is deleted.
  EXPECT_FALSE(HistoryDBUtils::deleteWithKey(std::nullopt, std::nullopt));
}

TEST_F(HistoryDBUtilsTest, DeletingByIdRemovesExactlyTheListedRows) {
  // Two uploads of one key with the same file: only the listed row goes.
  ASSERT_TRUE(HistoryDBUtils::insertWithKey(record("111", "UPLOAD_TO_SERVER", "/a/1.jpg", "1400000100")));
  ASSERT_TRUE(HistoryDBUtils::insertWithKey(record("111", "UPLOAD_TO_SERVER", "/a/1.jpg", "1400000200")));
  ASSERT_TRUE(HistoryDBUtils::insertWithKey(record("222", "UPLOAD_TO_SERVER", "/a/2.jpg", "1400000300")));
  auto rows = HistoryDBUtils::query({"ID", "TRANSFERRED_DATETIME"}, "111");
  ASSERT_EQ(rows.size(), 2u);
  // Rows come newest first, so the second row is the older upload.
  const std::string older = rows[1][0];
  EXPECT_TRUE(HistoryDBUtils::deleteWithIds({}));
  // "1 OR 1=1" is bound as one id and removes nothing. Only the older row goes.
  EXPECT_TRUE(HistoryDBUtils::deleteWithIds({older, "1 OR 1=1"}));
  EXPECT_EQ(HistoryDBUtils::query({"TRANSFERRED_DATETIME"}, "111"), (Rows{{"1400000200"}}));
  EXPECT_EQ(HistoryDBUtils::query({"KEY"}, "222").size(), 1u);
}

TEST_F(HistoryDBUtilsTest, AnOldDatabaseDirectoryMovesIntoTheLibrary) {
  const std::string oldDir = InternalStorageUtils::getTempDirectory() + "/DB";
  ASSERT_TRUE(FileManager::createDirectory(oldDir, platform::Intermediates::Create));
  // The old file has the same schema under the temporary directory's "DB" folder.
  ASSERT_TRUE(fvtest::execSql(oldDir + "/history.db",
                               "CREATE TABLE HISTORY (ID INTEGER PRIMARY KEY AUTOINCREMENT, KEY TEXT, "
                               "IDENTIFICATION TEXT, TRANSFER_MODE TEXT, FILE_PATH TEXT, FILE_NAME TEXT, "
                               "FILE_LENGTH TEXT, FILE_MODIFIEDTIME TEXT, TRANSFERRED_DATETIME TEXT, "
                               "TRNASFERRED_STATE TEXT, TRNASFERRED_DETAILEDSTATE TEXT, EXPIRES_TIME TEXT, "
                               "LINK TEXT, SUCCEED_COUNT TEXT, THUMBNAIL_FILE_PATH TEXT);"
                               "INSERT INTO HISTORY (KEY, TRNASFERRED_DETAILEDSTATE, FILE_PATH) "
                               "VALUES ('old', 'STATE_FINISHED_SUCCESS', '/old.jpg');"));

  // The first call moves the old directory into place. Its row is readable, and the old folder is
  // gone.
  EXPECT_EQ(HistoryDBUtils::query({"FILE_PATH"}, "old"), (Rows{{"/old.jpg"}}));
  EXPECT_FALSE(FileManager::fileExists(oldDir));
  EXPECT_EQ(HistoryDBUtils::path(), InternalStorageUtils::getDBDirectory() + "/history.db");
}

TEST_F(HistoryDBUtilsTest, AFileWhoseTableWasNeverMadeGainsIt) {
  ASSERT_TRUE(FileManager::createDirectory(InternalStorageUtils::getDBDirectory(), platform::Intermediates::Create));
  // A zero-byte file exists at the path, so the table is created inside it on the next call.
  ASSERT_TRUE(FileManager::writeAtomically(HistoryDBUtils::path(), std::vector<std::uint8_t>{}));
  ASSERT_TRUE(HistoryDBUtils::insertWithKey(record("123", "RECEIVE", "/docs/a.jpg", "1400000000")));
  EXPECT_EQ(HistoryDBUtils::query({"FILE_PATH"}, "123"), (Rows{{"/docs/a.jpg"}}));
}

TEST_F(HistoryDBUtilsTest, AFileRemovedWhileRunningIsMadeAgainByTheNextCall) {
  ASSERT_TRUE(HistoryDBUtils::insertWithKey(record("111", "RECEIVE", "/docs/a.jpg", "1400000000")));
  // The file vanishes after a write. The next insert makes file and table again, and the earlier
  // row is lost with the file.
  ASSERT_TRUE(FileManager::removeItem(HistoryDBUtils::path()));

  EXPECT_TRUE(HistoryDBUtils::insertWithKey(record("222", "RECEIVE", "/docs/b.jpg", "1400000001")));
  EXPECT_EQ(HistoryDBUtils::query({"FILE_PATH"}, "222"), (Rows{{"/docs/b.jpg"}}));
  EXPECT_EQ(HistoryDBUtils::query({"FILE_PATH"}, "111"), Rows{});
}

TEST(HistoryDBUtilsConcurrencyTest, ConcurrentWritersLoseAndDuplicateNothing) {
  fvtest::ScopedMemorySandbox box;
  constexpr int kThreads = 8;
  constexpr int kRows = 500;
  // 8 threads × 500 rows, with each key and path unique to its thread and index.
  const int written = fvtest::countConcurrentSuccesses(kThreads, kRows, [](int t, int i) {
    return HistoryDBUtils::insertWithKey(
        record(platform::format("%d-%d", t, i), "RECEIVE", platform::format("/docs/%d/%d", t, i), "1400000000"));
  });
  EXPECT_EQ(written, kThreads * kRows);
  const std::string db = HistoryDBUtils::path();
  // 4000 rows and 4000 distinct keys: no insert was lost and none was written twice.
  EXPECT_EQ(fvtest::scalar(db, "SELECT COUNT(*) FROM HISTORY"), kThreads * kRows);
  EXPECT_EQ(fvtest::scalar(db, "SELECT COUNT(DISTINCT KEY) FROM HISTORY"), kThreads * kRows);
}

}  // namespace
}  // namespace fv
