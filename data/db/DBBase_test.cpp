#include "data/db/DBBase.h"

#include <gtest/gtest.h>

#include <functional>

#include "data/db/DeviceDB.h"
#include "data/db/FriendDB.h"
#include "data/db/TransferHistoryDB.h"
#include "data/base/InternalStorageUtils.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"

namespace fv {
namespace {

using platform::FileManager;

TEST(DBBaseTest, AFileRemovedWhileRunningIsMadeAgainByTheNextCall) {
  platform::ScopedTemporarySandbox box;
  struct Case {
    const char* file;
    std::function<bool()> write;
    std::function<bool()> readBack;
  } cases[] = {
      {"ftha.db", [] { return TransferHistoryDB().insertDeviceId("d1", "123", TransferHistoryDB::kModeSend); },
       [] { return TransferHistoryDB().selectDeviceIdsLatest(5) == std::vector<std::string>{"d1"}; }},
      // The push column comes back with the table.
      {"frd1.db", [] { return DeviceDB().insert(DeviceDBData("d1", "1", "p", "n", "ios", true)); },
       [] {
         auto device = DeviceDB().selectDevice("d1");
         return device && device->hasPushId();
       }},
      {"frdlist.db", [] { return FriendDB().insert("d1"); }, [] { return FriendDB().isFriend("d1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = InternalStorageUtils::getDBDirectory() + "/" + c.file;
    ASSERT_TRUE(c.write());
    ASSERT_TRUE(c.readBack());
    ASSERT_TRUE(FileManager::removeItem(path));

    EXPECT_TRUE(c.write());
    EXPECT_TRUE(c.readBack());
  }
  // The whole database directory may go as well.
  ASSERT_TRUE(FileManager::removeItem(InternalStorageUtils::getDBDirectory()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_TRUE(c.write());
    EXPECT_TRUE(c.readBack());
  }
}

}  // namespace
}  // namespace fv
