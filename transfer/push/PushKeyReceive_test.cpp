// A pushed key on the receiving device, against the local key server on
// the manual clock, with the application launched by the interface driver:
// the lookup, the offer it turns into, the wrong-key alert, and payloads
// that name no key.

#include "transfer/push/PushKeyReceive.h"
#include "transfer/push/KeyReceiveByLocalNotification.h"

#include <gtest/gtest.h>

#include "data/files/Utils.h"
#include "data/prefs/PrefDeviceKeys.h"
#include "e2e/Keys.h"
#include "e2e/Push.h"
#include "e2e/KeySchedule.h"
#include "platform/core/Json.h"
#include "platform/device/Bundle.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/UiDriver.h"
#include "transfer/base/TransferStrings.h"
#include "transfer/TransferTestSupport.h"
#include "widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using namespace fvtest;
using platform::Application;
using platform::Dictionary;
using platform::Value;

class PushKeyReceiveTest : public DeviceTest {
 protected:
  void SetUp() override {
    platform::Bundle::main().setLocalizedStrings(transferEnglishStrings());
    ASSERT_TRUE(driver->launch(std::make_shared<PlainApp>()));
  }
  ~PushKeyReceiveTest() override {
    driver.reset();
    platform::Bundle::main().setLocalizedStrings({});
  }

  // Runs until every lookup has ended (stepping the clock over retries)
  // and what their answers queued has run.
  void finishLookups() {
    auto manager = QueryKeyTaskManager::sharedInstance();
    runTasksUntil(
        time, [&] { return manager->queryKeyTaskContainerList().empty(); },
        ManagedTask{[&]() -> std::shared_ptr<BaseTask> {
          auto running = manager->queryKeyTaskContainerList();
          return running.empty() ? nullptr : running.front()->queryKeyTask();
        }});
    runDueWork();
  }
  static std::vector<platform::LocalNotification> presented() {
    return Application::sharedApplication().presentedLocalNotifications();
  }

  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<PushKeyReceive> receive = PushKeyReceive::sharedInstance();
};

TEST_F(PushKeyReceiveTest, AKnownKeyIsOfferedByOneLocalNotificationSayingWhoSendsHowManyFilesOfWhatSize) {
  const auto ann = peer("Ann", "ios");
  const std::string key = createKeyAs(ann, {1024, 1024, 3072});

  receive->onReceive(Dictionary{{"akey", key}, {"aps", Dictionary{{"alert", "ignored"}}}});
  finishLookups();

  const auto sent = server.requests("key/device/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].key, key);
  platform::LocalNotification expected;
  expected.fireDate = time.clock().now();
  expected.timeZone = platform::NotificationTimeZone::Default;
  // The server names a key's sender by its profile alone, never by device.
  expected.alertBody = "Ann is sending you 3 files (5.1 kB).";
  expected.soundName = platform::kLocalNotificationDefaultSoundName;
  expected.alertAction = "Receive";
  expected.userInfo = Dictionary{{"asource", "pushkey"},
                                 {"akey", key},
                                 {"afrom", "Ann"},
                                 {"afilecount", "3"},
                                 {"afilesize", Utils::getStringFileSize(5 * 1024)}};
  EXPECT_EQ(presented(), (std::vector<platform::LocalNotification>{expected}));
  EXPECT_TRUE(shownPanelTexts().empty());
}

// The sender's name is its own choice: a key the server says came from a
// nearby device that is not a friend is offered as coming from one, in the
// notification and in the question it opens.
TEST_F(PushKeyReceiveTest, AKeyFromADeviceThatIsNotAFriendIsOfferedAsSuch) {
  const auto courier = peer("Courier", "linux");
  const struct Case {
    const char* name;
    std::optional<Value> isFriend;
    std::string from;
  } cases[] = {
      {"not a friend", Value(false), "Courier, a nearby device that is not a friend"},
      {"a friend", Value(true), "Courier"},
      {"not said", std::nullopt, "Courier"},
      {"said in another form", Value("false"), "Courier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = createKeyAs(courier, {1});
    Dictionary payload{{"akey", key}};
    if (c.isFriend) payload.set("afriend", *c.isFriend);
    receive->onReceive(payload);
    finishLookups();
    const auto shown = presented();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().alertBody, c.from + " is sending you 1 file (1 byte).");
    EXPECT_EQ(shown.back().userInfo.get("afrom"), Value(c.from));
  }
}

TEST_F(PushKeyReceiveTest, EveryUnknownKeyShowsANewWrongKeyAlertAndTheOneBeforeStaysUp) {
  receive->onReceive(Dictionary{{"akey", "98765432"}});
  finishLookups();
  const auto first = receive->alert();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(shownPanelTexts(), (std::vector<std::string>{"alert \"The key is wrong or no longer valid.\" [OK]"}));

  receive->onReceive(Dictionary{{"akey", "98765433"}});
  finishLookups();
  EXPECT_EQ(shownPanelTexts().size(), 2u);
  EXPECT_NE(receive->alert(), first);
  EXPECT_TRUE(first->isVisible());
  EXPECT_TRUE(presented().empty());

  ASSERT_TRUE(succeeded(driver->tapPanelButton("OK")));
  EXPECT_EQ(shownPanelTexts().size(), 1u) << "the first is still up";
}

TEST_F(PushKeyReceiveTest, ALookupThatFailsShowsNothing) {
  signIn();
  server.failNext("key/device/", 3, 500);
  receive->onReceive(Dictionary{{"akey", "12345678"}});
  finishLookups();
  EXPECT_EQ(server.requests("key/device/").size(), 3u);
  EXPECT_TRUE(presented().empty());
  EXPECT_TRUE(shownPanelTexts().empty());
}

// The payload comes from outside: whatever is not a key of reasonable
// length is treated as no key at all.
TEST_F(PushKeyReceiveTest, APayloadWithoutAUsableKeyTextSendsNothingAndShowsNothing) {
  const struct Case {
    const char* name;
    Dictionary payload;
  } cases[] = {
      {"missing", Dictionary{{"aps", Dictionary{{"alert", "a key"}}}}},
      {"number", Dictionary{{"akey", 12345678}}},
      {"empty", Dictionary{{"akey", ""}}},
      {"dictionary", Dictionary{{"akey", Dictionary{{"key", "12345678"}}}}},
      {"array", Dictionary{{"akey", Value::array({"12345678"})}}},
      {"null", Dictionary{{"akey", Value()}}},
      {"too long", Dictionary{{"akey", std::string(PushKeyReceive::kMaxKeyLength + 1, '1')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receive->onReceive(c.payload);
    EXPECT_TRUE(QueryKeyTaskManager::sharedInstance()->queryKeyTaskContainerList().empty());
    runDueWork();
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(presented().empty());
  EXPECT_TRUE(shownPanelTexts().empty());
  EXPECT_EQ(PushKeyReceive::pushedKey(Dictionary{{"akey", std::string(PushKeyReceive::kMaxKeyLength, 'a')}}),
            std::string(PushKeyReceive::kMaxKeyLength, 'a'));
}

// An encrypted key comes with its link secret sealed to this device: one
// that opens is offered as any key and its secret kept for the receive that
// follows (once); one that does not open, is sealed to another device, names
// another key or is no data is refused with the alert, looked up not at all.
TEST_F(PushKeyReceiveTest, ASealedSecretThatOpensIsKeptForTheReceiveAndOneThatDoesNotIsRefusedWithAnAlert) {
  const auto ann = peer("Ann", "ios");
  auto own = device_keys::ownKeyPair();
  ASSERT_TRUE(own.ok());
  auto other = e2e::DeviceKeyPair::generate();
  ASSERT_TRUE(other.ok());
  const e2e::Secret linkSecret(platform::Bytes(e2e::kLinkSecretSize, 0x5a));
  auto sealedTo = [&](platform::ByteView publicKey, const std::string& digits) {
    auto sealed = e2e::sealPush(publicKey, linkSecret, digits);
    EXPECT_TRUE(sealed.ok());
    return sealed.ok() ? *sealed : platform::Bytes{};
  };

  const std::string key = createKeyAs(ann, {10});
  receive->onReceive(Dictionary{{"akey", key}, {"asealed", Value(sealedTo(own->publicKey, key))}});
  finishLookups();
  ASSERT_EQ(presented().size(), 1u);
  EXPECT_FALSE(presented()[0].userInfo.find("asealed")) << "the secret stays out of the notification";
  auto taken = receive->takeLinkSecret(key);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(platform::Bytes(taken->view().begin(), taken->view().end()),
            platform::Bytes(linkSecret.view().begin(), linkSecret.view().end()));
  EXPECT_FALSE(receive->takeLinkSecret(key).has_value()) << "taken once";
  EXPECT_TRUE(shownPanelTexts().empty());

  platform::Bytes tampered = sealedTo(own->publicKey, key);
  tampered[tampered.size() / 2] ^= 0x01;
  const struct Case {
    const char* name;
    Value sealed;
  } cases[] = {
      {"tampered", Value(tampered)},
      {"sealed to another device", Value(sealedTo(other->publicKey, key))},
      {"for another key", Value(sealedTo(own->publicKey, "999999"))},
      {"cut short", Value(platform::Bytes(tampered.begin(), tampered.begin() + 40))},
      {"not data", Value("c2VhbGVk")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t lookups = server.requests("key/device/").size();
    const std::size_t offers = presented().size();
    const std::size_t alerts = shownPanelTexts().size();
    receive->onReceive(Dictionary{{"akey", key}, {"asealed", c.sealed}});
    finishLookups();
    EXPECT_EQ(server.requests("key/device/").size(), lookups) << "nothing looked up";
    EXPECT_EQ(presented().size(), offers) << "nothing offered";
    ASSERT_EQ(shownPanelTexts().size(), alerts + 1);
    EXPECT_NE(shownPanelTexts().back().find("does not open with this device's key"), std::string::npos)
        << shownPanelTexts().back();
    EXPECT_FALSE(receive->takeLinkSecret(key).has_value());
  }
}

// A key handed in with its link secret (a link's fragment) is looked up by
// its digits alone and offered as any key; the secret reaches neither the
// server nor the notification, and is kept for the receive (taken once) or
// wiped when the offer is ignored.
TEST_F(PushKeyReceiveTest, AKeyHandedInWithItsSecretIsLookedUpAloneAndItsSecretKeptUntilReceivedOrIgnored) {
  class Answers : public KeyReceiveByLocalNotificationDelegate {
    void KeyReceiveByLocalNotificationDelegateOnComplete(KeyReceiveByLocalNotification&,
                                                         const std::optional<std::string>&) override {}
  };
  const auto ann = peer("Ann", "ios");
  const std::string key = createKeyAs(ann, {10});
  const e2e::Secret linkSecret(platform::Bytes(e2e::kLinkSecretSize, 0x5a));
  const std::string fragment = e2e::b64u(linkSecret.view());
  const auto answers = std::make_shared<Answers>();
  const struct Case {
    const char* answer;  // "" to take the secret as the receive does
    bool kept;
  } cases[] = {{"", true}, {"Receive", true}, {"Ignore", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    server.clearRequests();
    receive->onReceiveKey(key, linkSecret.copy());
    finishLookups();
    const auto lookups = server.requests("key/device/");
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].key, key);
    for (const auto& request : server.requests()) {
      EXPECT_EQ(request.path.find(fragment), std::string::npos) << request.path;
      EXPECT_EQ(platform::jsonEncode(request.body).value_or("").find(fragment), std::string::npos) << request.path;
    }
    ASSERT_FALSE(presented().empty());
    const auto offer = presented().back().userInfo;
    EXPECT_EQ(offer.find("akey") ? offer.find("akey")->asString().str() : "", key);
    EXPECT_EQ(platform::jsonEncode(Value(offer)).value_or("").find(fragment), std::string::npos);
    if (*c.answer) {
      auto asked = KeyReceiveByLocalNotification::create(answers);
      ASSERT_TRUE(asked->onReceive(offer));
      runDueWork();
      ASSERT_TRUE(succeeded(driver->tapPanelButton(c.answer)));
    }
    auto taken = receive->takeLinkSecret(key);
    ASSERT_EQ(taken.has_value(), c.kept);
    if (taken) {
      EXPECT_TRUE(taken->equals(linkSecret.view()));
    }
    EXPECT_FALSE(receive->takeLinkSecret(key).has_value()) << "taken once";
  }
}

TEST(PushKeyUserInfoTest, TheSenderIsBothNamesOrTheOneThereOrTheFallback) {
  const struct Case {
    platform::OptionalText profileName, deviceName;
    const char* notification;
    const char* pushQuestion;
  } cases[] = {
      {"Ann", "Pad of Ann", "Ann (Pad of Ann)", "Ann (Pad of Ann)"},
      {std::nullopt, "Pad of Ann", "Pad of Ann", "Pad of Ann"},
      {"Ann", std::nullopt, "Ann", "Ann"},
      {std::nullopt, std::nullopt, "unknown device", "<Unknown Device>"},
      // An empty name is no name.
      {"", "Pad of Ann", "Pad of Ann", "Pad of Ann"},
      {"", "", "unknown device", "<Unknown Device>"},
  };
  for (const auto& c : cases) {
    const SendKeyInfo info("12345678", 0, 0, 1, 10, "d-1", c.deviceName, c.profileName, "ios");
    EXPECT_EQ(PushKeyReceive::userInfoFor(info).from, c.notification) << c.notification;
    EXPECT_EQ(keySenderText(c.profileName, c.deviceName, kUnknownPushTargetText), c.pushQuestion);
  }
}

TEST(PushKeyUserInfoTest, CountAndSizeAreTextsAndANegativeSizeFromTheServerIsNoSize) {
  const auto info = PushKeyReceive::userInfoFor(SendKeyInfo("k", 0, 0, 12, 3 * 1024 * 1024, {}, {}, {}, {}));
  EXPECT_EQ(info.toDictionary(), (Dictionary{{"asource", "pushkey"},
                                             {"akey", "k"},
                                             {"afrom", "unknown device"},
                                             {"afilecount", "12"},
                                             {"afilesize", "3.1 MB"}}));
  EXPECT_EQ(PushKeyReceive::userInfoFor(SendKeyInfo("k", 0, 0, 1, -5, {}, {}, {}, {})).fileSize, "0 bytes");
}

TEST(PushKeyUserInfoTest, JsonTextBecomesItsValueAndAnythingElseNull) {
  EXPECT_EQ(PushKeyReceive::jsonToDict(R"({"akey": "12345678"})"), Value(Dictionary{{"akey", "12345678"}}));
  EXPECT_TRUE(PushKeyReceive::jsonToDict("not json").isNull());
  EXPECT_TRUE(PushKeyReceive::jsonToDict(std::string(2000, '[') + std::string(2000, ']')).isNull());
}

}  // namespace
}  // namespace fv
