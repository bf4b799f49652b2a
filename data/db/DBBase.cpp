#include "data/db/DBBase.h"

#include "data/db/DBException.h"
#include "data/base/InternalStorageUtils.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"

namespace fv {

void DBBase::init() {
  path_ = createDB();
  DBConnection::prepareTable(path_, getTableName(), [this] { return createTable() && updateTable(); });
}

std::string DBBase::createDB() const {
  // Without its directory the file cannot be opened, and each call then
  // fails and is reported as any failure to open is; a fresh file is never
  // started in place of databases that could not be moved.
  if (!InternalStorageUtils::prepareDBDirectory()) {
    platform::logf("database directory %@: cannot be prepared", InternalStorageUtils::getDBDirectory());
  }
  return platform::format("%@/%@", InternalStorageUtils::getDBDirectory(), getDBFileName());
}

bool DBBase::createTable() { return execute_exec(getCreateSQL()); }

bool DBBase::isExistColumn(std::string_view column, std::string_view table, std::source_location where) {
  auto db = open(where);
  return db && db->hasColumn(column, table);
}

bool DBBase::refuseEmptyId(const std::string& deviceId) {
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
  if (!rows || rows->empty()) return std::nullopt;
  return rows;
}

}  // namespace fv
