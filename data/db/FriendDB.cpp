/*
 * Keeps the friend list table. Removing a friend only sets its hide flag, so the row stays. insert
 * checks for the id and adds it inside one transaction, so concurrent inserts of one id leave a
 * single row.
 */
#include "data/db/FriendDB.h"

#include "platform/core/Format.h"

namespace fv {

using platform::format;

std::string FriendDB::getCreateSQL() const {
  // hide defaults to 0, so a newly inserted id is a visible friend.
  return format("CREATE TABLE IF NOT EXISTS %@ (%@ TEXT, %@ INTEGER DEFAULT 0)", kTableName, kDeviceId, kHide);
}

bool FriendDB::insert(const std::string& deviceId) {
  if (refuseEmptyId(deviceId)) return false;
  return inTransaction([&](DBConnection& db) {
    auto found = db.query(format("SELECT %@ FROM %@ WHERE %@=?", kDeviceId, kTableName, kDeviceId), {deviceId}, 1);
    // A failed lookup, or an id that is already listed (hidden or not), gives false and writes
    // nothing.
    if (!found || !found->empty()) return false;
    return db.execute(format("INSERT INTO %@ (%@) VALUES (?)", kTableName, kDeviceId), {deviceId});
  });
}

bool FriendDB::setHide(bool hide, const std::string& deviceId) {
  // The flag is bound as 1 or 0, and every row with this id is updated.
  return execute(format(" UPDATE %@ set  %@=?  WHERE %@=? ", kTableName, kHide, kDeviceId), {hide ? 1 : 0, deviceId});
}

bool FriendDB::isFriend(const std::string& deviceId) {
  if (refuseEmptyId(deviceId)) return false;
  // Through DBBase no matching row gives none, so has_value() is true only when a visible row
  // exists.
  return query(format("SELECT %@ FROM %@ WHERE %@=? AND %@ != 1", kDeviceId, kTableName, kDeviceId, kHide), {deviceId},
               1)
      .has_value();
}

std::optional<DBRows> FriendDB::getAll() {
  // Hidden rows are left out, and a list with no visible friend comes back as none.
  return query(format("SELECT %@, %@ FROM %@ WHERE %@ != 1", kDeviceId, kHide, kTableName, kHide), {}, 2);
}

bool FriendDB::deleteByDeviceId(const std::string& deviceId) {
  if (refuseEmptyId(deviceId)) return false;
  return execute(format("DELETE FROM %@ WHERE %@ = ? ", kTableName, kDeviceId), {deviceId});
}

}  // namespace fv
