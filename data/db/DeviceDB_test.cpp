/*
 * Tests DeviceDB against files in a sandbox. They cover merging when a device is stored again,
 * quoted values and display-name order, refusal of empty ids, upgrading a file made before the
 * push column, empty and unreadable files, and concurrent stores of the same ids.
 */
#include "data/db/DeviceDB.h"

#include <gtest/gtest.h>

#include "data/base/InternalStorageUtils.h"
#include "data/DataTestSupport.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/storage/FileManager.h"

namespace fv {
namespace {

using platform::FileManager;

// Plain strings are taken here, and "" becomes none inside DeviceDBData.
DeviceDBData device(const std::string& id, const std::string& phone, const std::string& profile,
                    const std::string& name, const std::string& os, bool push) {
  return DeviceDBData(id, phone, profile, name, os, push);
}

class DeviceDBTest : public ::testing::Test {
 protected:
  // The path DeviceDB itself uses, so that fvtest::scalar can inspect that file directly.
  std::string file() const { return InternalStorageUtils::getDBDirectory() + "/frd1.db"; }

  platform::ScopedTemporarySandbox box_;
};

TEST_F(DeviceDBTest, StoringAKnownDeviceAgainKeepsWhatIsNotGiven) {
  DeviceDB db;
  ASSERT_TRUE(db.insertOrUpdate(device("d1", "+100", "Kim", "Kim's phone", "ios", true)));
  // The second store gives empty phone, device name and platform and a false flag. The update
  // keeps the stored values for all of those and changes only the profile name.
  ASSERT_TRUE(db.insertOrUpdate(device("d1", "", "Kim Lee", "", "", false)));
  EXPECT_EQ(db.selectDevice("d1"), device("d1", "+100", "Kim Lee", "Kim's phone", "ios", true));
  // A single row shows that the second store updated the device rather than inserting it again.
  EXPECT_EQ(fvtest::scalar(file(), "SELECT COUNT(*) FROM frd1"), 1);

  // A new id goes through the insert branch; its empty texts are stored as "" and read back as
  // none.
  ASSERT_TRUE(db.insertOrUpdate(device("d2", "", "", "tablet", "android", false)));
  auto stored = db.selectDevice("d2");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->phoneNumber(), std::nullopt);
  EXPECT_EQ(stored->getDisplayProfileName(), std::nullopt);
  EXPECT_FALSE(stored->hasPushId());
  EXPECT_EQ(db.selectDevice("d3"), std::nullopt);
}

TEST_F(DeviceDBTest, QuotedIdsAndNamesRoundTripAndListByDisplayName) {
  DeviceDB db;
  // Contains both quote characters and SQL text. Bound parameters keep it intact in the store, the
  // lookup and the delete.
  const std::string odd = "o'brien\" OR '1'='1";
  ASSERT_TRUE(db.insert(device(odd, "1", "Zed", "n", "ios", false)));
  // This id equals the name of the id column itself.
  ASSERT_TRUE(db.insert(device("device_id", "2", "", "n", "ios", true)));
  ASSERT_TRUE(db.insert(device("d3", "3", "Adam", "n", "android", false)));
  ASSERT_TRUE(db.updateProfileNameEdit("Mia", "device_id"));
  // An empty local name is refused.
  EXPECT_FALSE(db.updateProfileNameEdit("", "d3"));

  EXPECT_EQ(db.selectDevice(odd)->profileName(), "Zed");
  auto all = db.queryAllDevices();
  ASSERT_TRUE(all);
  // Adam comes first, then the device with an empty profile sorted as "Mia", then Zed. The flags
  // come back as the texts "0" and "1".
  EXPECT_EQ(*all, (DBRows{{"d3", "3", "Adam", "", "n", "android", "0"},
                          {"device_id", "2", "", "Mia", "n", "ios", "1"},
                          {odd, "1", "Zed", "", "n", "ios", "0"}}));

  // A value that names a column matches only itself.
  ASSERT_TRUE(db.deleteByDeviceId("device_id"));
  EXPECT_EQ(db.queryAllDevices()->size(), 2u);
  ASSERT_TRUE(db.deleteByDeviceId(odd));
  ASSERT_TRUE(db.deleteByDeviceId("d3"));
  // With no rows left, the list comes back as none rather than as an empty list.
  EXPECT_EQ(db.queryAllDevices(), std::nullopt);
}

TEST_F(DeviceDBTest, AnEmptyDeviceIdIsRefused) {
  DeviceDB db;
  EXPECT_FALSE(db.insert(device("", "1", "p", "n", "ios", true)));
  EXPECT_FALSE(db.insertOrUpdate(device("", "1", "p", "n", "ios", true)));
  EXPECT_FALSE(db.update(device("", "1", "p", "n", "ios", true)));
  EXPECT_FALSE(db.updateProfileNameEdit("x", ""));
  EXPECT_FALSE(db.deleteByDeviceId(""));
  EXPECT_EQ(db.selectDevice(""), std::nullopt);
  EXPECT_EQ(fvtest::scalar(file(), "SELECT COUNT(*) FROM frd1"), 0);
}

TEST_F(DeviceDBTest, AnOldFileGainsThePushColumn) {
  ASSERT_TRUE(FileManager::createDirectory(InternalStorageUtils::getDBDirectory(), platform::Intermediates::Create));
  // Builds the table in its old shape, without has_pushid, and adds one row, before DeviceDB
  // touches the file.
  ASSERT_TRUE(fvtest::execSql(
      file(),
      "CREATE TABLE IF NOT EXISTS frd1 (device_id TEXT, phone_number TEXT, profile_name TEXT, profile_name_edit TEXT, "
      "device_name TEXT, os_type TEXT, create_date DATE DEFAULT CURRENT_TIMESTAMP , modified_date DATE DEFAULT "
      "CURRENT_TIMESTAMP );"
      "INSERT INTO frd1 (device_id, phone_number, profile_name, profile_name_edit, device_name, os_type) "
      "VALUES ('old', '+1', 'Old', '', 'phone', 'ios');"));

  DeviceDB db;
  // Constructing DeviceDB already added the column. The second check shows that the column name is
  // taken literally.
  EXPECT_TRUE(db.isExistColumn("has_pushid", "frd1"));
  EXPECT_FALSE(db.isExistColumn("has_pushid; DROP TABLE frd1", "frd1"));
  // The NULL flag of the old row reads as false.
  EXPECT_EQ(db.selectDevice("old"), device("old", "+1", "Old", "phone", "ios", false));
  // The raw has_pushid text of that row is "", which is how the NULL arrives.
  EXPECT_EQ(db.queryAllDevices()->front().back(), "");
  // A true flag sets has_pushid through the update path, even though every text is empty.
  ASSERT_TRUE(db.insertOrUpdate(device("old", "", "", "", "", true)));
  EXPECT_TRUE(db.selectDevice("old")->hasPushId());
}

TEST_F(DeviceDBTest, AFileWhoseTableWasNeverMadeGainsIt) {
  ASSERT_TRUE(FileManager::createDirectory(InternalStorageUtils::getDBDirectory(), platform::Intermediates::Create));
  // A zero-byte file. Opening it still works, and the table is created on first use.
  ASSERT_TRUE(FileManager::writeAtomically(file(), std::vector<std::uint8_t>{}));
  DeviceDB db;
  ASSERT_TRUE(db.insert(device("d1", "1", "p", "n", "ios", true)));
  EXPECT_TRUE(db.selectDevice("d1")->hasPushId());
}

// 4096 'x' bytes do not form a database file, so every call must fail and log a reason.
TEST_F(DeviceDBTest, AnUnreadableFileFailsEveryCallAndSaysWhy) {
  ASSERT_TRUE(FileManager::createDirectory(InternalStorageUtils::getDBDirectory(), platform::Intermediates::Create));
  const std::string garbage(4096, 'x');
  ASSERT_TRUE(FileManager::writeAtomically(file(), std::vector<std::uint8_t>(garbage.begin(), garbage.end())));
  platform::LogCapture log;
  DeviceDB db;
  EXPECT_FALSE(db.insertOrUpdate(device("d1", "1", "p", "n", "ios", true)));
  EXPECT_EQ(db.selectDevice("d1"), std::nullopt);
  EXPECT_EQ(db.queryAllDevices(), std::nullopt);
  // The log line carries the SQLite code and the "[DeviceDB.cpp " prefix that fileFunctionLine
  // builds; on failure the first captured line is printed.
  EXPECT_TRUE(log.contains("DBException: SQLite : 26 : [DeviceDB.cpp ")) << log.lines().front();
}

TEST(DeviceDBConcurrencyTest, ConcurrentStoresOfTheSameDevicesKeepOneRowEach) {
  fvtest::ScopedMemorySandbox box;
  constexpr int kThreads = 8;
  constexpr int kDevices = 500;
  // Every thread stores the same device at about the same time.
  const int stored = fvtest::countConcurrentSuccesses(kThreads, kDevices, [](int t, int i) {
    return DeviceDB().insertOrUpdate(
        device(platform::format("dev-%d", i), "", platform::format("name %d", t), "", "ios", t % 2 == 0));
  });
  EXPECT_EQ(stored, kThreads * kDevices);
  const std::string file = InternalStorageUtils::getDBDirectory() + "/frd1.db";
  EXPECT_EQ(fvtest::scalar(file, "SELECT COUNT(*) FROM frd1"), kDevices);
  EXPECT_EQ(fvtest::scalar(file, "SELECT COUNT(DISTINCT device_id) FROM frd1"), kDevices);
}

}  // namespace
}  // namespace fv
