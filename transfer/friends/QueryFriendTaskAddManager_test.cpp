// Friends from the address book, against the local key server.

#include "transfer/friends/QueryFriendTaskAddManager.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/QueryFriendTask.h"
#include "platform/media/AddressBook.h"
#include "transfer/TransferTestSupport.h"

namespace fv {
namespace {

using namespace fvtest;

// Counts its messages, and those that came off the main thread.
class AddDelegate : public QueryFriendTaskAddManagerDelegate {
 public:
  // The test threads only read these counters after pumping the main loop, so plain ints are
  // enough.
  void queryFriendTaskAddManagerOnCompleted() override {
    ++completions;
    if (!platform::RunLoop::main()->isCurrent()) ++offMainThread;
  }
  int completions = 0;
  int offMainThread = 0;
};

TEST(QueryFriendTaskAddManagerNumbers, KeepsTheDigitsAloneInTheirOrder) {
  struct Case {
    const char* text;
    const char* digits;
  } cases[] = {
      {"+1 (555) 010-2000", "15550102000"},
      {"555 010 3000", "5550103000"},
      {"0123456789", "0123456789"},
      {"ext. none", ""},
      {"", ""},
      // Only the ASCII digits count.
      {"\xef\xbc\x91\xef\xbc\x92 3", "3"},
  };
  // Streaming the input into the failure message names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(QueryFriendTaskAddManager::getNumberString(c.text), c.digits) << c.text;
}

class QueryFriendTaskAddManagerTest : public DeviceTest {
 protected:
  // Ann's and Bob's server numbers equal the digits of their address-book entries. Carl's number
  // appears in no entry, so he must not be found. The "n/a" entry has no digit, and Dan has no
  // phones, so neither adds a number.
  QueryFriendTaskAddManagerTest() {
    ann = peer("Ann", "ios");
    bob = peer("Bob", "android", false);
    carl = peer("Carl", "ios");
    server.setPhoneNumber(ann.deviceId, "15550102000");
    server.setPhoneNumber(bob.deviceId, "5550103000");
    server.setPhoneNumber(carl.deviceId, "5550109999");
    (void)platform::AddressBook::save({{1, "Ann", "", "", {}, {{"mobile", "+1 (555) 010-2000"}, {"home", "n/a"}}},
                                       {2, "Bob", "", "", {}, {{"", "555 010 3000"}}},
                                       {3, "Dan", "", "", {}, {}}},
                                      sandbox.sandbox());
  }
  // Restores access, because one case below refuses it.
  ~QueryFriendTaskAddManagerTest() override { platform::AddressBook::setAccessGranted(true); }

  // Pumps the main loop until the delegate has heard. runDueWork then lets deferred work run, such
  // as the release of the finished container on the next turn.
  void runAndWait() {
    manager->runWithDelegate(delegate);
    ASSERT_TRUE(pumpUntil([&] { return delegate->completions > 0; }));
    runDueWork();
  }

  DeviceCredentials ann, bob, carl;
  std::shared_ptr<QueryFriendTaskAddManager> manager = QueryFriendTaskAddManager::sharedInstance();
  // Owned by the fixture alone; the manager keeps only a weak reference.
  std::shared_ptr<AddDelegate> delegate = std::make_shared<AddDelegate>();
};

TEST_F(QueryFriendTaskAddManagerTest, SearchesTheDigitsOfTheAddressBookAndBefriendsTheDevicesFound) {
  runAndWait();

  EXPECT_EQ(delegate->completions, 1);
  EXPECT_EQ(delegate->offMainThread, 0);
  const auto sent = server.requests("friend/search");
  ASSERT_EQ(sent.size(), 1u);
  // Digests of the digits alone; the entry without digits is no number.
  EXPECT_EQ(sent[0].body, platform::Value(platform::Dictionary{
                              {"phone", platform::Value::array({QueryFriendTask::md5("15550102000"),
                                                                QueryFriendTask::md5("5550103000")})}}));
  // storeDevice writes no phone number, hence the empty second field.
  EXPECT_EQ(DeviceDB().selectDevice(ann.deviceId),
            DeviceDBData(ann.deviceId, std::nullopt, "Ann", "Model Ann", "ios", true));
  EXPECT_EQ(DeviceDB().selectDevice(bob.deviceId),
            DeviceDBData(bob.deviceId, std::nullopt, "Bob", "Model Bob", "android", false));
  // Carl was never searched for, so no row was stored for him.
  EXPECT_EQ(DeviceDB().selectDevice(carl.deviceId), std::nullopt);
  EXPECT_TRUE(FriendDB().isFriend(ann.deviceId));
  EXPECT_TRUE(FriendDB().isFriend(bob.deviceId));
  EXPECT_FALSE(FriendDB().isFriend(carl.deviceId));
}

TEST_F(QueryFriendTaskAddManagerTest, AFailedSearchStoresNothingAndStillCompletesOnce) {
  // The next three searches fail with status 500. The three requests counted below show the search
  // gave up after them without a device list.
  server.failNext("friend/search", 3, 500);
  {
    ClockStepper retries(time.clock(), 1);
    runAndWait();
  }
  EXPECT_EQ(server.requests("friend/search").size(), 3u);
  EXPECT_EQ(delegate->completions, 1);
  EXPECT_EQ(delegate->offMainThread, 0);
  // An empty table reads as nullopt, so nothing was stored.
  EXPECT_EQ(DeviceDB().queryAllDevices(), std::nullopt);
  EXPECT_EQ(FriendDB().getAll(), std::nullopt);
}

TEST_F(QueryFriendTaskAddManagerTest, WithoutNumbersItCompletesWithoutARequest) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"access refused", [] { platform::AddressBook::setAccessGranted(false); }},
      {"no number with a digit",
       [&] {
         platform::AddressBook::setAccessGranted(true);
         (void)platform::AddressBook::save({{1, "Ann", "", "", {}, {{"", "none"}}}}, sandbox.sandbox());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The delegate lives across cases, so its count is reset before each run.
    delegate->completions = 0;
    runAndWait();
    EXPECT_EQ(delegate->completions, 1);
    EXPECT_EQ(delegate->offMainThread, 0);
    // No filter is given, so no request of any kind was sent.
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(QueryFriendTaskAddManagerTest, ADelegateThatWentAwayHearsNothingButTheFriendsAreStored) {
  manager->runWithDelegate(delegate);
  // Drops the only strong reference, so the manager's weak pointer expires before the search ends.
  delegate.reset();
  // With no delegate left to signal the end, storage is the only sign that the search finished.
  ASSERT_TRUE(pumpUntil([&] { return FriendDB().isFriend(bob.deviceId); }));
  runDueWork();
  EXPECT_TRUE(FriendDB().isFriend(ann.deviceId));
}

TEST_F(QueryFriendTaskAddManagerTest, TheStoredNumbersAreTheNonEmptyOnesInRowOrder) {
  storeDevice("d-1", "ios", "Cy", "555 0101");
  storeDevice("d-2", "ios", "Ab", "");
  storeDevice("d-3", "ios", "Bo", "555 0103");
  // The expected order is not insertion order but the order queryAllDevices returns. d-2's empty
  // number is left out.
  EXPECT_EQ(QueryFriendTaskAddManager::getPhoneListOnFriendDB(), (std::vector<std::string>{"555 0103", "555 0101"}));
}

}  // namespace
}  // namespace fv
