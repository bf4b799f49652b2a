/*
 * Implements HistoryDBUtils on one table whose text columns come from the fixed list kColumns.
 * Each public call goes through select, change or changeEach. Each of these first calls
 * createOrUpdate, so a missing directory, file or table is made again, and then opens a new
 * DBConnection. Caller values reach SQLite only as bound "?" parameters. Only the constant names
 * and the column names that passed isColumn are joined into statement text. Reads come back newest
 * first.
 */
#include "data/db/HistoryDBUtils.h"

#include <algorithm>
#include <utility>

#include "data/db/DBConnection.h"
#include "data/db/DBException.h"
#include "data/base/InternalStorageUtils.h"
#include "engine/TaskState.h"
#include "platform/core/Format.h"
#include "platform/core/Strings.h"

namespace fv {

using platform::Array;
using platform::Value;

namespace {

using H = HistoryDBUtils;

// The columns after ID, in table order.
constexpr const char* kColumns[] = {
    H::kKey,          H::kIdentification,      H::kTransferMode,      H::kFilePath,
    H::kFileName,     H::kFileLength,          H::kFileModifiedTime,  H::kTransferredDatetime,
    H::kTransferredState, H::kTransferredDetailedState, H::kExpiresTime, H::kLink,
    H::kSucceedCount, H::kThumbnailFilePath,
};

// For example: "CREATE TABLE IF NOT EXISTS HISTORY (ID INTEGER PRIMARY KEY AUTOINCREMENT, KEY
// TEXT, …, THUMBNAIL_FILE_PATH TEXT)". The order of kColumns sets the table's column order.
std::string createSql() {
  std::string sql = platform::format("CREATE TABLE IF NOT EXISTS %@ (ID INTEGER PRIMARY KEY AUTOINCREMENT", H::kTableName);
  for (const char* column : kColumns) sql += platform::format(", %@ TEXT", column);
  return sql + ")";
}

// Fourteen names and fourteen marks. ID is left out, so the database assigns it, in increasing
// order with AUTOINCREMENT.
std::string insertSql() {
  std::vector<std::string> names(std::begin(kColumns), std::end(kColumns));
  std::vector<std::string> marks(names.size(), "?");
  return platform::format("INSERT INTO %@ (%@) VALUES (%@)", H::kTableName, platform::join(names, ", "),
                          platform::join(marks, ", "));
}

// Exact, case-sensitive match against ID and kColumns. Text such as "KEY FROM HISTORY --" or
// "sqlite_version()" matches nothing and is refused.
bool isColumn(const std::string& name) {
  return name == H::kID || std::find_if(std::begin(kColumns), std::end(kColumns),
                                        [&](const char* c) { return name == c; }) != std::end(kColumns);
}

// "A=? AND B=?" over the given conditions, with their values.
struct Where {
  // Stays empty until the first condition. select and deleteWithKey read an empty sql as "no
  // condition given" and do nothing.
  std::string sql;
  Array params;

  // The params keep the order of the "?" marks. add(KEY,"111") and then add(FILE_PATH,"/a") give
  // "KEY=? AND FILE_PATH=?" with ["111","/a"].
  void add(const char* column, const std::string& value) {
    if (!sql.empty()) sql += " AND ";
    sql += platform::format("%@=?", column);
    params.push_back(value);
  }
  void addIf(const char* column, const OptionalText& value) {
    if (value) add(column, *value);
  }
};

std::optional<DBRows> select(const std::vector<std::string>& columns, const Where& where,
                             std::source_location at = std::source_location::current()) {
  // With no condition the answer is no rows, never the whole table.
  if (columns.empty() || where.sql.empty()) return std::nullopt;
  for (const std::string& column : columns) {
    if (!isColumn(column)) {
      // An unknown column is reported through DBException. If that call returns, the query ends
      // with no rows.
      DBException::throwInvalidArgument(platform::format("history column %@", column));
      return std::nullopt;
    }
  }
  if (!HistoryDBUtils::createOrUpdate()) return std::nullopt;
  auto db = DBConnection::open(HistoryDBUtils::path(), at);
  if (!db) return std::nullopt;
  // TRANSFERRED_DATETIME is text, so it is ordered as text: equal-width decimal stamps sort like
  // numbers. Ties fall back to ID, which is insertion order, so with equal times "/a/3.jpg"
  // (inserted first) comes before "/a/4.jpg".
  const std::string sql = platform::format("SELECT %@ FROM %@ WHERE %@ ORDER BY TRANSFERRED_DATETIME DESC, ID ASC ",
                                           platform::join(columns, ", "), H::kTableName, where.sql);
  return db->query(sql, where.params, columns.size());
}

bool change(const std::string& sql, const Array& params, std::source_location at = std::source_location::current()) {
  if (!HistoryDBUtils::createOrUpdate()) return false;
  auto db = DBConnection::open(HistoryDBUtils::path(), at);
  // True only when the table is ready, the file opened and the statement ran.
  return db && db->execute(sql, params);
}

const std::string& insertStatement() {
  // A function-local static is built once, even when the first calls come from several threads.
  // The heap string is never freed, so it stays usable during static destruction.
  static const std::string& sql = *new std::string(insertSql());
  return sql;
}

// The values of kColumns for a record (no identification).
Array insertParams(const HistoryRecord& r) {
  // The order must match kColumns. The second value fills IDENTIFICATION, which is always written
  // empty here.
  return {r.key, "", r.mode, r.path, r.name, r.length, r.modifiedTime, r.transferredDatetime, r.state,
          r.detailedState, r.expiresTime, r.link, r.succeedCount, r.thumbFilePath};
}

// Runs `sql` once per parameter list, all in one transaction.
std::optional<std::vector<std::int64_t>> changeEach(const std::string& sql, const std::vector<Array>& paramLists,
                                                    std::source_location at = std::source_location::current()) {
  if (!HistoryDBUtils::createOrUpdate()) return std::nullopt;
  auto db = DBConnection::open(HistoryDBUtils::path(), at);
  if (!db) return std::nullopt;
  std::optional<std::vector<std::int64_t>> rowIds;
  // An immediate transaction takes the write lock at its start. The lambda's answer decides the
  // commit, so any failed execution gives nullopt and never a partial list of ids.
  const bool committed = db->inImmediateTransaction([&](DBConnection& connection) {
    rowIds = connection.executeEach(sql, paramLists);
    return rowIds.has_value();
  });
  if (!committed) return std::nullopt;
  return rowIds;
}

}  // namespace

std::string HistoryDBUtils::path() {
  return platform::format("%@/%@", InternalStorageUtils::getDBDirectory(), kDBFileName);
}

bool HistoryDBUtils::createOrUpdate() {
  if (!InternalStorageUtils::prepareDBDirectory()) return false;
  const std::string file = path();
  // prepareTable is given the table name and a creator. The creator opens its own connection and
  // runs createSql, whose IF NOT EXISTS makes a repeat run harmless.
  return DBConnection::prepareTable(file, kTableName, [&] {
    auto db = DBConnection::open(file);
    return db && db->exec(createSql());
  });
}

bool HistoryDBUtils::insertWithKey(const HistoryRecord& r) { return change(insertStatement(), insertParams(r)); }

// The parameter lists follow the records' order, so the ids that come back line up with the
// records.
std::optional<std::vector<std::int64_t>> HistoryDBUtils::insertAll(const std::vector<HistoryRecord>& records) {
  std::vector<Array> paramLists;
  paramLists.reserve(records.size());
  for (const HistoryRecord& record : records) paramLists.push_back(insertParams(record));
  return changeEach(insertStatement(), paramLists);
}

bool HistoryDBUtils::setThumbnailPaths(const std::vector<std::pair<std::int64_t, std::string>>& pathsById) {
  static const std::string& sql = *new std::string(platform::format("UPDATE %@ SET %@=? WHERE %@=?", kTableName,
                                                                    kThumbnailFilePath, kID));
  std::vector<Array> paramLists;
  paramLists.reserve(pathsById.size());
  // The path comes first because "SET …=?" comes before "WHERE ID=?" in the statement.
  for (const auto& [id, path] : pathsById) paramLists.push_back(Array{path, id});
  return changeEach(sql, paramLists).has_value();
}

std::vector<platform::Dictionary> HistoryDBUtils::query(const std::vector<std::string>& columns,
                                                        const OptionalText& mode, const OptionalText& detailedState) {
  // A filter that is none adds no condition. When both are none, select answers nothing.
  Where where;
  where.addIf(kTransferMode, mode);
  where.addIf(kTransferredDetailedState, detailedState);
  std::vector<platform::Dictionary> result;
  auto rows = select(columns, where);
  if (!rows) return result;
  result.reserve(rows->size());
  for (DBRow& row : *rows) {
    platform::Dictionary entry;
    // The values are moved out of the row, and the dictionary's keys are the requested names.
    for (std::size_t c = 0; c < columns.size(); ++c) entry.set(columns[c], Value(std::move(row[c])));
    result.push_back(std::move(entry));
  }
  return result;
}

std::vector<std::vector<std::string>> HistoryDBUtils::query(const std::vector<std::string>& columns,
                                                            const std::string& key) {
  Where where;
  where.add(kKey, key);
  where.add(kTransferredDetailedState, getDetailedStateToString(code(DetailedState::FinishedSuccess)));
  return select(columns, where).value_or(DBRows{});
}

bool HistoryDBUtils::deleteWithKey(const OptionalText& key, const OptionalText& path) {
  Where where;
  where.addIf(kKey, key);
  where.addIf(kFilePath, path);
  // Refuses to run when there is no condition, so a call with neither key nor path can never empty
  // the table.
  if (where.sql.empty()) return false;
  return change(platform::format("DELETE FROM %@ WHERE %@ ", kTableName, where.sql), where.params);
}

bool HistoryDBUtils::deleteWithIds(const std::vector<std::string>& ids) {
  if (ids.empty()) return true;
  Array params(ids.begin(), ids.end());
  std::vector<std::string> marks(ids.size(), "?");
  // One mark per id, each bound, so a value like "1 OR 1=1" matches no row.
  return change(platform::format("DELETE FROM %@ WHERE ID IN (%@)", kTableName, platform::join(marks, ", ")), params);
}

bool HistoryDBUtils::updatePath(const std::string& newPath, const OptionalText& key,
                                const OptionalText& identification, const std::string& oldPath) {
  Where where;
  where.addIf(kKey, key);
  where.addIf(kIdentification, identification);
  where.add(kFilePath, oldPath);
  // newPath goes first because the SET mark comes before the WHERE marks. With key "333" and no
  // identification the statement becomes "UPDATE HISTORY set FILE_PATH=? WHERE KEY=? AND
  // FILE_PATH=?" with [new, "333", old].
  Array params{newPath};
  params.insert(params.end(), where.params.begin(), where.params.end());
  return change(platform::format("UPDATE %@ set FILE_PATH=? WHERE %@", kTableName, where.sql), params);
}

std::string HistoryDBUtils::getTransferModeString(int mode) {
  switch (mode) {
    case 1: return "SEND_TO_DEVICES";
    case 2: return "UPLOAD_TO_SERVER";
    case 3: return "RECEIVE";
    default: return "NONE";
  }
}

std::string HistoryDBUtils::getStateToString(int state) {
  // Only these four engine states get their names. Any other code gives "STATE_UNKNOWN", even
  // where stateName would know it.
  const bool named = state == code(TaskState::Finished) || state == code(TaskState::Error) ||
                     state == code(TaskState::Preparing) || state == code(TaskState::Transferring);
  return "STATE_" + (named ? stateName(state).value_or("UNKNOWN") : std::string("UNKNOWN"));
}

std::string HistoryDBUtils::getDetailedStateToString(int detailedState) {
  // Two closed ranges of detailed codes are named. A code between them or outside them, or one
  // that detailedStateName has no name for, gives "STATE_UNKNOWN".
  const bool named = (detailedState >= code(DetailedState::FinishedSuccess) &&
                      detailedState <= code(DetailedState::ErrorServerNetwork)) ||
                     (detailedState >= code(DetailedState::PreparingRequestKey) &&
                      detailedState <= code(DetailedState::ErrorFileReadFailed));
  return "STATE_" + (named ? detailedStateName(detailedState).value_or("UNKNOWN") : std::string("UNKNOWN"));
}

}  // namespace fv
