/*
 * Tests that hidden friends stay listed but stop counting as friends, that quoted ids round-trip,
 * and that concurrent inserts keep one row per id.
 */
#include "data/db/FriendDB.h"

#include <gtest/gtest.h>

#include "data/base/InternalStorageUtils.h"
#include "data/DataTestSupport.h"
#include "platform/core/Format.h"

namespace fv {
namespace {

TEST(FriendDBTest, HiddenFriendsStayListedButAreNotFriends) {
  platform::ScopedTemporarySandbox box;
  FriendDB db;
  // The id holds both quote characters and the word "hide", the name of the flag column.
  const std::string odd = "it's \"hide\"";
  for (const std::string& id : {std::string("f1"), std::string("hide"), odd}) ASSERT_TRUE(db.insert(id)) << id;
  ASSERT_TRUE(db.setHide(true, "hide"));
  ASSERT_TRUE(db.setHide(true, odd));

  // A hidden id is still listed, so inserting it again is refused.
  EXPECT_FALSE(db.insert("hide"));
  EXPECT_FALSE(db.isFriend("hide"));
  EXPECT_FALSE(db.isFriend(odd));
  EXPECT_TRUE(db.isFriend("f1"));
  EXPECT_FALSE(db.isFriend("nobody"));
  EXPECT_FALSE(db.isFriend(""));
  EXPECT_FALSE(db.insert(""));
  // Only f1 is visible. Its hide value comes back as the text "0".
  EXPECT_EQ(db.getAll(), (DBRows{{"f1", "0"}}));

  // Clearing the flag makes the id a friend again without inserting it anew.
  ASSERT_TRUE(db.setHide(false, odd));
  EXPECT_TRUE(db.isFriend(odd));
  ASSERT_TRUE(db.deleteByDeviceId("f1"));
  ASSERT_TRUE(db.deleteByDeviceId(odd));
  // The "hide" row remains but is hidden, so the list is none.
  EXPECT_EQ(db.getAll(), std::nullopt);
  EXPECT_FALSE(db.isFriend("hide"));
}

// 8 threads insert the same 500 ids. Exactly one insert per id may succeed, leaving 500 distinct
// rows.
TEST(FriendDBConcurrencyTest, ConcurrentInsertsOfTheSameIdsKeepOneRowEach) {
  fvtest::ScopedMemorySandbox box;
  constexpr int kThreads = 8;
  constexpr int kIds = 500;
  // Every thread inserts the same id at about the same time; one wins.
  const int inserted = fvtest::countConcurrentSuccesses(
      kThreads, kIds, [](int, int i) { return FriendDB().insert(platform::format("friend-%d", i)); });
  EXPECT_EQ(inserted, kIds);
  const std::string file = InternalStorageUtils::getDBDirectory() + "/frdlist.db";
  EXPECT_EQ(fvtest::scalar(file, "SELECT COUNT(*) FROM frdlist"), kIds);
  EXPECT_EQ(fvtest::scalar(file, "SELECT COUNT(DISTINCT device_id) FROM frdlist"), kIds);
}

}  // namespace
}  // namespace fv
