// The confirmation before a key push: what it asks, and that only "btn_ok"
// hands the key and the device to the push.

#include "transfer/push/KeySender.h"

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

// One log of what the push function and the delegate heard, in order.
struct Log {
  // Push calls and delegate calls share one list so that their order can be checked.
  std::vector<std::string> events;
  std::vector<DetectPeerDeviceInfo> devices;
};

class SentRecorder : public KeySenderDelegate {
 public:
  explicit SentRecorder(Log& log) : log_(log) {}
  void keySenderOnSent() override { log_.events.push_back("sent"); }

 private:
  Log& log_;
};

class KeySenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Bundle::main().setLocalizedStrings(transferEnglishStrings());
    ASSERT_TRUE(driver->launch(std::make_shared<PlainApp>()));
  }
  ~KeySenderTest() override {
    driver.reset();
    platform::Bundle::main().setLocalizedStrings({});
  }


  // Declared before the recorder and the sender, which both refer to it, so it is built before
  // them and destroyed after them.
  Log log;
  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<SentRecorder> delegate = std::make_shared<SentRecorder>(log);
  // Logs "push <key>" and keeps each device record so that its fields can be checked.
  std::shared_ptr<KeySender> sender = KeySender::create([this](const std::string& key, const DetectPeerDeviceInfo& device) {
    log.events.push_back("push " + key);
    log.devices.push_back(device);
  });
};

TEST_F(KeySenderTest, OkPushesTheKeyToAFriendThatTakesPushesAndThenTellsTheDelegate) {
  sender->runWithKey("12345678", "d-ann", "Ann", "Pad of Ann", delegate);
  // With both names given, the target reads "profile (device)".
  EXPECT_EQ(sender->alert()->message(), "Send the key to Ann (Pad of Ann)?");
  EXPECT_EQ(sender->alert()->buttonTitles(), (std::vector<std::string>{"Cancel", "OK"}));
  ASSERT_TRUE(succeeded(driver->tapPanelButton("OK")));

  EXPECT_EQ(log.events, (std::vector<std::string>{"push 12345678", "sent"}));
  ASSERT_EQ(log.devices.size(), 1u);
  const auto& device = log.devices[0];
  EXPECT_EQ(device.deviceId(), "d-ann");
  EXPECT_EQ(device.profileName(), std::nullopt);
  EXPECT_EQ(device.deviceName(), std::nullopt);
  EXPECT_EQ(device.osType(), std::nullopt);
  EXPECT_TRUE(device.isFriend());
  EXPECT_TRUE(device.hasPushId());
  EXPECT_TRUE(shownPanelTexts().empty());
}

TEST_F(KeySenderTest, CancelOrTheCancelButtonPushesNothing) {
  sender->runWithKey("12345678", "d-ann", std::nullopt, std::nullopt, delegate);
  // With neither name, the unknown-device text is used.
  EXPECT_EQ(shownPanelTexts(), (std::vector<std::string>{"alert \"Send the key to <Unknown Device>?\" [Cancel] [OK]"}));
  sender->cancel();
  // settle lets the animated dismissal finish before panels are counted.
  driver->settle();
  EXPECT_TRUE(shownPanelTexts().empty());

  sender->runWithKey("12345678", "d-ann", std::nullopt, std::nullopt, delegate);
  ASSERT_TRUE(succeeded(driver->tapPanelButton("Cancel")));
  // Neither cancel() nor the Cancel button reaches the push or the delegate.
  EXPECT_TRUE(log.events.empty());
}

TEST_F(KeySenderTest, EachRunReusesTheQuestionAndReplacesTheKeyAndDevice) {
  sender->runWithKey("11111111", "d-ann", "Ann", std::nullopt, delegate);
  const auto alert = sender->alert();
  sender->cancel();
  sender->runWithKey("22222222", "d-bob", std::nullopt, "Phone of Bob", delegate);
  // The same alert object is reused; only its message and the stored key and device change.
  EXPECT_EQ(sender->alert(), alert);
  // With only a device name, that name alone is shown.
  EXPECT_EQ(alert->message(), "Send the key to Phone of Bob?");
  EXPECT_EQ(sender->key(), "22222222");
  EXPECT_EQ(sender->deviceId(), "d-bob");
  ASSERT_TRUE(succeeded(driver->tapPanelButton("OK")));
  EXPECT_EQ(log.events, (std::vector<std::string>{"push 22222222", "sent"}));
  EXPECT_EQ(log.devices.at(0).deviceId(), "d-bob");
}

TEST_F(KeySenderTest, ADelegateThatWentAwayHearsNothingAndTheKeyIsStillPushed) {
  sender->runWithKey("12345678", "d-ann", "Ann", std::nullopt, delegate);
  delegate.reset();
  ASSERT_TRUE(succeeded(driver->tapPanelButton("OK")));
  // Only the push is logged, with no "sent" after it.
  EXPECT_EQ(log.events, (std::vector<std::string>{"push 12345678"}));
}

}  // namespace
}  // namespace fv
