/*
 * Implements DBConnection over the platform SQLite wrapper. open sets the busy timeout, each
 * writing call takes the per-file lock first, prepare compiles and binds, and runToEnd or query
 * steps the statement. Every failure goes through failed, which reports it with the caller's
 * source location and answers false, so callers can write `ok || failed(...)`. prepareTable and
 * lockForWriting keep process-wide state in heap objects that are never freed.
 */
#include "data/db/DBConnection.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "data/db/DBException.h"
#include "platform/core/Format.h"
#include "platform/core/Mutex.h"

namespace fv {

namespace sqlite = platform::sqlite;

namespace {

// Letters, digits and "_", not starting with a digit: "push_id" passes, while "2x", "a b" and the
// empty name fail.
bool isIdentifier(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

}  // namespace

std::optional<DBConnection> DBConnection::open(const std::string& path, std::source_location where) {
  auto db = sqlite::Database::open(path);
  if (!db.ok()) {
    DBException::throwSQLiteException(db.error().code(), DBException::fileFunctionLine(where));
    return std::nullopt;
  }
  DBConnection connection(std::move(db.value()), where);
  // A connection whose busy timeout cannot be set is reported and not answered, so each connection
  // handed out waits up to kBusyTimeout.
  if (auto status = connection.db_.setBusyTimeout(kBusyTimeout); !status.ok()) {
    connection.failed(status.error());
    return std::nullopt;
  }
  return connection;
}

bool DBConnection::prepareTable(const std::string& path, std::string_view table,
                                const std::function<bool()>& prepare) {
  // Never destroyed: detached threads (device detection) may open a database
  // while the process runs its static destructors.
  static auto* mutexHeld = new platform::Mutex();
  static auto* preparedPaths = new std::set<std::string>();
  platform::Mutex& mutex = *mutexHeld;
  std::set<std::string>& prepared = *preparedPaths;
  auto tableIsThere = [&] {
    auto db = open(path);
    return db && db->hasTable(table);
  };
  // Quick path: the table is probed before the mutex is taken, so an already prepared file is
  // answered without holding the mutex during the open.
  if (tableIsThere()) {
    platform::MutexLock lock(mutex);
    if (prepared.contains(path)) return true;
  }
  platform::MutexLock lock(mutex);
  // Another thread may have prepared the file meanwhile.
  if (prepared.contains(path) && tableIsThere()) return true;
  // A file removed after its first preparation is in the set but lacks the table, so it reaches
  // here and is prepared again; a failed prepare leaves the path out, so the next call retries.
  if (!prepare()) return false;
  prepared.insert(path);
  return true;
}

void DBConnection::lockForWriting() {
  // A connection locks at most once: a transaction body calling execute on the same connection
  // would otherwise lock the same std::mutex twice.
  if (writing_.owns_lock()) return;
  // Never destroyed, for the same reason as above.
  static auto* mapMutexHeld = new platform::Mutex();
  static auto* perFileHeld = new std::map<std::string, std::unique_ptr<std::mutex>, std::less<>>();
  platform::Mutex& mapMutex = *mapMutexHeld;
  auto& perFile = *perFileHeld;
  // A standard mutex: a connection holds it from its first write to its
  // end (writing_), which no scope shows; it guards the file, not fields.
  std::mutex* fileMutex;
  {
    platform::MutexLock lock(mapMutex);
    // One mutex per path, made on first use and never erased, so the pointer kept here stays valid
    // after the map lock is released.
    auto& slot = perFile[db_.path()];
    if (!slot) slot = std::make_unique<std::mutex>();
    fileMutex = slot.get();
  }
  // Taken outside the map lock, so waiting for another writer of this file does not hold up
  // writers of other files.
  writing_ = std::unique_lock(*fileMutex);
}

bool DBConnection::failed(const platform::Error& error) const {
  DBException::throwSQLiteException(error.code(), DBException::fileFunctionLine(where_));
  return false;
}

std::optional<sqlite::Statement> DBConnection::prepare(std::string_view sql, const platform::Array& params) {
  auto statement = db_.prepare(sql);
  if (!statement.ok()) {
    failed(statement.error());
    return std::nullopt;
  }
  // A bind failure has already been reported inside bind.
  if (!bind(*statement, params)) return std::nullopt;
  return std::move(statement.value());
}

bool DBConnection::bind(sqlite::Statement& statement, const platform::Array& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] binds ?1.
    const int index = static_cast<int>(i) + 1;
    const platform::Value& param = params[i];
    sqlite::Status bound;
    if (param.isNull()) {
      bound = statement.bindNull(index);
    } else if (param.isString()) {
      bound = statement.bindText(index, param.asString());
    } else if (param.isDouble()) {
      bound = statement.bindDouble(index, param.asDouble());
    } else {
      // Anything not null, text or double is bound as an integer through asInt.
      bound = statement.bindInt64(index, param.asInt());
    }
    // failed answers false, so the first parameter that cannot be bound ends binding.
    if (!bound.ok()) return failed(bound.error());
  }
  return true;
}

bool DBConnection::runToEnd(sqlite::Statement& statement) {
  for (;;) {
    auto step = statement.step();
    if (!step.ok()) return failed(step.error());
    // Rows the statement yields are stepped over and dropped.
    if (*step == sqlite::Step::Done) return true;
  }
}

bool DBConnection::exec(std::string_view sql) {
  lockForWriting();
  auto status = db_.exec(sql);
  return status.ok() || failed(status.error());
}

bool DBConnection::execute(std::string_view sql, const platform::Array& params) {
  lockForWriting();
  auto statement = prepare(sql, params);
  return statement && runToEnd(*statement);
}

std::optional<std::vector<std::int64_t>> DBConnection::executeEach(std::string_view sql,
                                                                   const std::vector<platform::Array>& paramLists) {
  lockForWriting();
  // Compiled once with no parameters; each list is bound afresh in the loop.
  auto statement = prepare(sql, {});
  if (!statement) return std::nullopt;
  std::vector<std::int64_t> rowIds;
  rowIds.reserve(paramLists.size());
  for (const platform::Array& params : paramLists) {
    // Reset and clearBindings before each run, so a list shorter than the statement's parameters
    // leaves the rest NULL instead of the previous run's values.
    statement->reset();
    statement->clearBindings();
    if (!bind(*statement, params) || !runToEnd(*statement)) return std::nullopt;
    rowIds.push_back(db_.lastInsertRowId());
  }
  // An empty set of lists answers an empty vector, after the lock is taken and the statement
  // compiled.
  return rowIds;
}

std::optional<DBRows> DBConnection::query(std::string_view sql, const platform::Array& params, std::size_t columns) {
  // query takes no write lock: reads run beside this process's writers.
  auto statement = prepare(sql, params);
  if (!statement) return std::nullopt;
  DBRows rows;
  for (;;) {
    auto step = statement->step();
    if (!step.ok()) {
      failed(step.error());
      return std::nullopt;
    }
    // No row gives an empty vector here; DBBase::query turns that into none.
    if (*step == sqlite::Step::Done) return rows;
    DBRow row;
    row.reserve(columns);
    for (std::size_t c = 0; c < columns; ++c) row.push_back(statement->columnText(static_cast<int>(c)));
    rows.push_back(std::move(row));
  }
}

bool DBConnection::hasTable(std::string_view table) {
  // The table name is bound, not spliced, so any name is only compared, never run as SQL.
  auto rows = query("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", {std::string(table)}, 1);
  return rows && !rows->empty();
}

bool DBConnection::hasColumn(std::string_view column, std::string_view table) {
  // Names are checked because they are spliced into the SQL text; a bound parameter cannot stand
  // for a table or column name.
  if (!isIdentifier(column) || !isIdentifier(table)) {
    DBException::throwInvalidArgument(platform::format("column %@ of %@", column, table));
    return false;
  }
  // Only compiled, never stepped: compilation fails when the table or the column does not exist.
  return db_.prepare(platform::format("select %@ from %@", column, table)).ok();
}

}  // namespace fv
