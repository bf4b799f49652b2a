/*
 * Exercises PZAppCall through the app client fixture. It covers reading each app link form,
 * equality by ID, descriptions, the reply-scheme check, the web-login switch-back event, fallback
 * routing in handleOpenURL, and the deferred app link. The fixture's default app ID is 123, so
 * URLs use the pz123 scheme and the marker key ends in 123. Graph requests are scripted, and tests
 * call settle before checking what a handler heard, because answers are dispatched asynchronously
 * on the main queue.
 */
#include "social/session/PZAppCall.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/core/Log.h"
#include "platform/core/Url.h"
#include "platform/storage/UserDefaults.h"
#include "platform/ui/views/Application.h"
#include "social/SocialTestSupport.h"
#include "social/appevents/PZAppEvents.h"
#include "social/graph/PZGraphObject.h"
#include "social/session/PZAccessTokenData.h"
#include "social/views/ViewsTestSupport.h"

namespace fv {
namespace {

using platform::Value;

// Escapes every reserved character so JSON braces, quotes and colons survive in the query and come
// back intact from the parameter parser.
std::string linkParam(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + platform::percentEscape(value, platform::kAllReservedCharacters);
}

class PZAppCallTest : public fvtest::PlazaAppClientTest {};

TEST_F(PZAppCallTest, IncomingLinksInEachFormat) {
  struct Case {
    const char* what;
    std::string query;
    bool yieldsCall;
    std::optional<std::string> target;
  };
  const std::string resolved = R"({"target_url":"https://example.com/k/AB12","ref":"feed","user_agent":"ua"})";
  const std::string args2 =
      R"({"version":2,"bridge_args":{"method":"applink"},"method_args":{"target_url":"https://example.com/t"}})";
  // Each case gives the query, whether a call results, and the expected target. The undecodable
  // case shows al_applink_data hiding a valid pz_applink_args, and the ref-only case shows a link
  // that is valid without a target.
  const Case cases[] = {
      {"resolver data", linkParam("al_applink_data", resolved), true, "https://example.com/k/AB12"},
      {"undecodable resolver data hides the rest",
       linkParam("al_applink_data", "{nope") + "&" + linkParam("pz_applink_args", args2), false, std::nullopt},
      {"bridge arguments, version 2", linkParam("pz_applink_args", args2) + "&pz_click_time_utc=1700000000", true,
       "https://example.com/t"},
      {"bridge arguments, version 1",
       linkParam("pz_applink_args", R"({"version":1,"bridge_args":{"method":"applink"},"method_args":{}})"), false,
       std::nullopt},
      {"bridge arguments, another method",
       linkParam("pz_applink_args", R"({"version":2,"bridge_args":{"method":"share"},"method_args":{}})"), false,
       std::nullopt},
      {"older link", "target_url=https%3A%2F%2Fexample.com%2Fo&pz_action_ids=1,2&pz_action_types=og.likes", true,
       "https://example.com/o"},
      {"older link, only a ref", "ref=notif", true, std::nullopt},
      {"nothing of a link", "x=1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the query matters to appCallFromURL here; the scheme and host are the same for every
    // case.
    const auto url = platform::Url::parse("pz123://applink?" + c.query);
    ASSERT_TRUE(url) << c.what;
    const auto call = PZAppCall::appCallFromURL(*url);
    ASSERT_EQ(call != nullptr, c.yieldsCall) << c.what;
    if (!call) continue;
    // Every call produced must be valid, which for a link call means the link data passes isValid
    // too.
    EXPECT_TRUE(call->isValid()) << c.what;
    ASSERT_TRUE(call->appLinkData());
    const auto& link = *call->appLinkData();
    EXPECT_EQ(link.targetURL ? std::optional(link.targetURL->absoluteString()) : std::nullopt, c.target) << c.what;
    // originalURL is the incoming URL itself in every form.
    EXPECT_EQ(link.originalURL, url);
  }

  // Checks fields beyond the target: ref and user agent from resolver data, the click time copied
  // to tap_time_utc, and the comma lists split.
  const auto resolvedCall = PZAppCall::appCallFromURL(*platform::Url::parse("pz123://x?" + linkParam("al_applink_data", resolved)));
  EXPECT_EQ(resolvedCall->appLinkData()->ref, "feed");
  EXPECT_EQ(resolvedCall->appLinkData()->userAgent, "ua");
  const auto argsCall = PZAppCall::appCallFromURL(
      *platform::Url::parse("pz123://x?" + linkParam("pz_applink_args", args2) + "&pz_click_time_utc=1700000000"));
  EXPECT_EQ(argsCall->appLinkData()->arguments.get("tap_time_utc"), Value("1700000000"));
  const auto older = PZAppCall::appCallFromURL(*platform::Url::parse("pz123://x?pz_action_ids=1,2&pz_action_types=a"));
  EXPECT_EQ(older->appLinkData()->actionIDs, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(older->appLinkData()->actionTypes, (std::vector<std::string>{"a"}));

  // Calls are equal by ID alone.
  auto a = PZAppCall::create(std::string("same"), PZAppCallSchemeCheck::Skip, std::nullopt, std::nullopt);
  // b differs by an error but shares the ID.
  auto b = PZAppCall::create(std::string("same"), PZAppCallSchemeCheck::Skip, std::nullopt, std::nullopt);
  b->setError(platform::Error("x", 1));
  EXPECT_TRUE(a->isEqual(*b));
  // A fresh call has its own UUID, so it is unequal.
  EXPECT_FALSE(a->isEqual(*PZAppCall::create(PZAppCallSchemeCheck::Skip)));
}

TEST_F(PZAppCallTest, DescriptionsListWhatIsThereAndMaskTheToken) {
  auto call = PZAppCall::create(std::string("call-7"), PZAppCallSchemeCheck::Skip, std::nullopt, std::nullopt);
  // With no sub-data the description holds only the address and ID, ending with a newline, the
  // closing bracket and another newline.
  EXPECT_TRUE(call->description().starts_with("<PZAppCall: 0x"));
  EXPECT_TRUE(call->description().ends_with(", ID: call-7\n>\n"));

  auto data = std::make_shared<PZDialogsData>("share", platform::Dictionary{{"link", "https://example.com/k"}});
  data->setResults(platform::Dictionary{{"postId", "9"}});
  call->setDialogData(data);
  // A real token string is set, so its absence from the text below shows the masking.
  call->setAccessTokenData(PZAccessTokenData::createTokenFromString("secret-token-123", std::nullopt, std::nullopt,
                                                                    PZSessionLoginType::PlazaApplication, std::nullopt));
  const std::string text = call->description();
  EXPECT_NE(text.find("\n accesstoken: "), std::string::npos);
  EXPECT_NE(text.find("\n dialogData: <PZDialogsData: 0x"), std::string::npos);
  EXPECT_NE(text.find("method: share"), std::string::npos);
  EXPECT_NE(text.find("\n results: "), std::string::npos);
  // Unset parts are left out entirely rather than printed as empty.
  EXPECT_EQ(text.find("clientState"), std::string::npos);
  EXPECT_EQ(text.find("appLinkData"), std::string::npos);
  EXPECT_EQ(text.find("secret-token-123"), std::string::npos);
}

TEST_F(PZAppCallTest, TheReplySchemeMustBeRegisteredUnlessTheCheckIsSkipped) {
  platform::LogCapture log;
  // Developer-error logging must be enabled for the rejection to reach the captured log.
  PZSettings::setLoggingBehavior({kPZLoggingBehaviorDeveloperErrors});
  // The enforced check with the default app ID passes in this fixture.
  EXPECT_TRUE(PZAppCall::create());
  // App ID 999 yields the scheme pz999, which is not registered, so the result is nullptr plus the
  // logged message.
  EXPECT_FALSE(PZAppCall::create(std::nullopt, PZAppCallSchemeCheck::Enforce, std::string("999"), std::nullopt));
  EXPECT_TRUE(log.contains("Invalid use of PZAppCall, pz999 is not registered as a URL Scheme. Did you set "
                           "'PlazaUrlSchemeSuffix' in your plist?"));
  // Skip ignores the app ID entirely.
  EXPECT_TRUE(PZAppCall::create(std::nullopt, PZAppCallSchemeCheck::Skip, std::string("999"), std::nullopt));
}

TEST_F(PZAppCallTest, AWebLoginsSwitchBackIsLoggedWithItsMarker) {
  PZAppEvents::reset();
  // Nothing takes the URL (no session callback, token or link), yet the event is logged because
  // e2e is present.
  EXPECT_FALSE(PZAppCall::handleOpenURL(*platform::Url::parse("pz123://other?e2e=%7B%22x%22%3A1%7D"), "com.plaza.Plaza"));
  bool logged = false;
  // The event lands in the active session's buffered app events.
  for (const auto& event : fvtest::bufferedAppEvents(PZSession::activeSession())) {
    if (event.name != "pz_dialogs_web_login_dialog_complete") continue;
    logged = true;
    const auto& params = event.parameters;
    // The e2e value is logged as the percent-decoded query text, not parsed as JSON.
    EXPECT_EQ(params.get("pz_web_login_e2e"), Value("{\"x\":1}"));
    // The switch-back time uses the same rounding to whole milliseconds as the code under test,
    // read from the fixture's clock.
    EXPECT_EQ(params.get("pz_web_login_switchback_time"), Value(std::round(clock->now().secondsSince1970 * 1000.0)));
    EXPECT_EQ(params.get("app_id"), Value("123"));
  }
  EXPECT_TRUE(logged);
}

TEST_F(PZAppCallTest, AnAppLinkThatIsNoReplyGoesToTheFallbackHandler) {
  std::vector<std::shared_ptr<PZAppCall>> links;
  const auto url = *platform::Url::parse("pz123://k/AB12?target_url=https%3A%2F%2Fexample.com%2Fk%2FAB12&ref=mail");
  // No bridge reply or session callback matches, so the older-form link reaches the fallback
  // handler and the URL is taken.
  EXPECT_TRUE(PZAppCall::handleOpenURL(url, "com.example.Mail", nullptr,
                                       [&](const std::shared_ptr<PZAppCall>& call) { links.push_back(call); }));
  ASSERT_EQ(links.size(), 1u);
  ASSERT_TRUE(links[0]->appLinkData());
  EXPECT_EQ(links[0]->appLinkData()->ref, "mail");
  // A link counts as taken without a handler too; a URL that is no link
  // is not taken.
  EXPECT_TRUE(PZAppCall::handleOpenURL(url, "com.example.Mail"));
  // No token and no link: the URL is not taken, and the handler is never called.
  EXPECT_FALSE(PZAppCall::handleOpenURL(*platform::Url::parse("pz123://k/AB12?x=1"), "com.example.Mail", nullptr,
                                        [&](const std::shared_ptr<PZAppCall>& call) { links.push_back(call); }));
  EXPECT_EQ(links.size(), 1u);
}

TEST_F(PZAppCallTest, TheDeferredLinkIsFetchedOnceAndOnlyThisApplicationsLinksOpen) {
  struct Case {
    const char* what;
    Value answer;
    std::optional<std::string> opened;
  };
  const Case cases[] = {
      {"no link", Value::dictionary({{"success", true}}), std::nullopt},
      {"a link with its click time", Value::dictionary({{"applink_url", "pz123://k/AB12?from=ad"}, {"click_time", "1700000000"}}),
       "pz123://k/AB12?from=ad&pz_click_time_utc=1700000000"},
      {"a link without a query", Value::dictionary({{"applink_url", "pz123://k/AB12"}, {"click_time", "5"}}),
       "pz123://k/AB12?pz_click_time_utc=5"},
      {"a foreign scheme", Value::dictionary({{"applink_url", "https://elsewhere.example/x"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    // Removing the marker lets each case make its own request.
    platform::UserDefaults::standard().removeObject("com.plaza.sdk:lastDeferredAppLink123");
    // Reset so that openedURLs reflects this case alone.
    platform::Application::sharedApplication().reset();
    // The system hands this application's own scheme back to it.
    platform::Application::sharedApplication().setUrlSchemeHandler("pz123", [](platform::Application&,
                                                                                const platform::Url&) {});
    fvtest::ScriptedGraphRequests requests;
    std::vector<std::optional<platform::Error>> heard;
    PZAppCall::openDeferredAppLink([&](const std::optional<platform::Error>& error) { heard.push_back(error); });
    // Exactly one request goes out, made synchronously by openDeferredAppLink before any answer.
    ASSERT_EQ(requests.requests().size(), 1u) << c.what;
    EXPECT_EQ(requests.requests()[0].graphPath, "123/activities");
    EXPECT_EQ(requests.requests()[0].httpMethod, "POST");
    EXPECT_EQ(requests.requests()[0].graphObject->objectForKey("event"), Value("DEFERRED_APP_LINK"));
    requests.answer(c.answer);
    settle();
    const auto opened = platform::Application::sharedApplication().openedURLs();
    // An opened link means the handler hears nothing; otherwise it hears exactly one empty error.
    if (c.opened) {
      EXPECT_EQ(opened, std::vector<std::string>{*c.opened}) << c.what;
      EXPECT_TRUE(heard.empty()) << c.what;
    } else {
      EXPECT_TRUE(opened.empty()) << c.what;
      ASSERT_EQ(heard.size(), 1u) << c.what;
      EXPECT_FALSE(heard[0]);
    }
    // The marker stays: a second request is never made.
    PZAppCall::openDeferredAppLink([&](const std::optional<platform::Error>& error) { heard.push_back(error); });
    settle();
    // Still one request: the marker written on the successful answer stops the second call before
    // any request.
    EXPECT_EQ(requests.requests().size(), 1u) << c.what;
  }
}

// A failed request writes no marker, so the second call posts again.
TEST_F(PZAppCallTest, AFailedDeferredLinkRequestIsAskedAgainLater) {
  platform::UserDefaults::standard().removeObject("com.plaza.sdk:lastDeferredAppLink123");
  fvtest::ScriptedGraphRequests requests;
  std::vector<std::optional<platform::Error>> heard;
  PZAppCall::openDeferredAppLink([&](const std::optional<platform::Error>& error) { heard.push_back(error); });
  // The error reaches the handler with its code unchanged.
  requests.fail(platform::Error("com.plaza.sdk", 5));
  settle();
  ASSERT_EQ(heard.size(), 1u);
  ASSERT_TRUE(heard[0]);
  EXPECT_EQ(heard[0]->code(), 5);
  // A null handler is allowed; only the request count is checked, showing the second request went
  // out.
  PZAppCall::openDeferredAppLink(nullptr);
  EXPECT_EQ(requests.requests().size(), 2u);
}

}  // namespace
}  // namespace fv
