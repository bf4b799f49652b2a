#pragma once
// FriendDB lists the device ids that are friends in "frdlist.db" (table
// "frdlist"), each with a flag set when the user removed the friend from the
// list. An empty device id is refused by the inserting and querying
// operations.

#include <optional>
#include <string>

#include "data/db/DBBase.h"

namespace fv {

class FriendDB final : public DBBase {
 public:
  static constexpr const char* kDBFileName = "frdlist.db";
  static constexpr const char* kTableName = "frdlist";
  static constexpr const char* kDeviceId = "device_id";
  static constexpr const char* kHide = "hide";

  FriendDB() { init(); }

  // False, changing nothing, when the id is listed already (hidden or not).
  bool insert(const std::string& deviceId);
  bool setHide(bool hide, const std::string& deviceId);
  // Listed and not hidden.
  bool isFriend(const std::string& deviceId);
  // (device_id, hide) of every friend not hidden; none when there is none.
  std::optional<DBRows> getAll();
  bool deleteByDeviceId(const std::string& deviceId);

 private:
  std::string getDBFileName() const override { return kDBFileName; }
  std::string getTableName() const override { return kTableName; }
  std::string getCreateSQL() const override;
};

}  // namespace fv
