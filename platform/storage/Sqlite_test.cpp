/*
 * Tests the SQLite wrappers against real database files in a fresh temporary directory per test:
 * round trips of every bound value kind, the modes of a new database and its journal, how failures
 * map to Errors, busy locks between two connections on one file, commit retry, rollback on scope
 * exit, statement reruns, and a statement outliving its Database. The openTable helper opens or
 * creates the file and ensures a table t whose k column is UNIQUE, and count reads its row count.
 */
#include "platform/storage/Sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

namespace platform::sqlite {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sqlite_test_XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so pattern then holds the
    // directory that was made.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const char* name) const { return (dir_ / name).string(); }

  Database openTable(const std::string& path) {
    auto db = Database::open(path);
    EXPECT_TRUE(db) << db.error().description();
    // IF NOT EXISTS lets two connections on one file both go through openTable.
    EXPECT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, k TEXT UNIQUE, v)"));
    return std::move(db).value();
  }

  std::int64_t count(Database& db) {
    auto s = db.prepare("SELECT COUNT(*) FROM t");
    // The row count is read only after step has given a row; outside a row the column would read
    // as 0.
    EXPECT_TRUE(s && s->step() && s->columnInt64(0) >= 0);
    return s->columnInt64(0);
  }

  fs::path dir_;
};

TEST_F(SqliteTest, BindsRoundTripEveryKindByIndexAndByName) {
  Database db = openTable(file("kinds.db"));
  const Bytes blob{0x00, 0xff, 0x00, 0x7f};
  // The s suffix keeps the embedded NUL; a plain literal would end the string at it.
  const std::string text = "a\0b \xc3\xa9"s;
  // ?1 and :v are parameters 1 and 2, so a case may bind the value by index 2 or by the name ":v"
  // and reach the same slot.
  auto insert = db.prepare("INSERT INTO t (k, v) VALUES (?1, :v)");
  ASSERT_TRUE(insert);
  const struct {
    const char* key;
    std::function<Status(Statement&)> bind;
    ColumnType type;
  } cases[] = {
      {"max", [](Statement& s) { return s.bindInt64(":v", std::numeric_limits<std::int64_t>::max()); },
       ColumnType::Integer},
      {"min", [](Statement& s) { return s.bindInt64(2, std::numeric_limits<std::int64_t>::min()); },
       ColumnType::Integer},
      {"double", [](Statement& s) { return s.bindDouble(":v", -0.125); }, ColumnType::Float},
      {"text", [&](Statement& s) { return s.bindText(":v", text); }, ColumnType::Text},
      {"empty text", [](Statement& s) { return s.bindText(2, ""); }, ColumnType::Text},
      {"blob", [&](Statement& s) { return s.bindBlob(":v", blob); }, ColumnType::Blob},
      {"empty blob", [](Statement& s) { return s.bindBlob(2, Bytes{}); }, ColumnType::Blob},
      {"null", [](Statement& s) { return s.bindNull(":v"); }, ColumnType::Null},
  };
  for (const auto& c : cases) {
    // Bindings stay across reset, but each case binds both parameters again, so no value leaks
    // into the next row.
    ASSERT_TRUE(insert->bindText(1, c.key));
    ASSERT_TRUE(c.bind(*insert)) << c.key;
    auto step = insert->step();
    ASSERT_TRUE(step) << step.error().description();
    EXPECT_EQ(*step, Step::Done);
    insert->reset();
  }

  auto select = db.prepare("SELECT v FROM t WHERE k = ?");
  ASSERT_TRUE(select);
  for (const auto& c : cases) {
    // The previous case left the statement on a row, so it is reset before the key is bound and
    // stepped.
    select->reset();
    ASSERT_TRUE(select->bindText(1, c.key));
    ASSERT_EQ(*select->step(), Step::Row) << c.key;
    // Empty text and an empty blob come back as Text and Blob, not Null, which shows kEmpty bound
    // them as empty values.
    EXPECT_EQ(select->columnType(0), c.type) << c.key;
  }
  // Each call reruns the same statement, so a result must be read before the next call moves it
  // on.
  const auto read = [&](const char* key) -> Statement& {
    select->reset();
    EXPECT_TRUE(select->bindText(1, key));
    EXPECT_EQ(*select->step(), Step::Row);
    return *select;
  };
  EXPECT_EQ(read("max").columnInt64(0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(read("min").columnInt64(0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read("double").columnDouble(0), -0.125);
  EXPECT_EQ(read("text").columnText(0), text);
  EXPECT_EQ(read("blob").columnBlob(0), blob);
  EXPECT_EQ(read("empty text").columnText(0), "");
  EXPECT_TRUE(read("empty blob").columnBlob(0).empty());
  EXPECT_TRUE(read("null").columnIsNull(0));
}

TEST_F(SqliteTest, ANewDatabaseAndItsJournalAreTheOwnersAlone) {
  const std::string path = file("owner.db");
  {
    Database db = openTable(path);
    auto transaction = db.beginTransaction(TransactionMode::Immediate);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(db.exec("INSERT INTO t (k, v) VALUES ('a', 1)"));
    // The rollback journal exists while the transaction writes.
    for (const auto& made : {path, path + "-journal"}) {
      struct stat info{};
      ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
      EXPECT_EQ(info.st_mode & 0777, 0600u) << made;
    }
    ASSERT_TRUE(transaction->commit());
  }
}

TEST_F(SqliteTest, FailuresComeBackAsErrorsWithSqlitesCodeAndMessage) {
  Database db = openTable(file("errors.db"));
  ASSERT_TRUE(db.exec("INSERT INTO t (k) VALUES ('taken')"));
  std::ofstream(file("not-a-db")) << "this is not a database file, just some text long enough to be a header";

  // A step that succeeds gives an Error of another domain and code 0, so the case fails instead of
  // passing silently.
  const auto stepError = [&](const char* sql) -> Error {
    auto s = db.prepare(sql);
    if (!s) return s.error();
    auto step = s->step();
    if (step) return Error("step gave no error", 0);
    return step.error();
  };
  const auto status = [](Status s) { return s ? Error("no error", 0) : s.error(); };
  const struct {
    const char* what;
    Error error;
    long code;
    const char* message;
  } cases[] = {
      {"bad SQL to prepare", db.prepare("SELEC 1").error(), kError, "syntax error"},
      {"bad SQL to exec", status(db.exec("CREATE TABLE u (a); CREAT TABLE v (b)")), kError, "syntax error"},
      {"missing table", db.prepare("SELECT * FROM nowhere").error(), kError, "no such table: nowhere"},
      {"unique violated", stepError("INSERT INTO t (k) VALUES ('taken')"), kConstraint, "UNIQUE constraint failed"},
      {"nothing to prepare", db.prepare("  -- only a comment").error(), kMisuse, "no SQL statement"},
      {"unknown name", status(db.prepare("SELECT :a")->bindText(":b", "x")), kRange, "no parameter named :b"},
      {"index out of range", status(db.prepare("SELECT ?")->bindInt64(2, 1)), kRange, "column index out of range"},
      {"missing file", Database::open(file("missing.db"), OpenMode::ReadWrite).error(), kCantOpen, "unable to open"},
      {"not a database", Database::open(file("not-a-db"))->prepare("SELECT * FROM t").error(), kNotADatabase,
       "file is not a database"},
      {"read-only", status(Database::open(file("errors.db"), OpenMode::ReadOnly)->exec("DELETE FROM t")), kReadOnly,
       "readonly"},
  };
  // Each case checks the domain, the primary code and that SQLite's message contains the expected
  // text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.domain(), kErrorDomain) << c.what;
    EXPECT_EQ(c.error.code(), c.code) << c.what << ": " << c.error.description();
    EXPECT_NE(c.error.localizedDescription().find(c.message), std::string::npos)
        << c.what << ": " << c.error.localizedDescription();
  }
  // The extended code tells which constraint failed (SQLITE_CONSTRAINT_UNIQUE).
  EXPECT_EQ(cases[3].error.userInfo().get(kExtendedCodeKey).asInt(), 2067);
  // The failed insert changed nothing, and the statement can be reused.
  EXPECT_EQ(count(db), 1);

  // After close() the object no longer holds the connection, so each further call answers kMisuse.
  db.close();
  EXPECT_EQ(db.exec("SELECT 1").error().code(), kMisuse);
  EXPECT_EQ(db.prepare("SELECT 1").error().code(), kMisuse);
}

TEST_F(SqliteTest, LockedDatabaseGivesBusyAfterTheTimeoutNotDone) {
  Database writer = openTable(file("locked.db"));
  Database other = openTable(file("locked.db"));
  // Only this connection waits, 20 ms, before giving up on the writer's lock.
  ASSERT_TRUE(other.setBusyTimeout(std::chrono::milliseconds(20)));

  // BEGIN IMMEDIATE takes the write lock at once, so other's insert cannot run until this
  // transaction ends.
  auto holding = writer.beginTransaction(TransactionMode::Immediate);
  ASSERT_TRUE(holding);
  auto insert = other.prepare("INSERT INTO t (k) VALUES ('late')");
  ASSERT_TRUE(insert);
  // The insert waits out the timeout and then fails with kBusy instead of answering Done.
  auto step = insert->step();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().code(), kBusy);
  auto immediate = other.beginTransaction(TransactionMode::Immediate);
  ASSERT_FALSE(immediate);
  EXPECT_EQ(immediate.error().code(), kBusy);

  ASSERT_TRUE(holding->commit());
  // Reset after the failed step, then rerun once the lock is released.
  insert->reset();
  EXPECT_EQ(*insert->step(), Step::Done);
  EXPECT_EQ(count(writer), 1);
}

TEST_F(SqliteTest, FailedCommitKeepsTheTransactionOpenForAnotherTry) {
  Database writer = openTable(file("commit.db"));
  Database reader = openTable(file("commit.db"));
  ASSERT_TRUE(reader.exec("INSERT INTO t (k) VALUES ('seen')"));

  // A reader inside a transaction holds a shared lock that blocks the
  // writer's commit.
  auto reading = reader.beginTransaction();
  ASSERT_TRUE(reading);
  // A deferred transaction takes its shared lock on its first read, and this count is that read.
  EXPECT_EQ(count(reader), 1);

  auto writing = writer.beginTransaction();
  ASSERT_TRUE(writing);
  ASSERT_TRUE(writer.exec("INSERT INTO t (k) VALUES ('new')"));
  // The commit needs the exclusive lock, which the reader's shared lock blocks, and with no busy
  // timeout it fails at once.
  auto commit = writing->commit();
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().code(), kBusy);
  // Still active, so the same Transaction can commit once the reader lets go.
  EXPECT_TRUE(writing->active());

  ASSERT_TRUE(reading->commit());
  ASSERT_TRUE(writing->commit());
  EXPECT_FALSE(writing->active());
  EXPECT_EQ(count(reader), 2);
}

TEST_F(SqliteTest, TransactionRollsBackOnScopeExitUnlessCommitted) {
  Database db = openTable(file("tx.db"));
  {
    EXPECT_FALSE(db.inTransaction());
    auto tx = db.beginTransaction();
    ASSERT_TRUE(tx);
    EXPECT_TRUE(db.inTransaction());
    ASSERT_TRUE(db.exec("INSERT INTO t (k) VALUES ('dropped')"));
    EXPECT_EQ(count(db), 1);
  }
  EXPECT_FALSE(db.inTransaction());
  EXPECT_EQ(count(db), 0);
  {
    auto tx = db.beginTransaction(TransactionMode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t (k) VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
    // The first commit finished the transaction, so finish answers kMisuse.
    EXPECT_EQ(tx->commit().error().code(), kMisuse);
  }
  EXPECT_EQ(count(db), 1);
  {
    auto tx = db.beginTransaction();
    ASSERT_TRUE(db.exec("DELETE FROM t"));
    ASSERT_TRUE(tx->rollback());
    EXPECT_FALSE(tx->active());
  }
  EXPECT_EQ(count(db), 1);
  // A transaction is finished before the next one starts.
  auto first = db.beginTransaction();
  ASSERT_TRUE(first);
  // SQLite refuses a BEGIN while first is open, so the second beginTransaction fails.
  EXPECT_FALSE(db.beginTransaction());
}

TEST_F(SqliteTest, StatementRerunsAndReportsRowIdsAndChanges) {
  Database db = openTable(file("rerun.db"));
  ASSERT_TRUE(db.exec("INSERT INTO t (k, v) VALUES ('a', 1); INSERT INTO t (k, v) VALUES ('b', 2);"));
  // Both inserts ran in one exec; the row id is that of the second.
  EXPECT_EQ(db.lastInsertRowId(), 2);

  auto update = db.prepare("UPDATE t SET v = ? WHERE v IS NOT NULL");
  ASSERT_TRUE(update && update->bindInt64(1, 7));
  // Both rows have a non-null v, so both become 7.
  EXPECT_EQ(*update->step(), Step::Done);
  EXPECT_EQ(db.changes(), 2);
  // clearBindings sets the parameter back to NULL, so nothing matches twice.
  update->reset();
  update->clearBindings();
  // The parameter is NULL now, so both rows, still 7, are set to NULL: two changes again.
  EXPECT_EQ(*update->step(), Step::Done);
  EXPECT_EQ(db.changes(), 2);
  update->reset();
  // No row has a non-null v any more, so the rerun changes none.
  EXPECT_EQ(*update->step(), Step::Done);
  EXPECT_EQ(db.changes(), 0);

  auto rows = db.prepare("SELECT k, v FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->columnCount(), 2);
  EXPECT_EQ(rows->columnName(1), "v");
  EXPECT_TRUE(rows->columnIsNull(0));  // no row yet
  std::string seen;
  while (*rows->step() == Step::Row) seen += rows->columnText(0) + std::to_string(rows->columnInt64(1)) + ",";
  EXPECT_EQ(seen, "a0,b0,");
  // Step gave Done, so no row is ready and the column reads as empty.
  EXPECT_EQ(rows->columnText(0), "");  // past the last row
  EXPECT_EQ(rows->sql(), "SELECT k, v FROM t ORDER BY id");
}

// The Database goes out of scope inside the lambda, but the returned Statement shares the
// connection and can still step.
TEST_F(SqliteTest, StatementKeepsItsConnectionAfterTheDatabaseIsGone) {
  auto statement = [&] {
    Database db = openTable(file("outlive.db"));
    EXPECT_TRUE(db.exec("INSERT INTO t (k) VALUES ('x')"));
    return std::move(db.prepare("SELECT k FROM t")).value();
  }();
  ASSERT_EQ(*statement.step(), Step::Row);
  EXPECT_EQ(statement.columnText(0), "x");
}

}  // namespace
}  // namespace platform::sqlite
