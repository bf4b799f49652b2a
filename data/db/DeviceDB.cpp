/*
 * Implements the peer device table on top of DBBase. Statement text is assembled from the column
 * constants, while device values go in as bound parameters, so quotes or SQL words inside a value
 * stay plain data. insertOrUpdate and updateTable each run their check and their write on one
 * connection inside a single transaction, so a concurrent writer cannot slip in between the two.
 */
#include "data/db/DeviceDB.h"

#include "platform/core/Format.h"

namespace fv {

using platform::Array;
using platform::format;

namespace {

using D = DeviceDB;

// Turns a missing text into "", the form in which an absent value is stored.
std::string text(const OptionalText& value) { return value.value_or(""); }

// The six columns are in the order of the DeviceDBData constructor, which selectDevice relies on
// when it reads row[0] through row[5].
const std::string& selectSql() {
  // Never destroyed: the detached thread that records a pushed key may still
  // run these statements while the process exits.
  static const std::string& sql =
      *new std::string(format("SELECT %@,%@,%@,%@,%@,%@ FROM %@ WHERE %@=?", D::kDeviceId, D::kPhoneNumber,
                              D::kProfileName, D::kDeviceName, D::kOsType, D::kHasPushId, D::kTableName, D::kDeviceId));
  return sql;
}

bool insertOn(DBConnection& db, const DeviceDBData& d) {
  // Built once and never destroyed, for the same reason as selectSql. The bound values follow the
  // column list in order, and profile_name_edit always starts out as "".
  static const std::string& sql = *new std::string(
      format("INSERT INTO %@ (%@, %@, %@, %@, %@, %@, %@) VALUES (?, ?, ?, ?, ?, ?, ?)", D::kTableName, D::kDeviceId,
             D::kPhoneNumber, D::kProfileName, D::kProfileNameEdit, D::kDeviceName, D::kOsType, D::kHasPushId));
  return db.execute(sql, {text(d.deviceId()), text(d.phoneNumber()), text(d.profileName()), "",
                          text(d.deviceName()), text(d.osType()), d.hasPushId() ? 1 : 0});
}

// The SET list always begins with modified_date, so it is never empty. Each present text then adds
// ", col=? " and one parameter, in matching order. Example: with only phone "+100" given, the
// statement is "... modified_date=CURRENT_TIMESTAMP , phone_number=? WHERE device_id=?" with
// parameters {"+100", "d1"}.
bool updateOn(DBConnection& db, const DeviceDBData& d) {
  std::string sql = format(" UPDATE %@ set  %@=CURRENT_TIMESTAMP ", D::kTableName, D::kModifiedDate);
  Array params;
  const std::pair<const char*, const OptionalText&> texts[] = {
      {D::kPhoneNumber, d.phoneNumber()},
      {D::kProfileName, d.profileName()},
      {D::kDeviceName, d.deviceName()},
      {D::kOsType, d.osType()},
  };
  for (const auto& [column, value] : texts) {
    if (!value) continue;
    sql += format(", %@=? ", column);
    params.push_back(*value);
  }
  // A NO flag leaves the stored flag as it is.
  if (d.hasPushId()) sql += format(", %@=1 ", D::kHasPushId);
  // The device id is pushed last because it fills the final placeholder, the one in WHERE.
  sql += format(" WHERE %@=? ", D::kDeviceId);
  params.push_back(text(d.deviceId()));
  return db.execute(sql, params);
}

}  // namespace

std::string DeviceDB::getCreateSQL() const {
  return format(
      "CREATE TABLE IF NOT EXISTS %@ (%@ TEXT, %@ TEXT, %@ TEXT, %@ TEXT, %@ TEXT, %@ TEXT, %@ DATE DEFAULT "
      "CURRENT_TIMESTAMP , %@ DATE DEFAULT CURRENT_TIMESTAMP )",
      kTableName, kDeviceId, kPhoneNumber, kProfileName, kProfileNameEdit, kDeviceName, kOsType, kCreateDate,
      kModifiedDate);
}

bool DeviceDB::updateTable() {
  // Inside one write transaction, so that two processes upgrading the same
  // old file add the column once.
  return inTransaction([](DBConnection& db) {
    // A file that already has the column is left untouched and still counts as success.
    if (db.hasColumn(kHasPushId, kTableName)) return true;
    // Rows that existed before the column get NULL in it, and selectDevice reads that NULL as no
    // push id.
    return db.execute(format("ALTER TABLE %@  ADD COLUMN %@ INTEGER;", kTableName, kHasPushId));
  });
}

bool DeviceDB::insert(const DeviceDBData& device) {
  // refuseEmptyId turns away an empty id before the file is opened, so nothing is written.
  if (refuseEmptyId(text(device.deviceId()))) return false;
  // A failed open gives false.
  auto db = open();
  return db && insertOn(*db, device);
}

bool DeviceDB::update(const DeviceDBData& device) {
  if (refuseEmptyId(text(device.deviceId()))) return false;
  auto db = open();
  return db && updateOn(*db, device);
}

bool DeviceDB::insertOrUpdate(const DeviceDBData& device) {
  if (refuseEmptyId(text(device.deviceId()))) return false;
  return inTransaction([&](DBConnection& db) {
    // On the connection, a failed query gives none, while no matching row gives an empty list; the
    // two cases are told apart on the next lines.
    auto found = db.query(selectSql(), {*device.deviceId()}, 1);
    if (!found) return false;
    // Whether to insert or update is decided and carried out inside the same transaction. This is
    // what keeps concurrent stores of one id down to a single row.
    return found->empty() ? insertOn(db, device) : updateOn(db, device);
  });
}

bool DeviceDB::updateProfileNameEdit(const std::string& profileNameEdit, const std::string& deviceId) {
  // An empty local name is refused as well, so this method cannot clear the name.
  if (refuseEmptyId(deviceId) || profileNameEdit.empty()) return false;
  return execute(format(" UPDATE %@ set  %@=CURRENT_TIMESTAMP , %@=?  WHERE %@=? ", kTableName, kModifiedDate,
                        kProfileNameEdit, kDeviceId),
                 {profileNameEdit, deviceId});
}

std::optional<DeviceDBData> DeviceDB::selectDevice(const std::string& deviceId) {
  if (refuseEmptyId(deviceId)) return std::nullopt;
  // Through DBBase an empty result also arrives as none, so rows holds at least one row here. If
  // the id is stored twice, front() takes the first match.
  auto rows = query(selectSql(), {deviceId}, 6);
  if (!rows) return std::nullopt;
  const DBRow& row = rows->front();
  // has_pushid is NULL (read as "") in rows older than the column.
  return DeviceDBData(row[0], row[1], row[2], row[3], row[4], row[5] == "1");
}

std::optional<DBRows> DeviceDB::queryAllDevices() {
  // display_name is profile_name_edit when profile_name is '', and profile_name otherwise; it is
  // used only for sorting. Example: a device with profile "" and local name "Mia" sorts between
  // "Adam" and "Zed".
  static const std::string& sql = *new std::string(
      format("SELECT %@,%@,%@,%@,%@,%@,%@, CASE WHEN %@ = '' THEN %@ ELSE %@ END as display_name FROM %@ ORDER BY "
             "display_name ASC ",
             kDeviceId, kPhoneNumber, kProfileName, kProfileNameEdit, kDeviceName, kOsType, kHasPushId, kProfileName,
             kProfileNameEdit, kProfileName, kTableName));
  return query(sql, {}, 7);
}

bool DeviceDB::deleteByDeviceId(const std::string& deviceId) {
  if (refuseEmptyId(deviceId)) return false;
  return execute(format("DELETE FROM %@ WHERE %@ = ? ", kTableName, kDeviceId), {deviceId});
}

}  // namespace fv
