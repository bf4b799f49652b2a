/*
 * Tests the friend and recent-device lists built from a fixture of the device, friend and
 * transfer-history databases, how deletions change them, that a cancelled run reports nothing, and
 * FriendData's display lines, mobile flag and equality. SetUp fills the three databases for each
 * test. built() starts a manager in the background and blocks on a Waiter delegate, so the lists
 * are read only after the delegate was told. lines() flattens each device to one comparable
 * string.
 */
#include "data/db/FriendListManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "data/db/DeleteFriend.h"
#include "data/db/DeviceDB.h"
#include "data/db/FriendDB.h"
#include "data/base/InternalStorageUtils.h"
#include "data/DataTestSupport.h"
#include "data/db/TransferHistoryDB.h"

namespace fv {
namespace {

using namespace std::chrono_literals;

// One line per device: id, friend and push flags, the two display lines.
std::vector<std::string> lines(const std::vector<FriendData>& list) {
  // A missing id or name prints as "-"; device b, whose names are empty and whose push id is NULL,
  // becomes "b friend [- / -]".
  std::vector<std::string> out;
  for (const auto& d : list) {
    out.push_back(d.deviceId().value_or("-") + (d.isFriend() ? " friend" : "") + (d.hasPushId() ? " push" : "") +
                  " [" + d.displayProfileName().value_or("-") + " / " + d.displayDeviceName().value_or("-") + "]");
  }
  return out;
}

// Counts delegate calls under its own mutex. DeletedDevicesLeaveTheirList also calls signal()
// directly as a completion callback, so one Waiter can count any kind of finished work.
class Waiter : public FriendListManagerDelegate {
 public:
  void genFriendListOnFinished() override { signal(); }
  void signal() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(int count) {
    std::unique_lock lock(mutex_);
    // The predicate makes a signal that came before the wait still count. After 20 seconds it
    // gives false, so a run that never reports fails the test instead of hanging it.
    return changed_.wait_for(lock, 20s, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class FriendListManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceDB devices;
    // As the expectations show, d (last flag false) and b (push id cleared below) are the two
    // devices without a push id.
    ASSERT_TRUE(devices.insert(DeviceDBData("a", "+1", "Ann", "Ann's phone", "ios", true)));
    ASSERT_TRUE(devices.insert(DeviceDBData("b", "", "Bob", "", "android", true)));
    ASSERT_TRUE(devices.insert(DeviceDBData("c", "", "Cy", "Cy's tablet", "ios", true)));
    ASSERT_TRUE(devices.insert(DeviceDBData("d", "", "", "Desk", "windows", false)));
    ASSERT_TRUE(devices.insert(DeviceDBData("e", "", "Eve", "Eve's phone", "ios", true)));
    // Stored before push ids were recorded.
    ASSERT_TRUE(fvtest::execSql(devices.path(), "UPDATE frd1 SET has_pushid = NULL WHERE device_id = 'b'"));

    FriendDB friends;
    // "ghost" has no device row, so it never reaches a list. c is hidden, so it leaves the friend
    // list but still shows as a recent, non-friend device.
    for (const char* id : {"a", "b", "c", "ghost"}) ASSERT_TRUE(friends.insert(id));
    ASSERT_TRUE(friends.setHide(true, "c"));

    // Transfers of the last week: the server 5, d 4, a 3, c 2, b 1; older
    // ones count nothing: zz (unknown) 8 days ago, e 10 days ago.
    TransferHistoryDB history;
    const std::pair<const char*, int> transfers[] = {{"", 5}, {"d", 4}, {"a", 3}, {"c", 2},
                                                     {"b", 1}, {"zz", 1}, {"e", 1}};
    // Each insert is one transfer row, so an id's count is its number of rows.
    for (const auto& [id, count] : transfers) {
      for (int i = 0; i < count; ++i) ASSERT_TRUE(history.insertDeviceId(id, "key", TransferHistoryDB::kModeSend));
    }
    // Moving zz and e past seven days puts their rows outside the week that is counted, so e never
    // appears, although it is a known device.
    ASSERT_TRUE(fvtest::execSql(history.path(),
                                 "UPDATE ftha SET create_date = datetime('now', '-8 days') WHERE device_id = 'zz';"
                                 "UPDATE ftha SET create_date = datetime('now', '-10 days') WHERE device_id = 'e';"));
  }

  template <class Manager>
  std::shared_ptr<Manager> built() {
    auto manager = std::make_shared<Manager>();
    auto waiter = std::make_shared<Waiter>();
    manager->runWithDelegateInBackground(waiter);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void, and this one returns the manager.
    EXPECT_TRUE(waiter->waitFor(1));
    return manager;
  }

  platform::ScopedTemporarySandbox box_;
};

TEST_F(FriendListManagerTest, FriendsAndRecentDevicesFromTheThreeDatabases) {
  auto all = built<FriendListManager>();
  // Friends are sorted by display name, so Ann comes before b, which has none. The recent devices
  // follow their weekly counts d 4, a 3, c 2, b 1. The history entry unknown to frd1 takes one of
  // the five slots and then drops out, which leaves four.
  EXPECT_EQ(lines(all->deviceFriends()),
            (std::vector<std::string>{"a friend push [Ann / Ann's phone]", "b friend [- / -]"}));
  EXPECT_EQ(lines(all->deviceRecently()),
            (std::vector<std::string>{"d [Desk / -]", "a friend push [Ann / Ann's phone]", "c push [Cy / Cy's tablet]",
                                      "b friend [- / -]"}));

  // The push filter removes b and d from both lists, as neither has a push id.
  auto pushable = built<SKFriendListManager>();
  EXPECT_EQ(lines(pushable->deviceFriends()), (std::vector<std::string>{"a friend push [Ann / Ann's phone]"}));
  EXPECT_EQ(lines(pushable->deviceRecently()),
            (std::vector<std::string>{"a friend push [Ann / Ann's phone]", "c push [Cy / Cy's tablet]"}));
}

TEST_F(FriendListManagerTest, DeletedDevicesLeaveTheirList) {
  auto done = std::make_shared<Waiter>();
  DeleteFriend::sharedInstance().deleteFriendDeviceWithDeviceId("a", [done] { done->signal(); });
  DeleteFriend::sharedInstance().deleteRecentlyDeviceWithDeviceId("d", [done] { done->signal(); });
  // Both deletions report through the same Waiter, so the lists are built only after both have
  // finished.
  ASSERT_TRUE(done->waitFor(2));

  auto lists = built<FriendListManager>();
  EXPECT_EQ(lines(lists->deviceFriends()), (std::vector<std::string>{"b friend [- / -]"}));
  // The hidden friend is still a recent device, no longer marked a friend;
  // e moves up but is too old to count before zz.
  EXPECT_EQ(lines(lists->deviceRecently()),
            (std::vector<std::string>{"a push [Ann / Ann's phone]", "c push [Cy / Cy's tablet]", "b friend [- / -]"}));
  // Deleting a friend keeps its device row and only ends the friendship.
  EXPECT_TRUE(DeviceDB().selectDevice("a"));
  EXPECT_FALSE(FriendDB().isFriend("a"));
}

TEST_F(FriendListManagerTest, ACancelledRunTellsNothing) {
  auto manager = std::make_shared<FriendListManager>();
  auto waiter = std::make_shared<Waiter>();
  manager->setDelegate(waiter);
  // The cancel comes before run(), which works on the calling thread, so it stops before the first
  // row and leaves both lists empty.
  manager->cancel();
  manager->run();
  EXPECT_EQ(waiter->count(), 0);
  EXPECT_TRUE(manager->deviceFriends().empty());
  EXPECT_TRUE(manager->deviceRecently().empty());
}

TEST(FriendDataTest, DisplayLinesMobileAndEquality) {
  struct Case {
    OptionalText profile, device, os;
    OptionalText shownProfile, shownDevice;
    bool mobile;
  } cases[] = {
      {"Ann", "Ann's phone", "ios", "Ann", "Ann's phone", true},
      {"", "Desk", "android", "Desk", std::nullopt, true},
      {"Bob", "", "windows", std::nullopt, std::nullopt, false},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
      {"Kim", "Tab", "iOS", "Kim", "Tab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.value_or("(none)") + "/" + c.device.value_or("(none)"));
    FriendData data("id", "", c.profile, c.device, c.os, false, false);
    EXPECT_EQ(data.displayProfileName(), c.shownProfile);
    EXPECT_EQ(data.displayDeviceName(), c.shownDevice);
    EXPECT_EQ(data.isMobile(), c.mobile);
    EXPECT_EQ(data.phoneNumber(), std::nullopt);
  }
  // Equality goes by device id alone: every other field differs here and the two are still equal.
  EXPECT_EQ(FriendData("x", "1", "A", "B", "ios", true, true), FriendData("x", "", "", "", "", false, false));
  EXPECT_FALSE(FriendData("x", "", "", "", "", false, false) == FriendData("y", "", "", "", "", false, false));
  EXPECT_FALSE(FriendData("", "", "", "", "", false, false) == FriendData("", "", "", "", "", false, false));
}

}  // namespace
}  // namespace fv
