#pragma once
// DeviceDB holds what is known of each peer device in "frd1.db" (table
// "frd1", one row per device id): the names and phone number it reported, a
// name given locally, its platform word and whether it can receive pushed
// keys ("has_pushid", added to files made before that column existed).
// Every operation with an empty device id answers false or none without
// touching the file.

#include <optional>
#include <string>

#include "data/db/DBBase.h"
#include "data/db/DeviceDBData.h"

namespace fv {

class DeviceDB final : public DBBase {
 public:
  static constexpr const char* kDBFileName = "frd1.db";
  static constexpr const char* kTableName = "frd1";
  static constexpr const char* kDeviceId = "device_id";
  static constexpr const char* kPhoneNumber = "phone_number";
  static constexpr const char* kProfileName = "profile_name";
  static constexpr const char* kProfileNameEdit = "profile_name_edit";
  static constexpr const char* kDeviceName = "device_name";
  static constexpr const char* kOsType = "os_type";
  static constexpr const char* kCreateDate = "create_date";
  static constexpr const char* kModifiedDate = "modified_date";
  static constexpr const char* kHasPushId = "has_pushid";

  DeviceDB() { init(); }

  bool insert(const DeviceDBData& device);
  // Stores the non-empty texts and a set push flag; keeps the stored values
  // for the rest.
  bool update(const DeviceDBData& device);
  // Update when the device is stored, insert otherwise, as one step that no
  // other writer can come between.
  bool insertOrUpdate(const DeviceDBData& device);
  bool updateProfileNameEdit(const std::string& profileNameEdit, const std::string& deviceId);
  std::optional<DeviceDBData> selectDevice(const std::string& deviceId);
  // Every device as (device_id, phone_number, profile_name,
  // profile_name_edit, device_name, os_type, has_pushid), ordered by the
  // profile name or, where that is empty, the local name; none when empty.
  std::optional<DBRows> queryAllDevices();
  bool deleteByDeviceId(const std::string& deviceId);

 private:
  std::string getDBFileName() const override { return kDBFileName; }
  std::string getTableName() const override { return kTableName; }
  std::string getCreateSQL() const override;
  bool updateTable() override;
};

}  // namespace fv
