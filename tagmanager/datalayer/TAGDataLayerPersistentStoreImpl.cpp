/*
 * Keeps data layer values in a SQLite table of rows holding key bytes, an archived value blob and
 * an expiry in milliseconds since 1970. The public methods archive values on the calling thread
 * and queue closures on a dispatch queue; each closure takes Core's operationMutex, opens the
 * database and prepares its statements, does its work, and closes everything again, so no
 * connection outlives one operation. Every load and save first deletes expired rows; a save that
 * would exceed the row limit deletes the oldest rows by id. A load calls its callback even when
 * reading fails.
 */
#include "tagmanager/datalayer/TAGDataLayerPersistentStoreImpl.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>

#include "analytics/TAGLog.h"
#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "platform/storage/KeyedArchive.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/Sqlite.h"

namespace fv {

namespace sqlite = platform::sqlite;
using platform::format;
using platform::Result;

namespace {

// The fixed names every statement is made from.
constexpr const char* kTable = "datalayer";
// Column names; ID orders rows by insertion.
constexpr const char* kId = "ID";
constexpr const char* kKey = "key";
constexpr const char* kValue = "value";
constexpr const char* kExpires = "expires";

// Rows deleted by one statement: well below SQLite's limit on bound
// parameters, however many rows a large save has to push out.
constexpr std::size_t kIdsPerDelete = 500;

// Expiry used when now plus the lifetime would overflow.
constexpr std::int64_t kLatestExpiryMillis = std::numeric_limits<std::int64_t>::max();

platform::ByteView bytesOf(const std::string& text) {
  // A view over the string's own bytes, with no copy made.
  return platform::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The connection's message for a step that did not run to its end.
std::string failure(const Result<sqlite::Step>& step) {
  // A step that returned a value but not Done must have produced a row.
  return step ? std::string("statement returned a row") : step.error().localizedDescription();
}

bool ranToEnd(const Result<sqlite::Step>& step) { return step && *step == sqlite::Step::Done; }

std::int64_t nowInMillis() {
  const double now = TAGDataLayerPersistentStoreImpl::currentTimeInMilliseconds();
  // Value::asInt truncates and saturates where a plain conversion could be
  // undefined.
  return std::max<std::int64_t>(0, platform::Value(now).asInt());
}

// Nothing thrown leaves a queued operation.
void logFailure(const char* what, std::exception_ptr error) {
  std::string reason;
  try {
    // Rethrown only to read its message.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown exception";
  }
  TAGLog::error(format("Failed to %s data layer values: %@", what, reason));
}

}  // namespace

// The database side of the store. Everything below is touched by queued
// operations only, one at a time (operationMutex makes that so even on a
// queue that is not serial).
struct TAGDataLayerPersistentStoreImpl::Core {
  Core(std::string name, std::uint32_t max, std::shared_ptr<platform::Sandbox> box)
      : databaseName(std::move(name)), maxNumStoredItems(max), sandbox(std::move(box)) {}

  // Fixed at construction.
  const std::string databaseName;
  // Row limit that makeRoomForEntries enforces before each save.
  const std::uint32_t maxNumStoredItems;
  const std::shared_ptr<platform::Sandbox> sandbox;

  // Taken by every queued operation, so even a concurrent queue runs them one at a time.
  platform::Mutex operationMutex;
  // Present only while an operation runs; closeDatabase clears it afterwards.
  std::optional<sqlite::Database> database GUARDED_BY(operationMutex);
  std::optional<sqlite::Statement> insertAnEntryStmt GUARDED_BY(operationMutex);
  std::optional<sqlite::Statement> queryNumberEntriesStmt GUARDED_BY(operationMutex);
  std::optional<sqlite::Statement> queryAllEntriesStmt GUARDED_BY(operationMutex);
  std::optional<sqlite::Statement> queryEntryIdsStmt GUARDED_BY(operationMutex);
  std::optional<sqlite::Statement> deleteOlderThanStmt GUARDED_BY(operationMutex);

  std::string path() const {
    const std::string library = sandbox ? sandbox->libraryDirectory() : std::string();
    // No sandbox or no library directory gives an empty path, which makes opening fail without a
    // log line.
    return library.empty() ? std::string() : library + "/" + databaseName;
  }

  // ---- opening and closing

  bool openDatabaseAndInitStatements() REQUIRES(operationMutex) {
    // Already open within this operation, so statements are not prepared twice.
    if (database) return true;
    const std::string file = path();
    if (file.empty()) return false;
    auto opened = sqlite::Database::open(file);
    if (!opened) {
      // Nothing kept, so the next operation tries again.
      TAGLog::error("Unable to open LTK database");
      return false;
    }
    // From here on every failure must close again, so the next call starts from nothing.
    database.emplace(std::move(opened).value());
    // Another store (a second manager in this sandbox) may hold the write
    // lock for a moment: wait for it rather than lose the write.
    (void)database->setBusyTimeout(std::chrono::seconds(5));

    // IF NOT EXISTS in the statement also covers a table another connection creates meanwhile.
    if (!tablePresent(kTable)) {
      const std::string create =
          format("CREATE TABLE IF NOT EXISTS %@ ( '%@' INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, '%@' STRING NOT "
                 "NULL, '%@' BLOB NOT NULL, '%@' INTEGER NOT NULL);",
                 kTable, kId, kKey, kValue, kExpires);
      auto statement = prepareSql(create, "create maps table");
      std::string message;
      if (!statement) {
        message = statement.error().localizedDescription();
      } else if (auto step = statement->step(); !ranToEnd(step)) {
        message = failure(step);
      }
      if (!message.empty()) {
        TAGLog::error(format("Error initializing LTK database: %s", message));
        // Closed so the next operation retries opening instead of using a half-initialized
        // connection.
        closeDatabase();
        return false;
      }
    }

    std::string message;
    // Keeps only the first error's message but still tries every statement.
    const auto prepare = [&](std::optional<sqlite::Statement>& slot, const std::string& sql, const char* description)
                             REQUIRES(operationMutex) {
      auto statement = prepareSql(sql, description);
      if (statement) {
        slot.emplace(std::move(statement).value());
      } else if (message.empty()) {
        message = statement.error().localizedDescription();
      }
    };
    prepare(queryNumberEntriesStmt, format("SELECT COUNT(*) FROM %@", kTable), "query number of stored entries");
    prepare(deleteOlderThanStmt, format("DELETE from %@ WHERE %@ <= ?;", kTable, kExpires), "delete old Entries");
    prepare(insertAnEntryStmt, format("INSERT INTO %@ (%@, %@, %@) VALUES (?, ?, ?)", kTable, kKey, kValue, kExpires),
            "insert an entry");
    // AUTOINCREMENT never reuses an id, so ascending ids are oldest first; the limit caps how many
    // come back.
    prepare(queryEntryIdsStmt, format("SELECT %@ FROM %@ ORDER BY %@ ASC Limit ?", kId, kTable, kId),
            "fetch entryIds");
    // The row id comes along so that a row whose value no longer reads can
    // be deleted.
    prepare(queryAllEntriesStmt, format("SELECT %@, %@, %@ FROM %@ ORDER BY %@", kKey, kValue, kId, kTable, kId),
            "query data");
    // Any missing statement closes everything, so code after a true return may dereference each
    // statement optional.
    if (!message.empty()) {
      TAGLog::error(format("Error initializing LTK database: %s", message));
      closeDatabase();
      return false;
    }
    return true;
  }

  bool tablePresent(const char* name) REQUIRES(operationMutex) {
    if (!database) return false;
    auto statement = database->prepare(format("SELECT name FROM sqlite_master WHERE type='table' AND name='%@'", name));
    if (!statement) {
      TAGLog::error(format("Error: Failed to prepare table exists stmt: %s", statement.error().localizedDescription()));
      return false;
    }
    auto step = statement->step();
    // A returned row means the table exists.
    return step && *step == sqlite::Step::Row;
  }

  Result<sqlite::Statement> prepareSql(const std::string& sql, const char* description) REQUIRES(operationMutex) {
    // Gives an error rather than touching a connection that is not open.
    if (!database) return platform::Error(sqlite::kErrorDomain, sqlite::kMisuse);
    auto statement = database->prepare(sql);
    if (!statement) {
      TAGLog::error(format("Error: Failed to prepare %@ statement: %d", description, statement.error().code()));
    }
    return statement;
  }

  void closeDatabase() REQUIRES(operationMutex) {
    // Statements go before the connection they were prepared on.
    deleteOlderThanStmt.reset();
    insertAnEntryStmt.reset();
    queryNumberEntriesStmt.reset();
    queryEntryIdsStmt.reset();
    queryAllEntriesStmt.reset();
    database.reset();
  }

  // ---- operations

  std::vector<TAGKeyValue> loadSingleThreaded() REQUIRES(operationMutex) {
    std::vector<TAGKeyValue> loaded;
    if (!openDatabaseAndInitStatements()) return loaded;
    // Expired rows go first so they are never delivered.
    deleteEntriesOlderThan(nowInMillis());

    std::vector<std::int64_t> unreadable;
    // Ordered by id, so values arrive oldest first as the callback expects.
    auto& query = *queryAllEntriesStmt;
    for (;;) {
      auto step = query.step();
      // An error ends the read just like Done; what was read so far is still delivered.
      if (!step || *step != sqlite::Step::Row) break;
      const std::string key = query.columnText(0);
      auto value = platform::KeyedArchive::unarchive(query.columnBlob(1));
      if (value) {
        loaded.emplace_back(key, std::move(value).value());
      } else {
        TAGLog::error(format("Failed to read the saved value of %@, deleting it: %@", key,
                             value.error().localizedDescription()));
        // Column 2 is the row id, kept so the bad row can be deleted.
        unreadable.push_back(query.columnInt64(2));
      }
    }
    // Reset before deleting so the read statement is finished with the table.
    query.reset();
    deleteEntries(unreadable);
    closeDatabase();
    return loaded;
  }

  void saveSingleThreaded(const std::vector<TAGKeyAndSerialized>& entries, std::uint64_t lifetimeInMillis)
      REQUIRES(operationMutex) {
    if (!openDatabaseAndInitStatements()) return;
    // One transaction: the save is whole or not at all, and costs one sync
    // to the disk rather than one per row.
    auto transaction = database->beginTransaction(sqlite::TransactionMode::Immediate);
    const std::int64_t now = nowInMillis();
    deleteEntriesOlderThan(now);
    // Room is made before writing, so the new rows themselves are never deleted.
    makeRoomForEntries(entries.size());
    // Positive, as nowInMillis is never negative. With now 5,000 and a lifetime of 900,000 the
    // expiry is 905,000; a lifetime at least max − now gives kLatestExpiryMillis.
    const std::uint64_t room = static_cast<std::uint64_t>(kLatestExpiryMillis - now);
    const std::int64_t expires =
        lifetimeInMillis >= room ? kLatestExpiryMillis : now + static_cast<std::int64_t>(lifetimeInMillis);
    writeEntriesToDatabase(entries, expires);
    if (transaction) {
      if (auto committed = transaction->commit(); !committed) {
        TAGLog::error(format("Failed to insert data: %s", committed.error().localizedDescription()));
      }
    }
    closeDatabase();
  }

  // Deletes the key itself and every key below it, compared byte for byte:
  // no pattern, so "_" and "%" in the prefix are plain characters and case
  // counts. Keys are compared as bytes whichever way a row stored them.
  void clearKeysWithPrefixSingleThreaded(const std::string& prefix) REQUIRES(operationMutex) {
    if (!openDatabaseAndInitStatements()) return;
    {
      // ?1 matches the key itself and ?2 the key plus a dot, byte for byte: prefix "a" deletes "a"
      // and "a.b" but not "ab".
      auto statement = prepareSql(format("DELETE from %@ WHERE CAST(%@ AS BLOB) = ?1 OR substr(CAST(%@ AS BLOB), 1, "
                                         "length(?2)) = ?2;",
                                         kTable, kKey, kKey),
                                  "delete entries with key prefix");
      if (statement) {
        const std::string below = prefix + ".";
        (void)statement->bindBlob(1, bytesOf(prefix));
        (void)statement->bindBlob(2, bytesOf(below));
        // Only an error is logged; Done or a row counts as success.
        if (auto step = statement->step(); !step) {
          TAGLog::error(
              format("Error: Failed to delete entries from database: %s", step.error().localizedDescription()));
        }
      }
    }
    closeDatabase();
  }

  // ---- steps

  void deleteEntriesOlderThan(std::int64_t now) REQUIRES(operationMutex) {
    // "<= now": a row expiring this very millisecond is deleted.
    auto& statement = *deleteOlderThanStmt;
    (void)statement.bindInt64(1, now);
    if (auto step = statement.step(); !ranToEnd(step)) {
      TAGLog::error(format("Error: Failed to delete older entries: %s", failure(step)));
    }
    statement.reset();
  }

  std::uint32_t numStoredEntries() REQUIRES(operationMutex) {
    auto& statement = *queryNumberEntriesStmt;
    auto step = statement.step();
    // On error 0 is returned, so makeRoomForEntries deletes nothing.
    if (!step) {
      TAGLog::error(
          format("Error: Failed to retrieve number of entries from database: %s", step.error().localizedDescription()));
      statement.reset();
      return 0;
    }
    const std::int64_t count = statement.columnInt64(0);
    statement.reset();
    // Clamped so a negative or oversized count cannot wrap in the cast.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(count, 0, std::numeric_limits<std::uint32_t>::max()));
  }

  void makeRoomForEntries(std::size_t count) REQUIRES(operationMutex) {
    // Rows stored minus limit plus rows coming: limit 100, 98 stored, 5 coming gives 3 oldest
    // deleted. With more coming than the limit, every existing row may go and the table still ends
    // above it.
    const std::int64_t excess = static_cast<std::int64_t>(numStoredEntries()) -
                                static_cast<std::int64_t>(maxNumStoredItems) + static_cast<std::int64_t>(count);
    if (excess <= 0) return;
    const auto ids = peekEntryIds(
        static_cast<std::uint32_t>(std::min<std::int64_t>(excess, std::numeric_limits<std::uint32_t>::max())));
    TAGLog::info(format("DataLayer store full, deleting %lu entries to make room.", ids.size()));
    deleteEntries(ids);
  }

  std::vector<std::int64_t> peekEntryIds(std::uint32_t maxEntries) REQUIRES(operationMutex) {
    std::vector<std::int64_t> ids;
    // Zero would ask for no rows at all, so it is refused before binding.
    if (maxEntries == 0) {
      TAGLog::warning("Invalid maxEntries specified. Skipping.");
      return ids;
    }
    auto& statement = *queryEntryIdsStmt;
    (void)statement.bindInt64(1, maxEntries);
    for (;;) {
      auto step = statement.step();
      if (!step || *step != sqlite::Step::Row) break;
      ids.push_back(statement.columnInt64(0));
    }
    statement.reset();
    return ids;
  }

  // In statements of at most kIdsPerDelete rows each.
  void deleteEntries(const std::vector<std::int64_t>& ids) REQUIRES(operationMutex) {
    // 1,200 ids give statements of 500, 500 and 200.
    for (std::size_t from = 0; from < ids.size(); from += kIdsPerDelete) {
      const std::size_t count = std::min(kIdsPerDelete, ids.size() - from);
      // Prepared per chunk because the number of placeholders changes.
      auto statement = prepareSql(
          format("DELETE from %@ WHERE %@ IN (%@);", kTable, kId, TAGDataLayerPersistentStoreImpl::questionMarks(count)),
          "delete old Entries");
      // A chunk whose statement fails to prepare is skipped; the remaining chunks still run.
      if (!statement) continue;
      for (std::size_t i = 0; i < count; ++i) (void)statement->bindInt64(static_cast<int>(i + 1), ids[from + i]);
      if (auto step = statement->step(); !step) {
        TAGLog::error(format("Error: Failed to delete entries from database: %s", step.error().localizedDescription()));
      }
    }
  }

  void writeEntriesToDatabase(const std::vector<TAGKeyAndSerialized>& entries, std::int64_t expires)
      REQUIRES(operationMutex) {
    auto& statement = *insertAnEntryStmt;
    for (const auto& entry : entries) {
      // The key goes in as bytes: the column's declared type would turn a
      // key that reads as a number ("1.50", "01") into that number.
      (void)statement.bindBlob(1, bytesOf(entry.key()));
      (void)statement.bindBlob(2, entry.serialized());
      (void)statement.bindInt64(3, expires);
      // A failed row is logged and the remaining rows are still written.
      if (auto step = statement.step(); !ranToEnd(step)) {
        TAGLog::error(format("Failed to insert data: %s", failure(step)));
      }
      // Reset so the same statement can be bound again for the next row.
      statement.reset();
    }
  }
};

// A serial queue of its own by default.
TAGDataLayerPersistentStoreImpl::TAGDataLayerPersistentStoreImpl()
    : TAGDataLayerPersistentStoreImpl(kDefaultDatabaseName, kDefaultMaxNumStoredItems,
                                      platform::DispatchQueue::serial("TAGDataLayerPersistentStore")) {}

// The sandbox is captured once here; databasePath follows it.
TAGDataLayerPersistentStoreImpl::TAGDataLayerPersistentStoreImpl(
    std::string databaseName, std::uint32_t maxNumStoredItems, std::shared_ptr<platform::DispatchQueue> operationQueue)
    : core_(std::make_shared<Core>(std::move(databaseName), maxNumStoredItems, platform::Sandbox::current())),
      operationQueue_(std::move(operationQueue)) {}

TAGDataLayerPersistentStoreImpl::~TAGDataLayerPersistentStoreImpl() = default;

const std::string& TAGDataLayerPersistentStoreImpl::databaseName() const { return core_->databaseName; }
std::uint32_t TAGDataLayerPersistentStoreImpl::maxNumStoredItems() const { return core_->maxNumStoredItems; }
std::string TAGDataLayerPersistentStoreImpl::databasePath() const { return core_->path(); }

// 3 gives "?, ?, ?", and the reserve is exactly that length: 1 + 3 × 2 = 7.
std::string TAGDataLayerPersistentStoreImpl::questionMarks(std::size_t n) {
  if (n == 0) return {};
  std::string out = "?";
  out.reserve(1 + 3 * (n - 1));
  for (std::size_t i = 1; i < n; ++i) out += ", ?";
  return out;
}

double TAGDataLayerPersistentStoreImpl::currentTimeInMilliseconds() {
  // Milliseconds since 1970, as a double with fractions.
  return platform::Clock::current()->now().secondsSince1970 * 1000.0;
}

void TAGDataLayerPersistentStoreImpl::saveKeyValues(std::vector<TAGKeyValue> keyValues,
                                                    std::uint64_t lifetimeInMillis) {
  // Archived here, on the caller's thread; the queue only binds bytes.
  std::vector<TAGKeyAndSerialized> serialized;
  serialized.reserve(keyValues.size());
  for (const auto& keyValue : keyValues) {
    auto bytes = platform::KeyedArchive::archive(keyValue.value());
    // A value that fails to archive is dropped; the others are still saved.
    if (!bytes) {
      TAGLog::error(format("Failed to archive the value of %@, not saved: %@", keyValue.key(),
                           bytes.error().localizedDescription()));
      continue;
    }
    serialized.emplace_back(keyValue.key(), std::move(bytes).value());
  }
  // Queued even when nothing was archived; the operation still clears expired rows.
  enqueue("save", [serialized = std::move(serialized), lifetimeInMillis](Core& core) REQUIRES(core.operationMutex) {
    core.saveSingleThreaded(serialized, lifetimeInMillis);
  });
}

void TAGDataLayerPersistentStoreImpl::loadSaved(std::shared_ptr<TAGDataLayerPersistentStoreCallback> callback) {
  enqueue("deliver", [callback = std::move(callback)](Core& core) REQUIRES(core.operationMutex) {
    std::vector<TAGKeyValue> loaded;
    try {
      // `loaded` stays empty if this throws.
      loaded = core.loadSingleThreaded();
    } catch (...) {
      // The callback is called all the same: the data layer waits for it.
      logFailure("load", std::current_exception());
    }
    // Closed before the callback, so the connection is not held open while the data layer pushes
    // what was loaded.
    core.closeDatabase();
    // Runs after a failed load too, with what was loaded.
    if (callback) callback->onKeyValuesLoaded(std::move(loaded));
  });
}

void TAGDataLayerPersistentStoreImpl::clearKeysWithPrefix(std::string prefix) {
  enqueue("clear", [prefix = std::move(prefix)](Core& core) REQUIRES(core.operationMutex) {
    core.clearKeysWithPrefixSingleThreaded(prefix); 
  });
}

void TAGDataLayerPersistentStoreImpl::enqueue(const char* what, std::function<void(Core&)> operation) {
  // The closure holds core_ itself, so a queued operation can still run after the store object is
  // gone.
  operationQueue_->async([core = core_, what, operation = std::move(operation)] {
    platform::MutexLock lock(core->operationMutex);
    try {
      operation(*core);
    } catch (...) {
      // Also catches what a load callback throws, so nothing escapes into the queue.
      logFailure(what, std::current_exception());
    }
    // Runs even after a throw, so a connection left open mid-operation is closed and the next
    // operation reopens cleanly.
    core->closeDatabase();
  });
}

}  // namespace fv
