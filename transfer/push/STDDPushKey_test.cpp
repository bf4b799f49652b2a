// Pushing a key to a device and recording the push, against the local key
// server on the manual clock, with the application launched by the
// interface driver so that the push manager's failure alert can be seen.

#include "transfer/push/STDDPushKey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "platform/storage/Sqlite.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/UiDriver.h"
#include "transfer/TransferTestSupport.h"
#include "transfer/tasks/PushKeyTaskManager.h"
#include "widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using namespace fvtest;
using Row = std::tuple<std::string, std::string, std::string>;  // device, key, mode

class STDDPushKeyTest : public DeviceTest {
 protected:
  void SetUp() override { ASSERT_TRUE(driver->launch(std::make_shared<PlainApp>())); }
  ~STDDPushKeyTest() override { driver.reset(); }

  // Runs until the pushes have ended and their records are written.
  void finishPushes() {
    auto manager = PushKeyTaskManager::sharedInstance();
    ASSERT_TRUE(pumpUntil([&] { return manager->pushKeyTaskContainerList().empty(); }));
    // The recording threads post nothing back: poll for them.
    ASSERT_TRUE(pumpMainUntil([&] { return push.recordsInProgress() == 0; }));
    runDueWork();
  }
  // The transfer records, sorted.
  static std::vector<Row> records() {
    std::vector<Row> rows;
    auto db = platform::sqlite::Database::open(TransferHistoryDB().path());
    if (!db.ok()) return rows;
    auto statement = db->prepare("SELECT device_id, transfer_key, transfer_mode FROM ftha");
    if (!statement.ok()) return rows;
    for (auto step = statement->step(); step.ok() && *step == platform::sqlite::Step::Row; step = statement->step())
      rows.emplace_back(statement->columnText(0), statement->columnText(1), statement->columnText(2));
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  static DetectPeerDeviceInfo target(const DeviceCredentials& peer, const std::string& name) {
    return DetectPeerDeviceInfo(name, "Pad of " + name, peer.deviceId, "ios", true, true);
  }

  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  STDDPushKey push;
};

TEST_F(STDDPushKeyTest, TheKeyIsPushedToTheTargetAndThePushAndTheDeviceAreRecorded) {
  const std::string key = createKey();
  const auto ann = peer("Ann", "ios");
  findAsFriends({ann});
  storeDevice(ann.deviceId, "", "Ann (old)", "555 0100");

  push.runWithKey(key, target(ann, "Ann"));
  finishPushes();

  const auto sent = server.requests("key/push/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].key, key);
  EXPECT_EQ(sent[0].body, platform::Value(platform::Dictionary{{"target_device_id", ann.deviceId}}));
  EXPECT_EQ(records(), (std::vector<Row>{{ann.deviceId, key, "push"}}));
  // Updated in place: the phone number stored before is kept.
  EXPECT_EQ(DeviceDB().selectDevice(ann.deviceId),
            DeviceDBData(ann.deviceId, "555 0100", "Ann", "Pad of Ann", "ios", true));
  EXPECT_TRUE(shownPanelTexts().empty());
}

TEST_F(STDDPushKeyTest, AFailedPushIsRecordedAllTheSameAndShowsOneAlert) {
  const std::string key = createKey();
  const auto bob = peer("Bob", "ios", /*pushes=*/false);
  findAsFriends({bob});

  push.runWithKey(key, target(bob, "Bob"));
  finishPushes();

  EXPECT_EQ(server.requests("key/push/").size(), 1u);
  EXPECT_EQ(shownPanelTexts(), (std::vector<std::string>{"alert \"failed_send_key_to\" [btn_confirm]"}));
  EXPECT_EQ(records(), (std::vector<Row>{{bob.deviceId, key, "push"}}));
  EXPECT_EQ(DeviceDB().selectDevice(bob.deviceId),
            DeviceDBData(bob.deviceId, std::nullopt, "Bob", "Pad of Bob", "ios", true));
}

// The second push replaces the object's key and device while the first
// push's records may still be on their way: each keeps its own.
TEST_F(STDDPushKeyTest, TwoPushesInQuickSuccessionEachRecordTheirOwnKeyAndDevice) {
  const std::string first = createKey();
  const std::string second = createKey();
  const auto ann = peer("Ann", "ios");
  const auto cy = peer("Cy", "ios");
  findAsFriends({ann, cy});

  push.runWithKey(first, target(ann, "Ann"));
  push.runWithKey(second, target(cy, "Cy"));
  EXPECT_EQ(push.key(), second);
  finishPushes();

  std::vector<Row> expected{{ann.deviceId, first, "push"}, {cy.deviceId, second, "push"}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(records(), expected);
  EXPECT_EQ(DeviceDB().selectDevice(ann.deviceId)->profileName(), "Ann");
  EXPECT_EQ(DeviceDB().selectDevice(cy.deviceId)->profileName(), "Cy");
  const auto sent = server.requests("key/push/");
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> targets{sent[0].body["target_device_id"].asString(),
                                   sent[1].body["target_device_id"].asString()};
  std::sort(targets.begin(), targets.end());
  std::vector<std::string> expectedTargets{ann.deviceId, cy.deviceId};
  std::sort(expectedTargets.begin(), expectedTargets.end());
  EXPECT_EQ(targets, expectedTargets);
}

TEST_F(STDDPushKeyTest, NothingIsPushedBeforeAKeyIsSet) {
  push.pushKey();
  runDueWork();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(push.recordsInProgress(), 0);
}

}  // namespace
}  // namespace fv
