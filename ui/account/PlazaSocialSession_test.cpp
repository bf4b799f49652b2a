// The social client's session behind the application's seam: installed only
// with an application id, and then the feed post of a device key runs on
// the session the application made at launch, against the graph stand-in,
// and the app bridge's replies reach that session through the application's
// URL entry with the application that sent them.

#include "ui/account/PlazaSocialSession.h"

#include <gtest/gtest.h>

#include "analytics/LMA.h"
#include "data/prefs/PrefManager.h"
#include "platform/core/Log.h"
#include "platform/device/Bundle.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/controls/TextView.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/NavigationController.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/requests/PZRequestConnection.h"
#include "social/session/PZAccessTokenData.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionTokenCachingStrategy.h"
#include "social/views/PZAppBridge.h"
#include "social/session/PZAppCall.h"
#include "social/views/ViewsTestSupport.h"
#include "testing/LoopbackServer.h"
#include "testing/PathMatch.h"
#include "testing/plaza/PlazaApps.h"
#include "ui/UiTestSupport.h"
#include "ui/share/ShareKeySend2Device.h"

namespace fv {
namespace {

class PlazaSocialSessionTest : public fvtest::GraphServiceClientTest {
 protected:
  // The permissions the application's launch session asks for.
  const std::vector<std::string> launchPermissions{"status_update", "read_friendlists"};

  PlazaSocialSessionTest() { platform::Application::sharedApplication().reset(); }

  void SetUp() override {
    GraphServiceClientTest::SetUp();
    // The key server the launch talks to answers nothing.
    for (const char* method : {"GET", "POST", "PUT"})
      keyServer.route(method, fvtest::PathMatch::prefix("/"), [](auto&, auto& response) { response.setStatus(503); })
          .holdReplies();
    PrefManager::setApiServer(keyServer.url("/api/v1/"));
  }
  void TearDown() override {
    sharer.reset();
    keyServer.stop();
    driver.reset();
    LMA::sharedInstance().reset();
    SocialSeams::shared().clear();
    platform::Application::sharedApplication().reset();
    GraphServiceClientTest::TearDown();
  }

  fvtest::ScopedEnglishStrings strings;
  fvtest::ScopedStandInScreens later;
  fvtest::LoopbackServer keyServer;
  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<fvtest::RecordingAppDelegate> app = std::make_shared<fvtest::RecordingAppDelegate>();
  std::shared_ptr<ShareKeySend2Device> sharer = ShareKeySend2Device::create();
};

TEST_F(PlazaSocialSessionTest, WithoutAnApplicationIdNothingIsInstalledAndTheSessionStaysSignedOut) {
  SocialSeams seams;
  platform::LogCapture log;
  EXPECT_FALSE(installPlazaSocialSession(seams));
  EXPECT_TRUE(log.contains("PlazaAppID is not set: the social network's sign-in is not available"));
  EXPECT_FALSE(seams.createSession);
  EXPECT_FALSE(seams.activeSession);
  EXPECT_EQ(seams.makeSession(launchPermissions)->plazaSession(), nullptr);
  EXPECT_EQ(seams.active()->appID(), "");
}

TEST_F(PlazaSocialSessionTest, TheFeedPostChannelRunsOnTheSessionMadeAtLaunch) {
  // A signed-in user from an earlier run: the launch session finds the token
  // in the cache. The stand-in lets the token post to feeds.
  PZSettings::setDefaultAppID(std::string("123"));
  const std::string token =
      graph.issueToken(kGraphUserId, "123", {"status_update", "read_friendlists", "publish_actions"});
  const platform::Date now = clock->now();
  PZSessionTokenCachingStrategy::defaultInstance()->cachePZAccessTokenData(*PZAccessTokenData::createTokenFromString(
      token, launchPermissions, now.addingSeconds(3600), PZSessionLoginType::PlazaApplication, now));
  ASSERT_TRUE(installPlazaSocialSession(SocialSeams::shared()));
  ASSERT_TRUE(driver->launch(app));
  driver->settle();

  auto session = app->pzSession()->plazaSession();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(app->pzSession()->appID(), "123");
  EXPECT_EQ(session->initializedPermissions(), launchPermissions);
  ASSERT_EQ(session->state(), PZSessionState::CreatedTokenLoaded);

  // Channel 2 of the device-key sheet, with no session handed to the sharer.
  auto parent = app->naviController()->topViewController();
  sharer->setParent(parent);
  sharer->setKey("482913");
  sharer->setShortUrl(std::string("https://sho.rt/x1"));
  sharer->setFilesCount(1);
  sharer->setFileSize(1024);
  sharer->SelectActionOnNotify(ShareAction::FeedPost);
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] {
    driver->settle();
    return parent->presentedViewController() != nullptr;
  }));
  EXPECT_EQ(parent->presentedViewController(), sharer->pzPublishToFriendFeedController());
  EXPECT_TRUE(session->isOpen());
  EXPECT_EQ(PZSession::activeSession(), session);
  EXPECT_EQ(SocialSeams::shared().active()->plazaSession(), session);
  EXPECT_EQ(sharer->pzPublishToFriendFeedController()->getMessage(),
            sharer->shareKeyMessage().getSubjectBodyWithKey("482913", "https://sho.rt/x1", 1024, 1));
  sharer->pzPublishToFriendFeedController()->pzPublishToFeedController()->bbtCancel()->activate();
  driver->settle();

  // The sharer's post, as it sends it for each friend, goes out on that
  // session's token, as the signed-in user.
  fvtest::befriend(graph, kGraphUserId, {"Bob Ray"});
  std::optional<std::optional<platform::Error>> answered;
  PZRequestConnection::startWithGraphPath(
      "2001/feed", ShareKeySend2Device::feedPostParameters("Key 482913"), std::string("POST"),
      [&](const std::shared_ptr<PZRequestConnection>&, const platform::Value&,
          const std::optional<platform::Error>& error) { answered = error; });
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return answered.has_value(); }));
  EXPECT_FALSE(answered->has_value()) << answered->value().localizedDescription();
  ASSERT_EQ(graph.posts().size(), 1u);
  EXPECT_EQ(graph.posts()[0].targetId, "2001");
  EXPECT_EQ(graph.posts()[0].authorId, kGraphUserId);
  EXPECT_EQ(graph.posts()[0].params.at("message"), "Key 482913");
}

TEST_F(PlazaSocialSessionTest, ABridgeReplyReachesTheSessionWithItsSourceAndOnlyTheSocialAppsIsTaken) {
  PZSettings::setDefaultAppID(std::string("123"));
  platform::Bundle::main().setInfoDictionary(
      {{"CFBundleIdentifier", "com.example.ferro"},
       {"CFBundleURLTypes", platform::Value::array({platform::Value::dictionary(
                                {{"CFBundleURLSchemes", platform::Value::array({"pz123"})}})})}});
  ASSERT_TRUE(installPlazaSocialSession(SocialSeams::shared()));
  ASSERT_TRUE(driver->launch(app));
  driver->settle();

  // The social network's application answers a share call; its reply
  // comes back through the application's own URL entry.
  fvtest::PlazaApp plaza(graph, {"20131219"});
  std::vector<bool> taken;
  plaza.setDeliver([&](const platform::Url& url, const std::string& source) {
    taken.push_back(platform::Application::sharedApplication().openURLFromOutside(url, source));
  });
  std::vector<std::shared_ptr<PZAppCall>> completed;
  auto share = [&](fvtest::PlazaApp::Answer answer) {
    taken.clear();
    plaza.setScript({answer, {{"postId", "post-9"}, {"completionGesture", "post"}}, {}, {}});
    auto call = PZAppCall::create();
    call->setDialogData(std::make_shared<PZDialogsData>("share", platform::Dictionary{{"link", "https://sho.rt/x1"}}));
    PZAppBridge::sharedInstance()->dispatchDialogAppCall(
        call, "20131219", nullptr, [&](const std::shared_ptr<PZAppCall>& done) { completed.push_back(done); });
    return fvtest::runMainLoopUntil([&] { return !taken.empty(); });
  };

  // Another application that claims the scheme is refused and the key it
  // may have seen is replaced; the call still waits for its answer.
  const auto keyBefore = PZAppBridge::symmetricKeyAndForceRefresh(false);
  ASSERT_TRUE(share(fvtest::PlazaApp::Answer::OtherSource));
  EXPECT_EQ(taken, std::vector<bool>{false});
  EXPECT_TRUE(completed.empty());
  EXPECT_EQ(PZAppBridge::sharedInstance()->pendingCallCount(), 1u);
  EXPECT_NE(PZAppBridge::symmetricKeyAndForceRefresh(false), keyBefore);

  // The social network's application is heard.
  ASSERT_TRUE(share(fvtest::PlazaApp::Answer::Reply));
  EXPECT_EQ(taken, std::vector<bool>{true});
  ASSERT_EQ(completed.size(), 1u);
  ASSERT_TRUE(completed[0]->dialogData());
  EXPECT_EQ(completed[0]->dialogData()->results(),
            (platform::Dictionary{{"postId", "post-9"}, {"completionGesture", "post"}}));
}

}  // namespace
}  // namespace fv
