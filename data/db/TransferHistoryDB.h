#pragma once
// TransferHistoryDB records each transfer with a peer device in "ftha.db"
// (table "ftha") so that recent partners can be ranked; rows older than 90
// days are pruned on every insert. A transfer without a peer device is
// recorded under "on_server".

#include <optional>
#include <string>
#include <vector>

#include "data/db/DBBase.h"

namespace fv {

class TransferHistoryDB final : public DBBase {
 public:
  static constexpr const char* kDBFileName = "ftha.db";
  static constexpr const char* kTableName = "ftha";
  static constexpr const char* kDeviceId = "device_id";
  static constexpr const char* kTransferKey = "transfer_key";
  static constexpr const char* kTransferMode = "transfer_mode";
  static constexpr const char* kCreateDate = "create_date";
  static constexpr const char* kOnServer = "on_server";

  // Transfer modes of this table.
  static constexpr int kModeSend = 1;
  static constexpr int kModeRecv = 2;
  static constexpr int kModePush = 3;

  TransferHistoryDB() { init(); }

  // `mode` is one of the modes above; anything else is refused.
  bool insertDeviceId(const std::string& deviceId, const std::string& transferKey, int mode);
  // Device ids by their transfers of the last 7 days, then by their newest
  // transfer; at most `n` (all when negative); none when the table is empty.
  std::optional<std::vector<std::string>> selectDeviceIdsLatest(int n);
  // An empty id is refused.
  bool deleteByDeviceId(const std::string& deviceId);
  // Removes the rows older than `days` days.
  bool deleteByDay(int days);
  bool deleteOldData() { return deleteByDay(90); }

  // "send", "recv", "push", or "" for another mode.
  static std::string getTrasnferModeString(int mode);
  // The mode of a word, 0 for any other.
  static int getTrasnferMode(const std::string& word);

 private:
  std::string getDBFileName() const override { return kDBFileName; }
  std::string getTableName() const override { return kTableName; }
  std::string getCreateSQL() const override;
};

}  // namespace fv
