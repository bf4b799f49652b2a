// The base of the friend query managers and the one-device refresh, against
// the local key server: how a search starts and ends, on which thread, and
// who keeps it alive.

#include "transfer/friends/QueryFriendTaskManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "data/prefs/PrefManager.h"
#include "transfer/TransferTestSupport.h"
#include "transfer/friends/QueryFriendTaskUpdateDeviceInfoManager.h"

namespace fv {
namespace {

using namespace fvtest;

// Records every completion, with whether it came on the main thread.
class RecordingManager : public QueryFriendTaskManager {
 public:
  struct Completion {
    std::optional<std::vector<PeerDeviceInfo>> devices;
    DetailedState detailedState;
    bool onMainThread;
  };
  std::vector<Completion> completions;
  // The engine task of the last finished search.
  std::weak_ptr<QueryFriendTask> lastTask;

  void queryFriendTaskContainerOnCompleted(QueryFriendTaskContainer& container, DetailedState detailedState) override {
    lastTask = container.queryFriendTask();
    QueryFriendTaskManager::queryFriendTaskContainerOnCompleted(container, detailedState);
  }

 protected:
  void onCompleted(const std::optional<std::vector<PeerDeviceInfo>>& devices, DetailedState detailedState) override {
    completions.push_back({devices, detailedState, platform::RunLoop::main()->isCurrent()});
  }
};

class QueryFriendTaskManagerTest : public DeviceTest {
 protected:
  std::shared_ptr<RecordingManager> manager = std::make_shared<RecordingManager>();
};

TEST_F(QueryFriendTaskManagerTest, HandsTheFoundDevicesToTheHookOnTheMainThread) {
  const auto ann = peer("Ann", "ios");
  manager->runWithDeviceIds({ann.deviceId, "unknown"}, {});
  ASSERT_TRUE(pumpUntil([&] { return !manager->completions.empty(); }));
  runDueWork();
  // Nothing keeps a finished search.
  EXPECT_TRUE(manager->lastTask.expired());

  ASSERT_EQ(manager->completions.size(), 1u);
  const auto& completion = manager->completions[0];
  EXPECT_EQ(completion.detailedState, DetailedState::FinishedSuccess);
  EXPECT_TRUE(completion.onMainThread);
  EXPECT_EQ(completion.devices,
            std::optional(std::vector<PeerDeviceInfo>{{"Ann", "Model Ann", ann.deviceId, "ios", true}}));
  const auto sent = server.requests("friend/search");
  ASSERT_EQ(sent.size(), 1u);
  // An empty list is not sent.
  EXPECT_EQ(sent[0].body, platform::Value(platform::Dictionary{
                              {"device", platform::Value::array({ann.deviceId, "unknown"})}}));
}

TEST_F(QueryFriendTaskManagerTest, AnEmptyInputCompletesWithAnErrorOnTheNextTurnWithoutARequest) {
  manager->runWithDeviceIds({}, {});
  EXPECT_TRUE(manager->completions.empty()) << "completed inside the call";
  runDueWork();

  ASSERT_EQ(manager->completions.size(), 1u);
  EXPECT_EQ(manager->completions[0].devices, std::nullopt);
  EXPECT_EQ(manager->completions[0].detailedState, DetailedState::FinishedError);
  EXPECT_TRUE(manager->completions[0].onMainThread);
  EXPECT_TRUE(server.requests().empty());
}

// A task that cannot start reports its end from inside run(): the manager
// lets go of the container there, while the task is still reporting.
TEST_F(QueryFriendTaskManagerTest, ASearchThatEndsInsideItsOwnStartCompletesOnceAndSafely) {
  PrefManager::setApiServer("ftp://keys.invalid/api/v1/");
  manager->runWithDeviceIds({"d-1"}, {});
  ASSERT_EQ(manager->completions.size(), 1u);
  EXPECT_EQ(manager->completions[0].detailedState, DetailedState::FinishedError);
  EXPECT_EQ(manager->completions[0].devices, std::nullopt);
  EXPECT_FALSE(manager->lastTask.expired()) << "released inside its own report";
  runDueWork();
  EXPECT_TRUE(manager->lastTask.expired());
  EXPECT_EQ(manager->completions.size(), 1u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(QueryFriendTaskManagerTest, ASearchStartedOffTheMainThreadRunsThereAndTheCallerWaitsForTheStart) {
  const auto ann = peer("Ann", "android");
  std::atomic<bool> returned = false;
  std::thread caller([&] {
    manager->runWithDeviceIds({ann.deviceId}, {});
    returned = true;
    platform::RunLoop::main()->post([] {});
  });
  ASSERT_TRUE(pumpUntil([&] { return returned.load(); }));
  caller.join();
  ASSERT_TRUE(pumpUntil([&] { return !manager->completions.empty(); }));
  EXPECT_TRUE(manager->completions[0].onMainThread);
  EXPECT_EQ(manager->completions[0].detailedState, DetailedState::FinishedSuccess);
}

// --- the one-device refresh ----------------------------------------------------------

class UpdateDeviceInfoTest : public DeviceTest {};

// As the transfer session does after a transfer: from its recording
// thread, which ends at once and keeps nothing.
TEST_F(UpdateDeviceInfoTest, ARefreshFromAWorkerThreadStoresTheDeviceAfterTheCallerIsGone) {
  const auto ann = peer("Ann", "ios");
  storeDevice(ann.deviceId, "", "", "555 0100");
  signIn();
  server.delayNext("friend/search", platform::Duration(1));

  std::atomic<bool> returned = false;
  std::thread caller([&] {
    QueryFriendTaskUpdateDeviceInfoManager::sharedInstance()->runWithDeviceId(ann.deviceId);
    returned = true;
    platform::RunLoop::main()->post([] {});
  });
  ASSERT_TRUE(pumpUntil([&] { return returned.load(); }));
  caller.join();
  // The reply is held back until the caller is gone.
  releaseDelayedRequest(1);
  ASSERT_TRUE(pumpUntil([&] { return DeviceDB().selectDevice(ann.deviceId)->profileName() == "Ann"; }));

  // The stored phone number stays: the search reports none.
  EXPECT_EQ(DeviceDB().selectDevice(ann.deviceId),
            DeviceDBData(ann.deviceId, "555 0100", "Ann", "Model Ann", "ios", true));
  EXPECT_FALSE(FriendDB().isFriend(ann.deviceId));
}

TEST_F(UpdateDeviceInfoTest, NoIdSendsNothingAndStoresNothing) {
  for (const OptionalText& id : {OptionalText(), OptionalText("")}) {
    QueryFriendTaskUpdateDeviceInfoManager::sharedInstance()->runWithDeviceId(id);
    runDueWork();
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(DeviceDB().queryAllDevices(), std::nullopt);
}

}  // namespace
}  // namespace fv
