/*
 * Implements the transfer-history table on top of DBBase. Column and table names are formatted
 * into the SQL from the class constants, and every value goes through a `?` placeholder, so device
 * ids and keys are stored exactly as given. Each insert first converts the mode to its stored
 * word, then prunes old rows, then writes. Ranking groups rows per device and orders them by
 * recent activity, and the static mode helpers convert in both directions between the stored words
 * and the integer modes.
 */
#include "data/db/TransferHistoryDB.h"

#include <limits>

#include "data/db/DBException.h"
#include "platform/core/Format.h"

namespace fv {

using platform::format;

std::string TransferHistoryDB::getCreateSQL() const {
  // create_date defaults to the current timestamp, so inserts never supply it and the age queries
  // below measure from the moment of insertion.
  return format("CREATE TABLE IF NOT EXISTS %@ (%@ TEXT, %@ TEXT, %@ TEXT, %@ DATE DEFAULT CURRENT_TIMESTAMP )",
                kTableName, kDeviceId, kTransferKey, kTransferMode, kCreateDate);
}

bool TransferHistoryDB::insertDeviceId(const std::string& deviceId, const std::string& transferKey, int mode) {
  // An unknown mode yields "" and is refused here, before any pruning or writing, so a bad call
  // leaves the table untouched.
  const std::string word = getTrasnferModeString(mode);
  if (word.empty()) {
    DBException::throwInvalidArgument(format("transfer mode %d", mode));
    return false;
  }
  // The prune's result is ignored, so a failed prune does not block the insert.
  deleteOldData();
  return execute(format("INSERT INTO %@ (%@, %@, %@) VALUES (?, ?, ? )", kTableName, kDeviceId, kTransferKey,
                        kTransferMode),
                 {deviceId.empty() ? std::string(kOnServer) : deviceId, transferKey, word});
}

std::optional<std::vector<std::string>> TransferHistoryDB::selectDeviceIdsLatest(int n) {
  // The count compares against midnight today (Date('now')), so a row counts as "this week" while
  // today's date minus its creation time is under 7 days. A device with more such rows ranks
  // first, and ties (including all-zero counts) fall back to the newest row.
  const std::string sql =
      format(" SELECT %@, MAX(%@) as create_date_max, "
             " sum(CASE WHEN ((julianday(Date('now')) - julianday(%@)) < 7) THEN 1 ELSE 0 END) as transfer_count "
             " FROM %@ "
             " GROUP BY %@ "
             " ORDER BY transfer_count DESC, create_date_max DESC "
             " LIMIT ?; ",
             kDeviceId, kCreateDate, kCreateDate, kTableName, kDeviceId);
  // A negative n becomes INT_MAX, so LIMIT then returns every device.
  const int limit = n < 0 ? std::numeric_limits<int>::max() : n;
  auto rows = query(sql, {limit}, 1);
  // The tests show that an empty result (empty table, or n of 0) also arrives here as nullopt, so
  // callers never see an empty vector.
  if (!rows) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  // Only column 0, the device id, is kept.
  for (auto& row : *rows) ids.push_back(std::move(row[0]));
  return ids;
}

bool TransferHistoryDB::deleteByDeviceId(const std::string& deviceId) {
  // An empty id returns false without running any SQL.
  if (refuseEmptyId(deviceId)) return false;
  return execute(format("DELETE FROM %@ WHERE %@ = ? ", kTableName, kDeviceId), {deviceId});
}

bool TransferHistoryDB::deleteByDay(int days) {
  // Rows are removed only when strictly more than `days` days old, measured from midnight today.
  // With 90, a row 100 days old is removed and one 30 days old stays.
  return execute(format("DELETE FROM %@ WHERE (julianday(Date('now')) - julianday(%@)) > ? ", kTableName, kCreateDate),
                 {days});
}

// These words are what the transfer_mode column holds, so changing one orphans rows already stored
// under the old word.
std::string TransferHistoryDB::getTrasnferModeString(int mode) {
  switch (mode) {
    case kModeSend: return "send";
    case kModeRecv: return "recv";
    case kModePush: return "push";
    default: return "";
  }
}

// The lookup tries each known mode's word in turn and matches case-sensitively, so "SEND" gives 0.
int TransferHistoryDB::getTrasnferMode(const std::string& word) {
  for (int mode : {kModeSend, kModeRecv, kModePush}) {
    if (word == getTrasnferModeString(mode)) return mode;
  }
  return 0;
}

}  // namespace fv
