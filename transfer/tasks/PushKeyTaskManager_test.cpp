// Key pushes through the shared manager against the local key server on
// the manual clock, with the application launched by the interface driver
// so that the failure alert can be seen and dismissed.

#include "transfer/tasks/PushKeyTaskManager.h"

#include <gtest/gtest.h>

#include "platform/device/Bundle.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/UiDriver.h"
#include "transfer/base/TransferStrings.h"
#include "transfer/TransferTestSupport.h"
#include "widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using namespace fvtest;

class PushKeyTaskManagerTest : public DeviceTest {
 protected:
  void SetUp() override { ASSERT_TRUE(driver->launch(std::make_shared<PlainApp>())); }
  ~PushKeyTaskManagerTest() override {
    platform::Bundle::main().setLocalizedStrings({});
    driver.reset();
  }

  // Pushes `key` to `deviceId` `times` times at once and runs until the
  // pushes have ended and what they left for the next turn (the alert) has
  // run.
  void push(const std::string& key, const std::string& deviceId, int times = 1) {
    for (int i = 0; i < times; ++i) manager->runWithKey(key, deviceId);
    EXPECT_EQ(manager->pushKeyTaskContainerList().size(), static_cast<std::size_t>(times));
    ASSERT_TRUE(pumpUntil([&] { return manager->pushKeyTaskContainerList().empty(); }));
    runDueWork();
  }

  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<PushKeyTaskManager> manager = PushKeyTaskManager::sharedInstance();
};

TEST_F(PushKeyTaskManagerTest, FailuresInARowShowOneAlertAndTheNextFailureAfterItWasDismissedShowsItAgain) {
  const std::string key = createKey();
  const auto unreachable = peer("Bob", "ios", /*pushes=*/false);
  findAsFriends({unreachable});
  push(key, unreachable.deviceId, 3);
  EXPECT_EQ(server.requests("key/push/").size(), 3u);
  EXPECT_EQ(shownPanelTexts(), (std::vector<std::string>{"alert \"failed_send_key_to\" [btn_confirm]"}));
  const auto alert = manager->failAlert();

  ASSERT_TRUE(succeeded(driver->tapPanelButton("btn_confirm")));
  EXPECT_TRUE(shownPanelTexts().empty());
  push(key, unreachable.deviceId);
  EXPECT_EQ(shownPanelTexts().size(), 1u);
  EXPECT_EQ(manager->failAlert(), alert) << "made once";
}

TEST_F(PushKeyTaskManagerTest, APushThatReachesTheDeviceShowsNothing) {
  const std::string key = createKey();
  const auto ann = peer("Ann", "ios");
  findAsFriends({ann});
  push(key, ann.deviceId);
  const auto sent = server.requests("key/push/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].key, key);
  EXPECT_EQ(sent[0].body, platform::Value(platform::Dictionary{{"target_device_id", ann.deviceId}}));
  EXPECT_TRUE(shownPanelTexts().empty());
  EXPECT_EQ(manager->failAlert(), nullptr);
}

TEST_F(PushKeyTaskManagerTest, TheAlertReadsInEnglishWithTheApplicationsStrings) {
  platform::Bundle::main().setLocalizedStrings(transferEnglishStrings());
  platform::Bundle::main().clearMissingLocalizedKeys();
  signIn();
  server.failNext("key/push/", 3, 500);
  manager->runWithKey("12345678", "d-1");
  runTasksUntil(
      time, [&] { return manager->pushKeyTaskContainerList().empty(); },
      ManagedTask{[&]() -> std::shared_ptr<BaseTask> {
        auto running = manager->pushKeyTaskContainerList();
        return running.empty() ? nullptr : running.front()->pushKeyTask();
      }});
  runDueWork();
  EXPECT_EQ(shownPanelTexts(), (std::vector<std::string>{"alert \"The key could not be sent to the device.\" [OK]"}));
  EXPECT_TRUE(platform::Bundle::main().missingLocalizedKeys().empty());
}

}  // namespace
}  // namespace fv
