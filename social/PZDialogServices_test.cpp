/*
 * Tests of the client's dialog services. With the defaults, the shared app bridge takes no URL and
 * never calls the fallback, and presenting a login dialog returns no call. An inline login dialog
 * whose page fails reports to its session through the authorization callbacks. The session's
 * inline-dialog entry points turn each outcome into callback arguments, and login params build the
 * native login arguments. A services object installed with setCurrent is used until it is
 * replaced.
 */
#include "social/PZDialogServices.h"

#include <gtest/gtest.h>

#include "platform/runtime/RunLoop.h"
#include "social/PZSessionTokenCachingStrategy.h"
#include "social/PZSettings.h"
#include "social/SocialTestSupport.h"

namespace fv {
namespace {

using platform::Value;

class PZDialogServicesTest : public ::testing::Test {
 protected:
  // Members are built before the constructor body, so this runs after `fresh` has reset the
  // settings and is not undone when the test starts.
  PZDialogServicesTest() { PZSettings::setShouldAutoPublishInstall(false); }
  fvtest::ScopedFreshSocialClient fresh;
};

TEST_F(PZDialogServicesTest, DefaultsTakeNoUrlMakeNoCallAndFailToLoadTheInlineDialog) {
  auto session = fvtest::RecordingLoginSession::create("123", std::nullopt,
                                                       PZSessionTokenCachingStrategy::nullCacheInstance());
  bool fallback = false;
  // The default bridge answers false and leaves the fallback handler uncalled, which the next
  // check confirms.
  EXPECT_FALSE(PZAppBridge::sharedInstance()->handleOpenURL(*platform::Url::parse("pz123://bridge?x=1"),
                                                            "com.plaza.Plaza", session,
                                                            [&](const auto&) { fallback = true; }));
  EXPECT_FALSE(fallback);
  PZAppBridge::sharedInstance()->handleDidBecomeActive();

  PZLoginDialogParams params;
  params.session = session;
  bool called = false;
  // With empty client state the default services return no call and never invoke the handler.
  EXPECT_FALSE(PZDialogs::presentLoginDialogWithParams(params, {}, [&](const auto&) { called = true; }));
  EXPECT_FALSE(called);

  // The session as the inline dialog's delegate: the page fails to load,
  // later, and the session hears it as a reply with no token.
  session->handlesCallbacks = true;
  auto dialog = PZLoginDialog::create("https://m.plaza.invalid/dialog/oauth", {{"client_id", "123"}}, session);
  dialog->show();
  // The failure arrives later, not during show(), so nothing has been recorded yet.
  EXPECT_TRUE(session->calls().empty());
  // Runs the loop for at most 10 seconds until the callback is recorded; the size check below then
  // shows exactly one arrived.
  platform::RunLoop::current()->runUntil([&] { return !session->calls().empty(); }, platform::Duration(10));
  auto calls = session->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "callbacks");
  EXPECT_TRUE(calls[0].arguments.get("accessToken").isNull());
  EXPECT_EQ(calls[0].arguments.get("params"), Value::dictionary({{"error", "com.plaza.sdk:ErrorLoginNotCancelled"}}));
  // The login type is stored as the integer cast of the enum.
  EXPECT_EQ(calls[0].arguments.get("loginType"), Value(4));
}

TEST_F(PZDialogServicesTest, TheInlineDialogsAnswersReachTheSession) {
  auto session = fvtest::RecordingLoginSession::create("123", std::nullopt,
                                                       PZSessionTokenCachingStrategy::nullCacheInstance());
  auto clock = std::make_shared<platform::ManualClock>();
  // Installs the manual clock so the session and the test read the same, unmoving now.
  platform::ScopedClock useClock(clock);
  session->pzDialogNotLogin(true);
  // The expiry is 120 seconds past the manual now, and the params hold no expires_in. The second
  // call below shows the session adds "120", derived from expiry minus now.
  session->pzDialogLogin("tok", clock->now().addingSeconds(120), {{"access_token", "tok"}});
  // With no expiry date the params pass through unchanged, keeping their own "60".
  session->pzDialogLogin("tok", std::nullopt, {{"access_token", "tok"}, {"expires_in", "60"}});
  auto calls = session->calls();
  ASSERT_EQ(calls.size(), 3u);
  // Dismissing the dialog (true) becomes a cancellation error in the params.
  EXPECT_EQ(calls[0].arguments.get("params"), Value::dictionary({{"error", "com.plaza.sdk:InlineLoginCancelled"}}));
  EXPECT_EQ(calls[1].arguments.get("params"), Value::dictionary({{"access_token", "tok"}, {"expires_in", "120"}}));
  EXPECT_EQ(calls[1].arguments.get("accessToken"), Value("tok"));
  EXPECT_EQ(calls[2].arguments.get("params"), Value::dictionary({{"access_token", "tok"}, {"expires_in", "60"}}));
}

TEST_F(PZDialogServicesTest, NativeLoginArguments) {
  struct Case {
    std::vector<std::string> permissions;
    PZSessionDefaultAudience audience;
    platform::Dictionary expected;
  };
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
    // Printing the audience as an int tells which case failed.
    EXPECT_EQ(params.methodArgs(), c.expected) << static_cast<int>(c.audience);
  }
}

TEST_F(PZDialogServicesTest, AnInstalledProviderIsUsedUntilReplaced) {
  auto services = fvtest::ScriptedDialogServices::install();
  services->nativeCall = std::make_shared<fvtest::ScriptedAppCall>("c-1");
  PZLoginDialogParams params;
  params.permissions = {"email"};
  // The call goes to the scripted services, which return their nativeCall and keep the client
  // state as given.
  auto call = PZDialogs::presentLoginDialogWithParams(params, {{"3_method", "m"}}, [](const auto&) {});
  ASSERT_TRUE(call);
  EXPECT_EQ(call->ID(), "c-1");
  ASSERT_EQ(services->loginClientStates.size(), 1u);
  EXPECT_EQ(services->loginClientStates[0], (platform::Dictionary{{"3_method", "m"}}));
  EXPECT_EQ(PZAppBridge::sharedInstance(), services->bridge);

  // setCurrent returns the services it displaces. After that the shared bridge no longer comes
  // from them.
  auto previous = PZDialogServices::setCurrent(nullptr);
  EXPECT_EQ(previous, services);
  EXPECT_NE(PZAppBridge::sharedInstance(), services->bridge);
}

}  // namespace
}  // namespace fv
