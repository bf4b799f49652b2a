// The refresh of every stored device, against the local key server and
// against replies it would not give.

#include "transfer/friends/QueryFriendTaskUpdateAllDeviceInfoManager.h"

#include <gtest/gtest.h>

#include <mutex>

#include "data/prefs/PrefManager.h"
#include "testing/LoopbackServer.h"
#include "transfer/TransferTestSupport.h"

namespace fv {
namespace {

using namespace fvtest;

// Counts reports, and separately those that arrived off the main run loop, so a test can check
// both how many came and where.
class UpdateAllDelegate : public QueryFriendTaskUpdateAllDeviceInfoManagerDelegate {
 public:
  void queryFriendTaskUpdateAllDeviceInfoManagerOnCompleted() override {
    ++completions;
    if (!platform::RunLoop::main()->isCurrent()) ++offMainThread;
  }
  int completions = 0;
  int offMainThread = 0;
};

class UpdateAllTest : public DeviceTest {
 protected:
  // The count is reset first so reports from an earlier run in the same test are not counted.
  // After the first report, due work is run so that any second report would show in the equality
  // check.
  void runAndWait() {
    delegate->completions = 0;
    QueryFriendTaskUpdateAllDeviceInfoManager::sharedInstance()->runAllUpdateWithDelegate(delegate);
    ASSERT_TRUE(pumpUntil([&] { return delegate->completions > 0; }));
    runDueWork();
    EXPECT_EQ(delegate->completions, 1);
    EXPECT_EQ(delegate->offMainThread, 0);
  }

  // Stores three devices, each a friend with a transfer record.
  void storeThree(const std::string& a, const std::string& b, const std::string& c) {
    storeDevice(a, "", "Ann (old)");
    storeDevice(b, "", "Bob (old)");
    storeDevice(c, "ios", "Cy", "555 0100");
    // ASSERT here returns only from this helper, not from the test.
    for (const auto& id : {a, b, c}) ASSERT_TRUE(FriendDB().insert(id));
    recordTransfers({a, b, c});
  }

  static bool isKnown(const std::string& id) {
    // A missing result counts as no transfer records.
    const auto history = TransferHistoryDB().selectDeviceIdsLatest(-1).value_or(std::vector<std::string>{});
    // A device counts as known while any of the three tables still holds it, so forgetting must
    // clear all three.
    return DeviceDB().selectDevice(id) || FriendDB().isFriend(id) ||
           std::find(history.begin(), history.end(), id) != history.end();
  }

  std::shared_ptr<UpdateAllDelegate> delegate = std::make_shared<UpdateAllDelegate>();
};

// Ann and Bob are peers the server knows, while "gone" exists only locally. The reply omits
// "gone", so it must vanish everywhere, and the known two are rewritten with the server's names.
TEST_F(UpdateAllTest, StoresTheDevicesTheServerKnowsAndForgetsTheOthersEverywhere) {
  const auto ann = peer("Ann", "ios");
  const auto bob = peer("Bob", "mac", false);
  storeThree(ann.deviceId, bob.deviceId, "gone");

  runAndWait();

  const auto sent = server.requests("friend/search");
  ASSERT_EQ(sent.size(), 1u);
  // The stored ids in row order (by profile name).
  EXPECT_EQ(sent[0].body, platform::Value(platform::Dictionary{
                              {"device", platform::Value::array({ann.deviceId, bob.deviceId, "gone"})}}));
  EXPECT_EQ(DeviceDB().selectDevice(ann.deviceId),
            DeviceDBData(ann.deviceId, std::nullopt, "Ann", "Model Ann", "ios", true));
  EXPECT_EQ(DeviceDB().selectDevice(bob.deviceId),
            DeviceDBData(bob.deviceId, std::nullopt, "Bob", "Model Bob", "mac", false));
  EXPECT_TRUE(FriendDB().isFriend(ann.deviceId));
  EXPECT_TRUE(FriendDB().isFriend(bob.deviceId));
  // Only the records of "gone" disappear; the known devices keep theirs.
  EXPECT_EQ(TransferHistoryDB().selectDeviceIdsLatest(-1), (std::vector<std::string>{ann.deviceId, bob.deviceId}));
  EXPECT_FALSE(isKnown("gone"));
}

TEST_F(UpdateAllTest, AFailedRefreshChangesNothing) {
  storeThree("d-1", "d-2", "d-3");
  // The next three searches fail, and the stepper moves the clock so the retries happen without
  // waiting.
  server.failNext("friend/search", 3, 500);
  {
    ClockStepper retries(time.clock(), 1);
    runAndWait();
  }
  for (const auto& id : {"d-1", "d-2", "d-3"}) EXPECT_TRUE(FriendDB().isFriend(id)) << id;
  // The old profile name shows that nothing was written.
  EXPECT_EQ(DeviceDB().selectDevice("d-1")->profileName(), "Ann (old)");
}

TEST_F(UpdateAllTest, NothingStoredCompletesWithoutARequest) {
  // With nothing stored the id list is empty and no request goes out, yet the delegate must still
  // hear exactly once.
  runAndWait();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateAllTest, ADelegateThatWentAwayHearsNothingButTheRefreshIsDone) {
  const auto ann = peer("Ann", "ios");
  storeThree(ann.deviceId, "gone-1", "gone-2");
  QueryFriendTaskUpdateAllDeviceInfoManager::sharedInstance()->runAllUpdateWithDelegate(delegate);
  // Dropping the only strong reference expires the weak delegate before the reply, so the test
  // waits on the tables instead of on reports.
  delegate.reset();
  ASSERT_TRUE(pumpUntil([&] { return !isKnown("gone-1"); }));
  runDueWork();
  EXPECT_FALSE(isKnown("gone-2"));
  EXPECT_EQ(DeviceDB().selectDevice(ann.deviceId)->profileName(), "Ann");
}

// Replies only a server that is broken or of another kind would give: the
// process already holds a token, so the search is the only request.
class UpdateAllRepliesTest : public UpdateAllTest {
 protected:
  // The route answers the search with whatever reply holds. Pointing the API setting at this
  // server and presetting a token leaves the search as the only request.
  UpdateAllRepliesTest() {
    http.route("POST", PathMatch::exact("/api/v1/friend/search"), [this](auto&, ServerResponse& response) {
      // The route may run on the server's thread, so reply is read under the same mutex the test
      // writes it under.
      std::lock_guard lock(mutex);
      response.setBody(reply, "application/json");
    });
    PrefManager::setApiServer(http.url("/api/v1/"));
    KeyServerTask::setAuthToken("token");
  }

  LoopbackServer http;
  std::mutex mutex;
  std::string reply;
};

TEST_F(UpdateAllRepliesTest, OnlyAReplyThatListsDevicesMayForgetTheOthers) {
  struct Case {
    const char* reply;
    bool forgets;
  } cases[] = {
      {R"({})", false},
      {R"(not json)", false},
      {R"({"device": "none"})", false},
      {R"({"device": null})", false},
      {R"([])", false},
      {R"({"device": [{"device_id": "d-2", "profile_name": "Bob"}]})", true},
      {R"({"device": []})", true},
  };
  // Each case starts from the same three devices. d-1 and d-3 are checked because the listing
  // reply names only d-2, while the empty list must forget them as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    storeThree("d-1", "d-2", "d-3");
    {
      std::lock_guard lock(mutex);
      reply = c.reply;
    }
    runAndWait();
    EXPECT_EQ(isKnown("d-1"), !c.forgets);
    EXPECT_EQ(isKnown("d-3"), !c.forgets);
    // Clean slate for the next reply.
    for (const auto& id : {"d-1", "d-2", "d-3"}) {
      DeviceDB().deleteByDeviceId(id);
      FriendDB().deleteByDeviceId(id);
      TransferHistoryDB().deleteByDeviceId(id);
    }
  }
}

}  // namespace
}  // namespace fv
