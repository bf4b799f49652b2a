#include "app/compose/KeyLinks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/compose/ComposeApplication.h"
#include "analytics/LMAHitUtil.h"
#include "data/base/InternalStorageUtils.h"
#include "e2e/KeySchedule.h"
#include "engine/EncryptedContent.h"
#include "engine/EngineTestSupport.h"
#include "engine/KeyServerTask.h"
#include "engine/UploadTask.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/views/Application.h"
#include "testing/PumpUntil.h"
#include "testing/TemporaryDirectory.h"
#include "testing/keyserver/KeyServer.h"
#include "transfer/push/PushKeyReceive.h"
#include "ui/UiTestSupport.h"
#include "ui/frame/LaterScreens.h"
#include "ui/progress/TransferProgress.h"
#include "ui/progress/TransferResult.h"

#include "platform/core/Data.h"
#include "platform/core/Value.h"
#include "platform/device/Bundle.h"
#include "transfer/session/SessionKeys.h"

namespace {

using fv::HandedIn;
using Kind = HandedIn::Kind;

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Document: return "Document";
    case Kind::Link: return "Link";
    case Kind::KeyOffer: return "KeyOffer";
    case Kind::DamagedSecret: return "DamagedSecret";
    case Kind::Refused: return "Refused";
  }
  return "?";
}

// The application registers its schemes as the shipped information
// dictionary does; the dictionary that was there is put back.
class KeyLinksTest : public ::testing::Test {
 protected:
  KeyLinksTest() {
    platform::Bundle::main().setInfoDictionary(platform::Dictionary{
        {platform::kBundleUrlTypesKey,
         platform::Value::array({platform::Value::dictionary(
             {{platform::kBundleUrlSchemesKey, platform::Value::array({"ferrovane", "ferrovanekey", "pz555"})}})})}});
  }
  ~KeyLinksTest() override { platform::Bundle::main().setInfoDictionary(previous_); }

 private:
  platform::Dictionary previous_ = platform::Bundle::main().infoDictionary();
};

// The secret of the links below: 00 01 ... 0f.
constexpr const char* kSecret = "AAECAwQFBgcICQoLDA0ODw";
constexpr const char* kSecretHex = "000102030405060708090a0b0c0d0e0f";

TEST_F(KeyLinksTest, KeyLinksOfferTheirKeyAndEverythingOddIsRefusedWithItsReason) {
  const std::string longKey(fv::kMaxLinkKeyLength + 1, '7');
  const std::string secret = kSecret;
  const std::string damaged = "The link's secret part (after '#') is damaged: copy the whole link again.";
  struct Case {
    std::string handed;
    Kind kind;
    std::string keyOrReason;
    std::string secretHex = "";
  } cases[] = {
      // The application's own links and QR codes, and the short form.
      {"ferrovanekey://482913", Kind::KeyOffer, "482913"},
      {"ferrovanekey:482913", Kind::KeyOffer, "482913"},
      {"FerroVaneKey://AB12-cd34/", Kind::KeyOffer, "ab12cd34"},
      // An encrypted key's link, its secret in the fragment, apart from the key.
      {"ferrovanekey://482913#" + secret, Kind::KeyOffer, "482913", kSecretHex},
      {"ferrovanekey:482913/#" + secret, Kind::KeyOffer, "482913", kSecretHex},
      // A fragment that is no secret: said as a pasted link's is.
      {"ferrovanekey://482913#" + secret.substr(0, 21), Kind::DamagedSecret, damaged},
      {"ferrovanekey://482913#" + secret + "==", Kind::DamagedSecret, damaged},
      {"ferrovanekey://482913#" + secret + "AAAA", Kind::DamagedSecret, damaged},
      {"ferrovanekey://482913#", Kind::DamagedSecret, damaged},
      {"ferrovanekey://482913#not the secret!", Kind::DamagedSecret, damaged},
      {"ferrovanekey://482913#" + secret + "#" + secret, Kind::DamagedSecret, damaged},
      // A refusal never quotes a fragment: it may be the secret.
      {"ferrovanekey://48;29#" + secret, Kind::Refused,
       "the key in the link has characters no key has: ferrovanekey://48;29#..."},
      {"ferrovanekey://#" + secret, Kind::Refused, "the link names no key: ferrovanekey://#..."},
      {"https://files.example.org/r/482913#" + secret, Kind::Refused,
       "not a link this application opens (it opens files and ferrovanekey: links): "
       "https://files.example.org/r/482913#..."},
      // Files go on as documents; the application's other links as links.
      {"/tmp/photo.jpg", Kind::Document, ""},
      {"photo.jpg", Kind::Document, ""},
      {"file:///tmp/two%20words.bin", Kind::Document, ""},
      {"ferrovane://k/482913", Kind::Link, ""},
      {"pz555://authorize#access_token=x", Kind::Link, ""},
      // Refused, each saying why.
      {"ferrovanekey:", Kind::Refused, "the link names no key: ferrovanekey:"},
      {"ferrovanekey:///", Kind::Refused, "the link names no key: ferrovanekey:///"},
      {"ferrovanekey://48\x1b[31m2913", Kind::Refused,
       "a link with control characters is not opened: ferrovanekey://48\\x1b[31m2913"},
      {"ferrovanekey://48\n2913", Kind::Refused, "a link with control characters is not opened: ferrovanekey://48\\n2913"},
      {"ferrovanekey://48\xc2\x9b" "2913", Kind::Refused,
       "a link with control characters is not opened: ferrovanekey://48\\u009b2913"},
      {"ferrovanekey://" + longKey, Kind::Refused,
       "the key in the link is too long (65 characters; keys have at most 64): ferrovanekey://" + longKey},
      {"ferrovanekey://4829 13", Kind::Refused, "the key in the link has characters no key has: ferrovanekey://4829 13"},
      {"ferrovanekey://482913?receive=all", Kind::Refused,
       "the key in the link has characters no key has: ferrovanekey://482913?receive=all"},
      {"ferrovanekey://../../etc/passwd", Kind::Refused,
       "the key in the link has characters no key has: ferrovanekey://../../etc/passwd"},
      {"ferrovanekey://---", Kind::Refused, "the key in the link has characters no key has: ferrovanekey://---"},
      {"https://example.com/", Kind::Refused,
       "not a link this application opens (it opens files and ferrovanekey: links): https://example.com/"},
      {"javascript:alert(1)", Kind::Refused,
       "not a link this application opens (it opens files and ferrovanekey: links): javascript:alert(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handed);
    const HandedIn handed = fv::readHandedIn(c.handed);
    EXPECT_STREQ(kindName(handed.kind), kindName(c.kind));
    EXPECT_EQ(c.kind == Kind::KeyOffer ? handed.key : handed.refusal, c.keyOrReason);
    EXPECT_EQ(handed.linkSecret ? platform::hexEncode(handed.linkSecret->view()) : "", c.secretHex);
    // Pasted on the receive screen, the same link is read the same way.
    if (c.kind == Kind::DamagedSecret) {
      auto pasted = fv::readEnteredKey(c.handed);
      ASSERT_FALSE(pasted.ok());
      EXPECT_EQ(pasted.error().localizedDescription(), handed.refusal);
    }
  }
}

TEST_F(KeyLinksTest, AHugeLinkIsRefusedByItsSizeAndQuotedOnlyInPart) {
  const std::string huge = "ferrovanekey://" + std::string(5000, '1');
  const HandedIn handed = fv::readHandedIn(huge);
  EXPECT_STREQ(kindName(handed.kind), "Refused");
  EXPECT_TRUE(handed.refusal.starts_with("a link of 5015 bytes is not opened (at most 2048): ferrovanekey://111"))
      << handed.refusal;
  EXPECT_TRUE(handed.refusal.ends_with("...")) << handed.refusal;
  EXPECT_LT(handed.refusal.size(), 200u);
}

// The window's taker: refusals are said and taken (never opened); the
// application's own links are left to be opened as links.
TEST_F(KeyLinksTest, TheWindowSaysWhatItRefusesAndLeavesItsOwnLinksToTheSystem) {
  struct Case {
    std::string link;
    bool taken;
    std::string said;
  } cases[] = {
      {"ferrovanekey://12\x1b]0;owned\x07", true,
       "window: a link with control characters is not opened: ferrovanekey://12\\x1b]0;owned\\x07\n"},
      {"sms:+100?body=x", true,
       "window: not a link this application opens (it opens files and ferrovanekey: links): sms:+100?body=x\n"},
      {std::string("ferrovanekey://12;x#") + kSecret, true,
       "window: the key in the link has characters no key has: ferrovanekey://12;x#...\n"},
      {"ferrovane://k/482913", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    std::ostringstream err;
    EXPECT_EQ(fv::takeLinkFromOutside(c.link, err), c.taken);
    EXPECT_EQ(err.str(), c.said);
  }
}

// A key link handed to the application as the desktop hands it (the
// window's taker), received through the shipped screens from the real key
// server: the application composed as ferrovane-ui composes it, on the
// ground's manual clock, with another device known to the server.
class HandedKeyLinkTest : public ::testing::Test, public fvtest::ScreenTestGround {
 protected:
  HandedKeyLinkTest() {
    fv::KeyServerTask::setAuthToken(std::nullopt);
    fv::KeyServerTask::setLastUserId(std::nullopt);
    fv::PrefManager::setApiServer(server.apiBaseUrl());
    fv::PrefManager::setSaveToAlbum(false);
    platform::Application::sharedApplication().reset();
    fv::composeApplication();
    const auto peer = server.createDevice();
    senderOptions->apiServer = server.apiBaseUrl();
    senderOptions->setDeviceAuth(peer.deviceId, peer.password);
  }
  ~HandedKeyLinkTest() override {
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
    EXPECT_EQ(driver->refusals(), std::vector<std::string>{});
    if (auto session = app->transferManager())
      if (auto task = session->downloadTask(); task && !task->isFinished()) task->cancel();
    driver.reset();
    platform::Application::sharedApplication().reset();
    fv::SocialSeams::shared().clear();
    fv::LMAHitUtil::mainScreenSizeProvider().set(std::move(previousScreenSize_));
    fv::KeyServerTask::setAuthToken(std::nullopt);
    fv::KeyServerTask::setLastUserId(std::nullopt);
  }

  std::shared_ptr<platform::ViewController> top() { return app->naviController()->topViewController(); }

  // The other device parks a file end-to-end encrypted, as the command
  // does; answers its link with the secret in the fragment
  // ("ferrovanekey://<digits>#<secret>").
  std::string parkEncrypted(std::uint64_t size) {
    sent = (dir.path() / "source").string();
    fvtest::writeTestFile(sent, size, 7);
    const std::vector<fv::UploadFileInfo> files{{"notes.bin", sent}};
    auto prepared = fv::EncryptedSend::prepare(files);
    EXPECT_TRUE(prepared.ok());
    if (!prepared.ok()) return {};
    auto reports = std::make_shared<fvtest::TransferDelegate>();
    auto upload = fv::BaseTask::create<fv::UploadTask>(reports, files, true);
    upload->encryptContent(*prepared);
    upload->setOptionValues(senderOptions);
    upload->run();
    // The clock runs, so that a request the loaded machine failed is tried
    // again after its pause, as it would be.
    EXPECT_TRUE(fvtest::pumpWithClockUntil(
        [&] { return upload->isFinished(); },
        [&] { EXPECT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.5)))); }));
    EXPECT_EQ(reports->finished(), (fvtest::Reports{{fv::TaskState::Finished, fv::DetailedState::FinishedSuccess}}));
    // This device logs itself in next.
    fv::KeyServerTask::setAuthToken(std::nullopt);
    digits = upload->key().value_or("");
    fragment = (*prepared)->fragment();
    return "ferrovanekey://" + digits + "#" + fragment;
  }

  void launch() {
    ASSERT_TRUE(driver->launch(app));
    driver->settle();
  }

  // Every file under the device's home, read for `text`: the paths that
  // hold it.
  static std::vector<std::string> homeFilesHolding(const std::string& text) {
    std::vector<std::string> holding;
    const std::string home = platform::Sandbox::current()->homeDirectory();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(text) != std::string::npos) holding.push_back(entry.path().string());
    }
    return holding;
  }

  std::shared_ptr<fvtest::RecordingAppDelegate> app = std::make_shared<fvtest::RecordingAppDelegate>();
  fvtest::KeyServer server;  // after the ground: it takes the manual clock
  fvtest::TemporaryDirectory dir{"handed-key-link"};
  std::shared_ptr<fvtest::TransferOptions> senderOptions = std::make_shared<fvtest::TransferOptions>();
  std::string sent;
  std::string digits;
  std::string fragment;
  std::function<std::optional<platform::Size>()> previousScreenSize_ =
      fv::LMAHitUtil::mainScreenSizeProvider().set({});
};

// The desktop hands the window an encrypted key's link: the offer is looked
// up by the digits alone, Receive brings the file, decrypted and identical,
// and the secret is nowhere but in the receive: in no request, log line,
// notification or file of the home.
TEST_F(HandedKeyLinkTest, AnEncryptedKeysLinkIsOfferedByItsDigitsAndReceivedWithItsSecret) {
  const std::string link = parkEncrypted(300'000);
  ASSERT_FALSE(digits.empty());
  ASSERT_EQ(fragment.size(), 22u);
  platform::LogCapture logged;
  launch();
  std::ostringstream err;
  EXPECT_TRUE(fv::takeLinkFromOutside(link, err));
  EXPECT_EQ(err.str(), "");
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    auto offer = alertOnTop();
    return offer && offer->title() == digits;
  })) << driver->printScreen();
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("handed-key-link-offer.png").string())));
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("Receive")));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.55))));
  ASSERT_TRUE(std::dynamic_pointer_cast<fv::TransferProgress>(top())) << driver->printScreen();
  auto& session = *app->transferManager();
  ASSERT_TRUE(fvtest::pumpUntil([&] { return session.isFinished(); }));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.6))));
  ASSERT_TRUE(std::dynamic_pointer_cast<fv::TransferResult>(top())) << driver->printScreen();
  EXPECT_EQ(session.key(), digits);
  EXPECT_EQ(fvtest::sha256OfFile(fv::InternalStorageUtils::getDefaultDownloadDirectory() + "/notes.bin"),
            fvtest::sha256OfFile(sent));

  ASSERT_FALSE(server.requests("key/device/").empty()) << "the offer was looked up";
  for (const auto& request : server.requests()) {
    SCOPED_TRACE(request.method + " " + request.path);
    EXPECT_EQ(request.path.find(fragment), std::string::npos);
    EXPECT_EQ(request.key.find('#'), std::string::npos);
    EXPECT_EQ(platform::jsonEncode(request.body).value_or("").find(fragment), std::string::npos);
    for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find(fragment), std::string::npos) << name;
  }
  for (const auto& line : logged.lines()) EXPECT_EQ(line.find(fragment), std::string::npos) << line;
  for (const auto& shown : platform::Application::sharedApplication().presentedLocalNotifications()) {
    EXPECT_EQ(shown.alertBody.find(fragment), std::string::npos);
    EXPECT_EQ(platform::jsonEncode(platform::Value(shown.userInfo)).value_or("").find(fragment), std::string::npos);
  }
  EXPECT_EQ(homeFilesHolding(fragment), std::vector<std::string>{});
  EXPECT_FALSE(fv::PushKeyReceive::sharedInstance()->takeLinkSecret(digits)) << "taken by the receive";
  EXPECT_FALSE(session.holdsKeySecret()) << "and taken from the session by its download";
}

// A link with a secret of the right form that is not the key's (another
// key's) is offered, and its Receive ends on the wrong-key alert saying
// the link does not open the files; nothing is written.
TEST_F(HandedKeyLinkTest, ALinkWithAnotherKeysSecretReceivesNothingAndSaysSo) {
  parkEncrypted(10'000);
  ASSERT_FALSE(digits.empty());
  std::string other = fragment;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  launch();
  std::ostringstream err;
  EXPECT_TRUE(fv::takeLinkFromOutside("ferrovanekey://" + digits + "#" + other, err));
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    auto offer = alertOnTop();
    return offer && offer->title() == digits;
  })) << driver->printScreen();
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("Receive")));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.55))));
  auto& session = *app->transferManager();
  ASSERT_TRUE(fvtest::pumpUntil([&] { return session.isFinished(); }));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.1))));
  auto alert = alertOnTop();
  ASSERT_TRUE(alert) << driver->printScreen();
  EXPECT_EQ(alert->title(), "Wrong key");
  EXPECT_NE(alert->message().find("The link's secret does not open this key's files"), std::string::npos)
      << alert->message();
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("handed-key-link-wrong-secret.png").string())));
  EXPECT_FALSE(std::filesystem::exists(fv::InternalStorageUtils::getDefaultDownloadDirectory() + "/notes.bin"));
}

// A link whose secret is cut short or damaged gets the wrong-key alert in
// the words a pasted one gets, and nothing is looked up.
TEST_F(HandedKeyLinkTest, ALinkWhoseSecretIsCutOrDamagedIsSaidAsAPastedOneAndLooksNothingUp) {
  launch();
  const std::string secret = kSecret;
  for (const std::string& fragmentGiven : {secret.substr(0, 20), std::string(), secret + "==", std::string("%00")}) {
    const std::string link = "ferrovanekey://482913#" + fragmentGiven;
    SCOPED_TRACE(link);
    server.clearRequests();
    std::ostringstream err;
    EXPECT_TRUE(fv::takeLinkFromOutside(link, err));
    const std::string said = fv::readEnteredKey(link).error().localizedDescription();
    EXPECT_EQ(err.str(), "window: " + said + "\n");
    driver->settle();
    auto alert = alertOnTop();
    ASSERT_TRUE(alert) << driver->printScreen();
    EXPECT_EQ(alert->title(), "Wrong key");
    EXPECT_EQ(alert->message(), said);
    if (fragmentGiven.empty()) {
      EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("handed-key-link-damaged.png").string())));
    }
    ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(0)));
    EXPECT_FALSE(alertOnTop());
    for (const auto& request : server.requests()) EXPECT_NE(request.key, "482913") << request.path;
  }
}

}  // namespace
