/*
 * Keeps the cache's key-to-file index in an SQLite table, with an in-memory layer of recent
 * entries in front of it. Public calls may come from any thread; each one reaches the database
 * only through the serial database queue, either waiting for it (a look-up that misses memory,
 * removeEntries) or queueing work on it (store, remove, write-back on eviction). The queued tasks
 * also keep the byte count up to date, trim the oldest rows, and pass file writes and deletes to
 * the delegate. An entry's access time is written back only when a dirty entry leaves memory.
 */
#include "social/cache/PZCacheIndex.h"

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "platform/core/Log.h"
#include "platform/security/Random.h"
#include "social/base/PZDynamicFrameworkLoader.h"

namespace fv {

namespace sql = dynamic_sqlite;

namespace {

// Each key has at most one row because key is the primary key, so storing a key again must update
// its row.
constexpr const char* kCreateTableSql =
    "CREATE TABLE IF NOT EXISTS cache_index (uuid TEXT, key TEXT PRIMARY KEY, access_time REAL, file_size INTEGER)";
constexpr const char* kInsertSql = "INSERT INTO cache_index VALUES (?, ?, ?, ?)";
constexpr const char* kUpdateSql = "UPDATE cache_index SET uuid=?, access_time=?, file_size=? WHERE key=?";
// The uuid condition makes a late write-back do nothing once a newer store has given the key
// another file.
constexpr const char* kTouchSql = "UPDATE cache_index SET access_time=? WHERE key=? AND uuid=?";
constexpr const char* kSelectKeySql = "SELECT uuid, key, access_time, file_size FROM cache_index WHERE key = ?";
// The fragment is bound with "\" escaping its wildcards, so that "_" and
// "%" in it (an "access_token" has one) match only themselves.
constexpr const char* kSelectFragmentSql =
    "SELECT uuid, key, access_time, file_size FROM cache_index WHERE key LIKE ? ESCAPE '\\'";
// Matches every key that lacks the fragment; the fragment is escaped the same way as in the
// containing query.
constexpr const char* kSelectExcludingSql =
    "SELECT uuid, key, access_time, file_size FROM cache_index WHERE key NOT LIKE ? ESCAPE '\\'";
constexpr const char* kRemoveSql = "DELETE FROM cache_index WHERE key=?";
constexpr const char* kUsageSql = "SELECT SUM(file_size) FROM cache_index";
constexpr const char* kDropTrimmedSql = "DROP TABLE IF EXISTS trimmed";
// For each row, running_total is the sum of its own size and the sizes of the rows read strictly
// earlier. Rows are kept while that total stays within the bound limit. Example with limit 280 and
// rows of sizes 100, 150 and 200, oldest first: the totals are 100, 250 and 450, so the first two
// rows go into trimmed.
constexpr const char* kTrimSql =
    "CREATE TABLE trimmed AS SELECT uuid, key, access_time, file_size, running_total FROM ( SELECT a1.uuid, a1.key, "
    "a1.access_time, a1.file_size, SUM(a2.file_size) running_total FROM cache_index a1, cache_index a2 WHERE "
    "a1.access_time > a2.access_time OR (a1.access_time = a2.access_time AND a1.uuid = a2.uuid) GROUP BY a1.uuid "
    "ORDER BY a1.access_time) rt WHERE rt.running_total <= ?";
constexpr const char* kTrimmedRowsSql = "SELECT uuid, key, file_size FROM trimmed";
constexpr const char* kDeleteTrimmedSql = "DELETE FROM cache_index WHERE key IN (SELECT key from trimmed)";

// Wraps the fragment in "%" so it may match anywhere, and puts a backslash before "%", "_" and
// "\". For example, "access_token" becomes "%access\_token%".
std::string likePattern(std::string_view fragment) {
  std::string pattern = "%";
  for (char c : fragment) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// A NULL column reads as the empty string, which no file name check accepts.
std::string columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sql::sqlite3_column_text(statement, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

// Only uppercase hex digits pass, so a lowercase UUID, or one with braces, is rejected.
bool PZCacheIndex::isCacheFileName(std::string_view name) {
  // The platform's upper-case 8-4-4-4-12 UUID text.
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The index opens its database on its own queue, so that the handle is only ever used there. On
// failure the index is dropped and its destructor closes whatever handle sqlite3_open_v2 left
// behind.
std::shared_ptr<PZCacheIndex> PZCacheIndex::create(const std::string& cacheFolder) {
  auto index = std::make_shared<PZCacheIndex>(ConstructionKey{},
                                              platform::DispatchQueue::serial("Data Cache queue", platform::Priority::Low));
  bool opened = false;
  index->databaseQueue_->sync([&] { opened = index->open(cacheFolder); });
  if (!opened) return nullptr;
  // Queued rather than waited for, so the count is still 0 until this task has run.
  index->databaseQueue_->async([index] { index->fetchCurrentDiskUsage(); });
  index->entries_.setCountLimit(kDefaultEntryCacheCountLimit);
  // The handler holds the index only weakly. entries_ is a member, so a strong capture would keep
  // the index alive forever.
  index->entries_.setEvictionHandler([weak = index->weak_from_this()](const std::string&, const Entry& entry) {
    if (auto self = weak.lock()) self->evicted(entry);
  });
  return index;
}

PZCacheIndex::PZCacheIndex(ConstructionKey, std::shared_ptr<platform::DispatchQueue> queue)
    : databaseQueue_(std::move(queue)) {}

// The handler is cleared first, so that nothing left in memory can queue a write-back while the
// object is being torn down.
PZCacheIndex::~PZCacheIndex() {
  entries_.setEvictionHandler(nullptr);
  // Every prepared statement has to be finalized before sqlite3_close, which otherwise fails with
  // SQLITE_BUSY and leaves the connection open.
  for (sqlite3_stmt*& statement : statements_) {
    if (statement) check(SQLITE_OK, sql::sqlite3_finalize(statement));
    statement = nullptr;
  }
  if (database_) check(SQLITE_OK, sql::sqlite3_close(database_));
  database_ = nullptr;
}

bool PZCacheIndex::open(const std::string& cacheFolder) {
  const std::string path = cacheFolder + "/cache.db";
  const int opened = sql::sqlite3_open_v2(path.c_str(), &database_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (!check(SQLITE_OK, opened)) return false;
  return check(SQLITE_OK, sql::sqlite3_exec(database_, kCreateTableSql, nullptr, nullptr, nullptr));
}

void PZCacheIndex::setDelegate(std::weak_ptr<PZCacheIndexFileDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<PZCacheIndexFileDelegate> PZCacheIndex::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

// Logs the expected and actual codes, plus SQLite's last message when there is a connection, and
// returns whether they matched. Callers that ignore the result go on after a failure.
bool PZCacheIndex::check(int expected, int actual) {
  if (expected == actual) return true;
  platform::logf("PZCacheIndex: Expecting result %d, actual %d", expected, actual);
  if (database_) {
    const char* message = sql::sqlite3_errmsg(database_);
    platform::logf("PZCacheIndex: SQLite error: %s", message ? message : "");
  }
  return false;
}

// Prepares each statement once and reuses it from its slot. Each reuse resets it, but does not
// clear earlier bindings, so every caller binds all of the parameters again. If preparing fails,
// the slot stays null and the next call tries again.
sqlite3_stmt* PZCacheIndex::kept(Kept which, const char* text) {
  sqlite3_stmt*& statement = statements_[which];
  if (statement) {
    check(SQLITE_OK, sql::sqlite3_reset(statement));
    return statement;
  }
  if (!check(SQLITE_OK, sql::sqlite3_prepare_v2(database_, text, -1, &statement, nullptr))) statement = nullptr;
  return statement;
}

// --- Any thread.

PZCacheIndex::Entry PZCacheIndex::entryForKey(const std::string& key) {
  // A memory hit costs no queue round-trip. This method must not be called from the database queue
  // itself, because waiting on a serial queue from inside it would never return.
  if (auto cached = entries_.objectForKey(key)) return *cached;
  Entry entry;
  databaseQueue_->sync([&] { entry = readEntryFromDatabase(key); });
  // Misses are not remembered, so each look-up of an unknown key goes to the table again.
  if (entry) entries_.setObject(key, entry);
  return entry;
}

std::optional<std::string> PZCacheIndex::fileNameForKey(const std::string& key) {
  const Entry entry = entryForKey(key);
  if (!entry) return std::nullopt;
  // Marks the entry dirty. The new time reaches the table only when the entry is evicted or its
  // key is stored again.
  entry->registerAccess();
  return entry->uuid();
}

std::string PZCacheIndex::storeFileForKey(const std::string& key, const platform::Bytes& data) {
  auto entry = std::make_shared<PZCacheEntityInfo>(key, platform::uuidString(), 0.0, data.size());
  entry->registerAccess();
  // The entry in memory now describes a file about to be replaced: its
  // access time must not be written back over the new row when it leaves.
  if (auto previous = entries_.objectForKey(key)) (*previous)->setDirty(false);

  // The file's write is queued before its row exists, so that any later
  // delete of this file (queued by a database task that saw the row) comes
  // after the write on the file queue.
  if (auto target = delegate()) target->cacheIndexWriteFileWithName(entry->uuid(), data);
  databaseQueue_->async([self = shared_from_this(), entry] {
    self->writeEntryInDatabase(entry);
    // Adds in 64 bits and caps at UINT32_MAX. For example, 4,294,967,000 + 1,000 is stored as
    // 4,294,967,295 rather than wrapping around to 704.
    const std::uint64_t usage = std::uint64_t{self->currentDiskUsage_.load()} + entry->fileSize();
    self->currentDiskUsage_.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(usage, UINT32_MAX)));
    if (self->diskCapacity_.load() < self->currentDiskUsage_.load()) self->trimDatabase();
  });
  // The entry goes into memory at once, so a look-up before the queued row write still finds the
  // new file name.
  entries_.setObject(key, entry);
  return entry->uuid();
}

void PZCacheIndex::removeEntryForKey(const std::string& key) {
  // setDirty(false) runs before the removal, so any eviction of the removed entry does not write
  // its access time back.
  const Entry entry = entryForKey(key);
  if (!entry) return;
  entry->setDirty(false);
  entries_.removeObjectForKey(key);
  databaseQueue_->async([self = shared_from_this(), entry] {
    // Another thread may have stored the key again since this entry was
    // read: the row's own file goes too, or it would stay with no row.
    const Entry current = self->readEntryFromDatabase(entry->key());
    self->removeEntryFromDatabaseForKey(entry->key());
    const std::uint64_t size = current ? current->fileSize() : 0;
    // A size larger than the count means the count has drifted. It is then recounted from the
    // table, which no longer holds the row.
    if (self->currentDiskUsage_.load() < size) {
      self->fetchCurrentDiskUsage();
    } else {
      self->currentDiskUsage_.fetch_sub(static_cast<std::uint32_t>(size));
    }
    if (current && current->uuid() != entry->uuid()) self->deleteFile(current->uuid());
    self->deleteFile(entry->uuid());
  });
}

// Matching rows are read in one wait on the queue. Each one is put in memory if absent, so that
// removeEntryForKey finds it there and does not wait on the queue again.
void PZCacheIndex::removeEntries(std::string_view fragment, FragmentMatch match) {
  std::vector<Entry> found;
  databaseQueue_->sync([&] { found = readEntriesFromDatabase(fragment, match); });
  for (const Entry& entry : found) {
    if (!entries_.objectForKey(entry->key())) entries_.setObject(entry->key(), entry);
    removeEntryForKey(entry->key());
  }
}

void PZCacheIndex::evicted(const Entry& entry) {
  // A clean entry already matches its row, or has been removed on purpose.
  if (!entry->isDirty()) return;
  // Only the access time goes back: the entry may describe a file that a
  // newer store, a removal or a trim has already replaced or deleted.
  databaseQueue_->async([self = shared_from_this(), entry] { self->writeAccessTimeInDatabase(entry); });
}

// --- The database queue.

void PZCacheIndex::deleteFile(const std::string& name) {
  // Names read from the table go through this check as well, so only the index's own UUID names
  // ever reach the delegate.
  if (!isCacheFileName(name)) return;
  if (auto target = delegate()) target->cacheIndexDeleteFileWithName(name);
}

PZCacheIndex::Entry PZCacheIndex::createCacheEntityInfo(sqlite3_stmt* statement) {
  std::string uuid = columnText(statement, 0);
  std::string key = columnText(statement, 1);
  if (!isCacheFileName(uuid)) {
    // Damaged or edited: forget the row, leave whatever file it names.
    removeEntryFromDatabaseForKey(key);
    return nullptr;
  }
  const double accessTime = sql::sqlite3_column_double(statement, 2);
  // A negative stored size becomes 0, so that it cannot turn into a huge unsigned size.
  const int size = sql::sqlite3_column_int(statement, 3);
  return std::make_shared<PZCacheEntityInfo>(std::move(key), std::move(uuid), accessTime,
                                             static_cast<std::uint64_t>(std::max(size, 0)));
}

PZCacheIndex::Entry PZCacheIndex::readEntryFromDatabase(const std::string& key) {
  sqlite3_stmt* select = kept(kSelectKey, kSelectKeySql);
  if (!select) return nullptr;
  if (!check(SQLITE_OK, sql::sqlite3_bind_text(select, 1, key.c_str(), -1, SQLITE_TRANSIENT))) return nullptr;
  // A statement left un-reset on a miss is reset by kept() before its next use.
  if (sql::sqlite3_step(select) != SQLITE_ROW) return nullptr;
  Entry entry = createCacheEntityInfo(select);
  // Statements that createCacheEntityInfo may run do not use this one.
  check(SQLITE_OK, sql::sqlite3_reset(select));
  return entry;
}

std::vector<PZCacheIndex::Entry> PZCacheIndex::readEntriesFromDatabase(std::string_view fragment,
                                                                       FragmentMatch match) {
  std::vector<Entry> entries;
  sqlite3_stmt* select = match == FragmentMatch::Containing ? kept(kSelectFragment, kSelectFragmentSql)
                                                            : kept(kSelectExcluding, kSelectExcludingSql);
  if (!select) return entries;
  const std::string pattern = likePattern(fragment);
  if (!check(SQLITE_OK, sql::sqlite3_bind_text(select, 1, pattern.c_str(), -1, SQLITE_TRANSIENT))) return entries;
  std::vector<std::pair<std::string, std::string>> damaged;
  // Damaged rows are only collected during the scan. They are deleted after the reset, so the
  // table is not changed while the SELECT is still stepping over it.
  while (sql::sqlite3_step(select) == SQLITE_ROW) {
    std::string uuid = columnText(select, 0);
    if (!isCacheFileName(uuid)) {
      damaged.emplace_back(columnText(select, 1), std::move(uuid));
      continue;
    }
    entries.push_back(std::make_shared<PZCacheEntityInfo>(
        columnText(select, 1), std::move(uuid), sql::sqlite3_column_double(select, 2),
        static_cast<std::uint64_t>(std::max(sql::sqlite3_column_int(select, 3), 0))));
  }
  check(SQLITE_OK, sql::sqlite3_reset(select));
  for (const auto& [key, uuid] : damaged) removeEntryFromDatabaseForKey(key);
  return entries;
}

void PZCacheIndex::writeEntryInDatabase(const Entry& entry) {
  // Reads the row's current file first; that tells apart an insert from an update, and gives the
  // file that an update replaces.
  sqlite3_stmt* select = kept(kSelectKey, kSelectKeySql);
  if (!select) return;
  check(SQLITE_OK, sql::sqlite3_bind_text(select, 1, entry->key().c_str(), -1, SQLITE_TRANSIENT));
  std::optional<std::string> previousFile;
  if (sql::sqlite3_step(select) == SQLITE_ROW) previousFile = columnText(select, 0);
  check(SQLITE_OK, sql::sqlite3_reset(select));

  const double accessTime = entry->accessTime();
  // sqlite3_bind_int takes 32 bits, so sizes above INT32_MAX are stored as INT32_MAX.
  const int size = static_cast<int>(std::min<std::uint64_t>(entry->fileSize(), INT32_MAX));
  if (!previousFile) {
    sqlite3_stmt* insert = kept(kInsert, kInsertSql);
    if (!insert) return;
    check(SQLITE_OK, sql::sqlite3_bind_text(insert, 1, entry->uuid().c_str(), -1, SQLITE_TRANSIENT));
    check(SQLITE_OK, sql::sqlite3_bind_text(insert, 2, entry->key().c_str(), -1, SQLITE_TRANSIENT));
    check(SQLITE_OK, sql::sqlite3_bind_double(insert, 3, accessTime));
    check(SQLITE_OK, sql::sqlite3_bind_int(insert, 4, size));
    check(SQLITE_DONE, sql::sqlite3_step(insert));
  } else {
    sqlite3_stmt* update = kept(kUpdate, kUpdateSql);
    if (!update) return;
    check(SQLITE_OK, sql::sqlite3_bind_text(update, 1, entry->uuid().c_str(), -1, SQLITE_TRANSIENT));
    check(SQLITE_OK, sql::sqlite3_bind_double(update, 2, accessTime));
    check(SQLITE_OK, sql::sqlite3_bind_int(update, 3, size));
    check(SQLITE_OK, sql::sqlite3_bind_text(update, 4, entry->key().c_str(), -1, SQLITE_TRANSIENT));
    check(SQLITE_DONE, sql::sqlite3_step(update));
    // The replaced file is deleted only once the row names the new one. The delete is queued after
    // the new file's write, because that write was queued before this task.
    if (*previousFile != entry->uuid()) deleteFile(*previousFile);
  }
  entry->setDirty(false);
}

void PZCacheIndex::writeAccessTimeInDatabase(const Entry& entry) {
  sqlite3_stmt* touch = kept(kTouch, kTouchSql);
  if (!touch) return;
  check(SQLITE_OK, sql::sqlite3_bind_double(touch, 1, entry->accessTime()));
  check(SQLITE_OK, sql::sqlite3_bind_text(touch, 2, entry->key().c_str(), -1, SQLITE_TRANSIENT));
  check(SQLITE_OK, sql::sqlite3_bind_text(touch, 3, entry->uuid().c_str(), -1, SQLITE_TRANSIENT));
  check(SQLITE_DONE, sql::sqlite3_step(touch));
  // The entry counts as clean even when the uuid no longer matched and no row changed.
  entry->setDirty(false);
}

void PZCacheIndex::removeEntryFromDatabaseForKey(const std::string& key) {
  sqlite3_stmt* remove = kept(kRemove, kRemoveSql);
  if (!remove) return;
  check(SQLITE_OK, sql::sqlite3_bind_text(remove, 1, key.c_str(), -1, SQLITE_TRANSIENT));
  check(SQLITE_DONE, sql::sqlite3_step(remove));
}

// Uses a one-off statement that is finalized straight away, because it runs seldom.
void PZCacheIndex::fetchCurrentDiskUsage() {
  sqlite3_stmt* usage = nullptr;
  if (!check(SQLITE_OK, sql::sqlite3_prepare_v2(database_, kUsageSql, -1, &usage, nullptr))) return;
  if (check(SQLITE_ROW, sql::sqlite3_step(usage))) {
    // SUM of an empty table is NULL, which reads as 0.
    const double total = sql::sqlite3_column_double(usage, 0);
    currentDiskUsage_.store(static_cast<std::uint32_t>(std::clamp(total, 0.0, double{UINT32_MAX})));
  }
  check(SQLITE_OK, sql::sqlite3_finalize(usage));
}

void PZCacheIndex::dropTrimmingTable() {
  check(SQLITE_OK, sql::sqlite3_exec(database_, kDropTrimmedSql, nullptr, nullptr, nullptr));
}

void PZCacheIndex::trimDatabase() {
  // The values are read again here, because the capacity may have changed since the caller
  // compared them.
  const std::uint32_t usage = currentDiskUsage_.load();
  const std::uint32_t capacity = diskCapacity_.load();
  if (usage <= capacity) return;
  // Clears a trimmed table left by an earlier trim that stopped part-way.
  dropTrimmingTable();

  // Trims down to 80% of capacity, not just to the capacity. Example: usage 1000 and capacity 900
  // give 1000 − 720 = 280 bytes to remove.
  const double excess = static_cast<double>(usage) - 0.8 * static_cast<double>(capacity);
  const int limit = static_cast<int>(std::clamp(std::trunc(excess), double{INT32_MIN}, double{INT32_MAX}));
  sqlite3_stmt* trim = kept(kTrim, kTrimSql);
  if (!trim) return;
  check(SQLITE_OK, sql::sqlite3_bind_int(trim, 1, limit));
  if (!check(SQLITE_DONE, sql::sqlite3_step(trim))) return;

  std::uint64_t removed = 0;
  sqlite3_stmt* rows = nullptr;
  if (check(SQLITE_OK, sql::sqlite3_prepare_v2(database_, kTrimmedRowsSql, -1, &rows, nullptr))) {
    while (sql::sqlite3_step(rows) == SQLITE_ROW) {
      const std::string uuid = columnText(rows, 0);
      const std::string key = columnText(rows, 1);
      // A trimmed entry leaves memory clean, so its write-back cannot touch the deleted row.
      if (auto cached = entries_.objectForKey(key)) {
        (*cached)->setDirty(false);
        entries_.removeObjectForKey(key);
      }
      deleteFile(uuid);
      // Counts the bytes actually trimmed, which may be fewer than the limit, because the running
      // totals stop at the first row that would pass it.
      removed += static_cast<std::uint64_t>(std::max(sql::sqlite3_column_int(rows, 2), 0));
    }
    check(SQLITE_OK, sql::sqlite3_finalize(rows));
  }
  sqlite3_stmt* remove = nullptr;
  if (check(SQLITE_OK, sql::sqlite3_prepare_v2(database_, kDeleteTrimmedSql, -1, &remove, nullptr))) {
    check(SQLITE_DONE, sql::sqlite3_step(remove));
    check(SQLITE_OK, sql::sqlite3_finalize(remove));
  }
  // Cannot go below 0 if the stored sizes add up to more than the count.
  currentDiskUsage_.store(removed >= usage ? 0 : static_cast<std::uint32_t>(usage - removed));
  dropTrimmingTable();
}

}  // namespace fv
