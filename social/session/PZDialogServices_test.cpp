/*
 * Checks the dialog services wiring from both sides. With only the installed defaults it expects
 * the process bridge, no native login without the application, and an inline dialog whose page
 * fails to load and is reported as not cancelled. It also checks that a session ignores dialog
 * answers it never asked for, the native login arguments built for each audience, and that a
 * scripted provider is used until setCurrent(nullptr) brings the defaults back. Each test starts
 * with a fresh social client fixture and with automatic install publishing turned off.
 */
#include "social/session/PZDialogServices.h"

#include <gtest/gtest.h>

#include "platform/runtime/RunLoop.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/session/PZSessionTokenCachingStrategy.h"

namespace fv {
namespace {

using platform::Value;

class PZDialogServicesTest : public ::testing::Test {
 protected:
  // Turned off before any session is made, since session creation calls
  // PZSettings::autoPublishInstall.
  PZDialogServicesTest() { PZSettings::setShouldAutoPublishInstall(false); }
  fvtest::ScopedFreshSocialClient fresh;
};

TEST_F(PZDialogServicesTest, DefaultsAreTheProcessBridgeAndNativeLoginAndTheInlineDialogFailsToLoad) {
  // The process's bridge needs the app's ID.
  EXPECT_THROW(PZAppBridge::sharedInstance(), platform::Exception);
  PZSettings::setDefaultAppID("123");
  // Once the app ID is set, the shared bridge is expected to be the process bridge, which shows
  // that no scripted provider is in place.
  EXPECT_EQ(PZAppBridge::sharedInstance(), PZAppBridge::processBridge());

  auto session = fvtest::RecordingLoginSession::create("123", std::nullopt,
                                                       PZSessionTokenCachingStrategy::nullCacheInstance());
  bool fallback = false;
  // A URL of another scheme is neither a bridge reply nor passed on: handleOpenURL is expected to
  // return false and never call the fallback.
  EXPECT_FALSE(PZAppBridge::sharedInstance()->handleOpenURL(*platform::Url::parse("pz123://other?x=1"),
                                                            "com.plaza.Plaza", session,
                                                            [&](const auto&) { fallback = true; }));
  EXPECT_FALSE(fallback);
  PZAppBridge::sharedInstance()->handleDidBecomeActive();

  // Without the social network's application installed there is no login
  // dialog to show.
  PZLoginDialogParams params;
  params.session = session;
  bool called = false;
  // Without the network's application installed, presenting returns no call and the handler is
  // never run.
  EXPECT_FALSE(PZDialogs::presentLoginDialogWithParams(params, {}, [&](const auto&) { called = true; }));
  EXPECT_FALSE(called);

  // The inline dialog is the login page's web dialog: a page that cannot
  // load is heard later as not logged in, not cancelled.
  struct NotLoginRecorder : PZLoginDialogDelegate {
    std::vector<bool> cancelled;
    void pzDialogNotLogin(bool wasCancelled) override { cancelled.push_back(wasCancelled); }
  };
  auto delegate = std::make_shared<NotLoginRecorder>();
  auto dialog = PZInlineLoginDialog::create("https://m.plaza.invalid/dialog/oauth", {{"client_id", "123"}}, delegate);
  dialog->show();
  EXPECT_TRUE(delegate->cancelled.empty());
  // The failure arrives asynchronously, so the run loop is spun for up to ten seconds until the
  // delegate hears something; a single false means the page failed rather than being cancelled.
  platform::RunLoop::current()->runUntil([&] { return !delegate->cancelled.empty(); }, platform::Duration(10));
  EXPECT_EQ(delegate->cancelled, std::vector<bool>{false});
}

TEST_F(PZDialogServicesTest, AnswersOfADialogTheSessionDidNotShowAreIgnored) {
  // The answers that do reach a session are in PZSessionLogin_test.cpp.
  auto session = fvtest::RecordingLoginSession::create("123", std::nullopt,
                                                       PZSessionTokenCachingStrategy::nullCacheInstance());
  session->handlesCallbacks = true;
  // The session never showed an inline dialog (loginDialog() is null), so both answers return
  // early and no state change or handler call is recorded.
  session->pzDialogNotLogin(true);
  session->pzDialogLogin("tok", std::nullopt, {{"access_token", "tok"}, {"expires_in", "60"}});
  EXPECT_TRUE(session->calls().empty());
}

TEST_F(PZDialogServicesTest, NativeLoginArguments) {
  struct Case {
    std::vector<std::string> permissions;
    PZSessionDefaultAudience audience;
    platform::Dictionary expected;
  };
  // The last case casts 5, which names no audience, so the switch takes its default branch and
  // write_privacy is still sent as NONE.
  const Case cases[] = {
      {{}, PZSessionDefaultAudience::None, {{"permissions", "basic_info"}, {"is_refresh_only", "1"}}},
      {{"email", "user_likes"},
       PZSessionDefaultAudience::JustMe,
       {{"permissions", "email,user_likes"}, {"write_privacy", "SELF"}, {"is_refresh_only", "1"}}},
      {{"publish_actions"},
       PZSessionDefaultAudience::Friends,
       {{"permissions", "publish_actions"}, {"write_privacy", "ALL_FRIENDS"}, {"is_refresh_only", "1"}}},
      {{"a"},
       PZSessionDefaultAudience::Everyone,
       {{"permissions", "a"}, {"write_privacy", "EVERYONE"}, {"is_refresh_only", "1"}}},
      {{"a"},
       static_cast<PZSessionDefaultAudience>(5),
       {{"permissions", "a"}, {"write_privacy", "NONE"}, {"is_refresh_only", "1"}}},
  };
  for (const auto& c : cases) {
    PZLoginDialogParams params;
    params.permissions = c.permissions;
    params.writePrivacy = c.audience;
    // The audience's integer is printed on failure so the case that broke can be identified.
    EXPECT_EQ(params.methodArgs(), c.expected) << static_cast<int>(c.audience);
  }
}

TEST_F(PZDialogServicesTest, AnInstalledProviderIsUsedUntilReplaced) {
  PZSettings::setDefaultAppID("123");
  // Installing the scripted provider makes it current, so both the bridge and the native login
  // come from it.
  auto services = fvtest::ScriptedDialogServices::install();
  services->nativeCall = std::make_shared<fvtest::ScriptedAppCall>("c-1");
  PZLoginDialogParams params;
  params.permissions = {"email"};
  // The client state passed here is expected to reach the provider unchanged, and the call the
  // provider answers is what presentLoginDialogWithParams returns.
  auto call = PZDialogs::presentLoginDialogWithParams(params, {{"3_method", "m"}}, [](const auto&) {});
  ASSERT_TRUE(call);
  EXPECT_EQ(call->ID(), "c-1");
  ASSERT_EQ(services->loginClientStates.size(), 1u);
  EXPECT_EQ(services->loginClientStates[0], (platform::Dictionary{{"3_method", "m"}}));
  EXPECT_EQ(PZAppBridge::sharedInstance(), services->bridge);

  // setCurrent(nullptr) hands back the scripted provider it removes; with the defaults back, the
  // shared bridge is no longer the scripted one.
  auto previous = PZDialogServices::setCurrent(nullptr);
  EXPECT_EQ(previous, services);
  EXPECT_NE(PZAppBridge::sharedInstance(), services->bridge);
}

}  // namespace
}  // namespace fv
