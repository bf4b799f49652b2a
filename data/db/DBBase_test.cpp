/*
 * Exercises the three database classes in a throwaway sandbox. One test shows that DBBase recovers
 * when a database file or the whole directory is removed while running, since each new object
 * prepares the directory and table again. The other shows that databases left in the temporary
 * directory are neither lost nor replaced while they cannot move into the library.
 */
#include "data/db/DBBase.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

// Each case writes and reads one row through fresh objects; after the file is removed, the next
// object finds the table missing and creates it again.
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

// An earlier installation's databases that cannot move into the library yet
// are not replaced by fresh empty ones: the calls fail until the move works.
TEST(DBBaseTest, DatabasesThatCannotMoveIntoTheLibraryAreNotStartedAfresh) {
  platform::ScopedTemporarySandbox box;
  const std::string home = box.sandbox().homeDirectory();
  const std::string old = InternalStorageUtils::getTempDirectory() + "/DB";
  ASSERT_TRUE(FriendDB().insert("d1"));
  // Moving the live directory into the temporary one recreates the layout an earlier installation
  // left behind.
  ASSERT_TRUE(FileManager::moveItem(InternalStorageUtils::getDBDirectory(), old));
  // The library inside the old directory: the move fails (EINVAL).
  ASSERT_TRUE(FileManager::createDirectory(old + "/inner", platform::Intermediates::Create));
  // The real library is set aside so that the link can take its name, and is restored further
  // down.
  ASSERT_TRUE(FileManager::moveItem(home + "/Library", home + "/Library.aside"));
  ASSERT_EQ(::symlink((old + "/inner").c_str(), (home + "/Library").c_str()), 0);

  // While the move fails, writes and reads both fail and no database directory appears.
  EXPECT_FALSE(FriendDB().insert("d2"));
  EXPECT_FALSE(FriendDB().isFriend("d1"));
  EXPECT_FALSE(FileManager::fileExists(InternalStorageUtils::getDBDirectory()));

  ASSERT_TRUE(FileManager::removeItem(home + "/Library"));
  ASSERT_TRUE(FileManager::moveItem(home + "/Library.aside", home + "/Library"));
  EXPECT_TRUE(FriendDB().isFriend("d1")) << "the old file moved in";
  EXPECT_TRUE(FriendDB().insert("d2"));
}

}  // namespace
}  // namespace fv
