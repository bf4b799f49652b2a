/*
 * Runs SQL on one database file under the database directory. init() must run first: it sets
 * path_, and each of execute, execute_exec, query and isExistColumn opens its own connection from
 * path_ through open(). Each answers false or nullopt when that connection does not open.
 */
#include "data/DBBase.h"

#include <algorithm>
#include <cctype>

#include "data/DBException.h"
#include "data/InternalStorageUtils.h"
#include "platform/core/Format.h"

namespace fv {

namespace {

bool isIdentifier(std::string_view name) {
  // A name passes only when it is non-empty, does not start with a digit, and holds only letters,
  // digits and '_'. So "col_1" passes, while "1col" and "a-b" fail.
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

}  // namespace

void DBBase::init() {
  path_ = createDB();
  // Because of &&, updateTable runs only after createTable has answered true.
  DBConnection::prepareOnce(path_, [this] { return createTable() && updateTable(); });
}

std::string DBBase::createDB() const {
  InternalStorageUtils::prepareDBDirectory();
  return platform::format("%@/%@", InternalStorageUtils::getDBDirectory(), getDBFileName());
}

bool DBBase::createTable() { return execute_exec(getCreateSQL()); }

bool DBBase::isExistColumn(std::string_view column, std::string_view table, std::source_location where) {
  if (!isIdentifier(column) || !isIdentifier(table)) {
    DBException::throwInvalidArgument(platform::format("column %@ of %@", column, table));
    return false;
  }
  auto db = open(where);
  // The names are pasted into the SQL text rather than bound, which is why they are checked first.
  // The answer is true only when the statement compiles.
  return db && db->compiles(platform::format("select %@ from %@", column, table));
}

bool DBBase::refuseEmptyId(const std::string& deviceId) {
  // Answers true for the empty id, which is the case it refuses, so callers stop on true.
  if (!deviceId.empty()) return false;
  DBException::throwInvalidArgument("empty device id");
  return true;
}

std::optional<DBConnection> DBBase::open(std::source_location where) const { return DBConnection::open(path_, where); }

bool DBBase::execute(std::string_view sql, const platform::Array& params, std::source_location where) const {
  auto db = open(where);
  return db && db->execute(sql, params);
}

bool DBBase::execute_exec(std::string_view sql, std::source_location where) const {
  auto db = open(where);
  return db && db->exec(sql);
}

std::optional<DBRows> DBBase::query(std::string_view sql, const platform::Array& params, std::size_t columns,
                                    std::source_location where) const {
  auto db = open(where);
  if (!db) return std::nullopt;
  auto rows = db->query(sql, params, columns);
  // No rows reads as nullopt, the same as a failure.
  if (!rows || rows->empty()) return std::nullopt;
  return rows;
}

}  // namespace fv
