// The application's push channel against the local key server: the device's
// token becomes its push id, a key pushed to it before the application has
// launched is handed over once the launch is done, once, as the remote
// notification the application takes, and is not handed over again by a
// later channel.

#include "transfer/push/PushChannel.h"

#include <gtest/gtest.h>

#include "data/prefs/PrefDeviceInfo.h"
#include "engine/PushKeyTask.h"
#include "engine/QueryFriendTask.h"
#include "platform/core/Data.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/views/Application.h"
#include "transfer/TransferTestSupport.h"
#include "widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using namespace fvtest;
using platform::Application;
using platform::Bytes;
using platform::Dictionary;

// An application that keeps the remote notifications it is handed.
class PushedApp : public PlainApp {
 public:
  std::vector<Dictionary> received;
  void didReceiveRemoteNotification(Application&, const Dictionary& payload) override { received.push_back(payload); }
};

class PushChannelTest : public DeviceTest {
 protected:
  ~PushChannelTest() override {
    PushChannel::stop();
    driver.reset();
    Application::sharedApplication().setRemoteNotificationDeviceToken(std::nullopt);
  }

  // Ann's key of one file, pushed by Ann to this device, which her friend
  // search named first.
  std::string pushedKeyFromAnn() {
    const auto ann = peer("Ann", "ios");
    const std::string key = createKeyAs(ann, {1024});
    const std::string self = PrefDeviceInfo::sharedInstance()->did().value_or("");
    EXPECT_FALSE(self.empty());
    runAsPeer<QueryFriendTask>(ann, std::optional<std::vector<std::string>>({self}), std::nullopt);
    runAsPeer<PushKeyTask>(ann, key, self);
    return key;
  }

  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<PushedApp> app = std::make_shared<PushedApp>();
};

TEST_F(PushChannelTest, TheTokenGivenElseTheOneKeptElseANewOneIsThePushIdAndTheApplicationsToken) {
  auto info = PrefDeviceInfo::sharedInstance();
  const Bytes given{0xa1, 0xb2, 0x00, 0xff};
  EXPECT_EQ(PushChannel::deviceToken(given), given);
  EXPECT_EQ(info->getPushId(), OptionalText("a1b200ff"));

  // Nothing given: the home's own id stays the device's.
  EXPECT_EQ(PushChannel::deviceToken(std::nullopt), given);
  EXPECT_EQ(PushChannel::deviceToken(Bytes{}), given);

  info->setPushId(std::nullopt);
  const Bytes made = PushChannel::deviceToken(std::nullopt);
  EXPECT_EQ(made.size(), 32u);
  EXPECT_EQ(info->getPushId(), OptionalText(platform::hexEncode(made)));
  EXPECT_EQ(PushChannel::deviceToken(std::nullopt), made) << "made once, then kept";

  // The launch's registration hears the same token.
  std::optional<Bytes> registered;
  struct Registering : PlainApp {
    std::optional<Bytes>* heard;
    void didRegisterForRemoteNotificationsWithDeviceToken(Application&, const Bytes& token) override {
      *heard = token;
    }
  };
  auto registering = std::make_shared<Registering>();
  registering->heard = &registered;
  ASSERT_TRUE(driver->launch(registering));
  Application::sharedApplication().registerForRemoteNotificationTypes(7);
  runDueWork();
  EXPECT_EQ(registered, made);
}

// The device registers its push id, goes offline, and is pushed a key; the
// next channel hears it at once but holds it until the application has
// launched, then hands it over once.
TEST_F(PushChannelTest, AKeyPushedWhileOfflineArrivesWithTheNextChannelAndWaitsForTheLaunch) {
  PushChannel::deviceToken(Bytes{0x01, 0x02, 0x03});
  PushChannel::start(5);
  ASSERT_TRUE(pumpMainUntil([] { return PushChannel::registered(); }));
  EXPECT_EQ(server.requests("device/update").back().body["push_id"].asString(), "010203");
  PushChannel::stop();
  EXPECT_FALSE(PushChannel::registered());

  const std::string key = pushedKeyFromAnn();
  PushChannel::start(5);
  ASSERT_TRUE(pumpMainUntil([] { return PushChannel::waiting() == 1; }));
  EXPECT_EQ(PushChannel::delivered(), 0u);

  ASSERT_TRUE(driver->launch(app));
  time.advance(0.2);
  ASSERT_TRUE(pumpMainUntil([&] { return !app->received.empty(); }));
  runDueWork();
  ASSERT_EQ(app->received.size(), 1u);
  EXPECT_EQ(app->received[0].get("akey").asString(), key);
  EXPECT_EQ(app->received[0].get("alert").asString(), "A key from Ann");
  EXPECT_EQ(PushChannel::delivered(), 1u);
  EXPECT_EQ(PushChannel::waiting(), 0u);
}

}  // namespace
}  // namespace fv
