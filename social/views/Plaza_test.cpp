/*
 * Tests run a facade for app "123" against the fixture's fake graph server and web dialog driver,
 * covering these paths: login success, cancel and failure; a single-flight token extension and its
 * redaction; a token set from outside; a REST call without a method; frictionless dialog
 * visibility; and logout. Tests wait on the main loop for asynchronous outcomes, and teardown
 * waits for any extension a request started.
 */
#include "social/views/Plaza.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "platform/net/HttpCookieStorage.h"
#include "platform/ui/controls/Button.h"
#include "platform/core/Url.h"
#include "social/graph/PZGraphObject.h"
#include "social/base/PZLogger.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/views/PZFrictionlessRequestSettings.h"
#include "social/views/ViewsTestSupport.h"

namespace {

using fv::Plaza;
using platform::Dictionary;

// Writes down what the facade tells it, one line each.
class RecordingSessionDelegate : public fv::PZSessionDelegate {
 public:
  // Each message becomes one line, so a test can compare the whole sequence at once.
  void pzDidLogin() override { events.push_back("login"); }
  void pzDidNotLogin(bool cancelled) override { events.push_back(cancelled ? "not login, cancelled" : "not login"); }
  void pzDidExtendToken(const std::string& token, platform::Date expiresAt) override {
    events.push_back("extended " + token);
    extendedUntil = expiresAt;
  }
  void pzDidLogout() override { events.push_back("logout"); }
  std::vector<std::string> events;
  std::optional<platform::Date> extendedUntil;
};

// What a legacy request delegate hears.
class RecordingRequestDelegate : public fv::PZRequestDelegate {
 public:
  void didLoad(fv::PZRequest&, const platform::Value& result) override {
    ++loaded;
    // The result is turned into a plain dictionary so the user's name can be read as a string
    // whatever object type the reply has.
    names.push_back(fv::PZGraphObject::plainDictionary(result)["name"].asString());
  }
  std::vector<std::string> names;
  void didFailWithError(fv::PZRequest&, const platform::Error&) override { ++failed; }
  int loaded = 0;
  int failed = 0;
};

class PlazaTest : public fvtest::WebDialogClientTest {
 protected:
  std::shared_ptr<RecordingSessionDelegate> delegate = std::make_shared<RecordingSessionDelegate>();
  std::shared_ptr<Plaza> plaza;

  void SetUp() override {
    WebDialogClientTest::SetUp();
    plaza = Plaza::create("123", delegate);
  }
  void TearDown() override {
    // A request may have started a token extension on the side; let it end
    // so that no exchange is still running when the process exits.
    EXPECT_TRUE(fvtest::runMainLoopUntil([&] { return !plaza->isExtendingAccessToken(); }));
    plaza.reset();
    platform::HttpCookieStorage::shared().removeAllCookies();
    WebDialogClientTest::TearDown();
  }
  // Requests that call `name`, alone or in a batch.
  std::size_t callsTo(const std::string& name) {
    // A batch counts as one entry, and the name is matched as a substring of the unescaped target
    // and body.
    const auto entries = graph.requests().entries();
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const fvtest::LoggedRequest& r) {
      const auto text = platform::percentUnescape(r.target + " " + r.body).value_or("");
      return text.find(name) != std::string::npos;
    }));
  }
  // A token of the user's (Ada's unless told) set from outside, valid for
  // an hour.
  std::string setToken(const std::string& userId = kGraphUserId) {
    const std::string token = graph.issueToken(userId, "123", {"email"});
    plaza->setAccessToken(token);
    // One hour from the test clock's now, so `isSessionValid` holds for the test while
    // `shouldExtendAccessToken` is already true.
    plaza->setExpirationDate(clock->now().addingSeconds(3600));
    return token;
  }
};

TEST_F(PlazaTest, AuthorizeLogsInThroughTheLoginPageAndMirrorsTheToken) {
  std::vector<std::string> seen;
  // `watch` holds the subscription for the test; `seen.back()` is checked because `authorize`
  // first clears the token, which is also seen.
  auto watch = plaza->accessTokenProperty().onDidChange(
      [&](const auto&, const std::optional<std::string>& value) { seen.push_back(value.value_or("none")); });
  plaza->authorize({"email"});
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return !delegate->events.empty(); }));
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"login"}));
  const std::string granted = graph.grantedLoginTokens().at(0);
  EXPECT_EQ(plaza->accessToken(), granted);
  EXPECT_EQ(seen.back(), granted);
  EXPECT_TRUE(plaza->isSessionValid());
  // The recipients are fetched again on login.
  EXPECT_TRUE(fvtest::runMainLoopUntil([&] { return callsTo("me/apprequestformerrecipients") == 1; }));
}

TEST_F(PlazaTest, ClosingTheLoginDialogIsACancelledLogin) {
  auto& page = graph.routeFaults("GET", "dialog/oauth").holdReplies();
  plaza->authorize({});
  ASSERT_TRUE(shownDialog());
  // The page is held so the dialog is still loading when the close button is tapped; the event is
  // checked right after release without running the main loop, so the tap alone produced it.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.5))));
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*shownDialog()->closeButton())));
  page.release();
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"not login, cancelled"}));
}

TEST_F(PlazaTest, ALoginPageThatBreaksOffIsALoginThatFailed) {
  // A broken-off page fails the login without counting as a cancel under the rule in `authorize`.
  breakOffLoginPage();
  plaza->authorize({});
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return !delegate->events.empty(); }));
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"not login"}));
}

TEST_F(PlazaTest, AnExtensionRunsOnceAtATimeAndItsTokenIsRedactedAsItArrives) {
  setToken();
  graph.scriptReply("method/auth.extendSSOAccessToken", 200, R"({"access_token":"EXTENDEDTOKEN","expires_at":0})");
  auto& extend = graph.routeFaults("GET", "method/auth.extendSSOAccessToken").holdReplies();
  plaza->extendAccessToken();
  // The second call stops at the in-flight guard, which is why exactly one extension call is
  // logged.
  plaza->extendAccessToken();
  EXPECT_TRUE(plaza->isExtendingAccessToken());
  ASSERT_TRUE(extend.waitUntilHeld(1, std::chrono::seconds(10)));
  extend.release();
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return !delegate->events.empty(); }));
  EXPECT_EQ(callsTo("auth.extendSSOAccessToken"), 1u);
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"extended EXTENDEDTOKEN"}));
  // The scripted `expires_at` of 0 maps to the distant future.
  EXPECT_EQ(delegate->extendedUntil, platform::kDistantFuture);
  EXPECT_EQ(plaza->expirationDate(), platform::kDistantFuture);
  EXPECT_EQ(plaza->accessToken(), "EXTENDEDTOKEN");
  EXPECT_FALSE(plaza->isExtendingAccessToken());

  fv::PZSettings::setLoggingBehavior({fv::kPZLoggingBehaviorDeveloperErrors});
  platform::LogCapture log;
  // The token was registered with redaction in `didLoad`, so a later entry containing it is
  // masked.
  fv::PZLogger::singleShotLogEntry(fv::kPZLoggingBehaviorDeveloperErrors, "token EXTENDEDTOKEN");
  EXPECT_FALSE(log.contains("EXTENDEDTOKEN"));
}

TEST_F(PlazaTest, ATokenSetFromOutsideIsUsedByTheNextRequest) {
  graph.addUser({"1002", "Bo"});
  auto requestDelegate = std::make_shared<RecordingRequestDelegate>();
  setToken();
  ASSERT_TRUE(plaza->requestWithGraphPath("me", requestDelegate));
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return requestDelegate->loaded == 1; }));
  // Setting the second user's token flags a rebuild, so the second request runs on a new session
  // and answers "Bo".
  setToken("1002");
  ASSERT_TRUE(plaza->requestWithGraphPath("me", requestDelegate));
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return requestDelegate->loaded == 2; }));
  EXPECT_EQ(requestDelegate->names, (std::vector<std::string>{"Ada", "Bo"}));
}

TEST_F(PlazaTest, ARestRequestWithoutAMethodSendsNothing) {
  fv::PZSettings::setLoggingBehavior({fv::kPZLoggingBehaviorDeveloperErrors});
  platform::LogCapture log;
  const auto before = graph.requests().entries().size();
  EXPECT_FALSE(plaza->requestWithParams(Dictionary{{"format", "json"}}, std::make_shared<RecordingRequestDelegate>()));
  EXPECT_TRUE(log.contains("API Method must be specified"));
  // `settle` lets anything sent asynchronously reach the log before the count is compared.
  driver->settle();
  EXPECT_EQ(graph.requests().entries().size(), before);
}

TEST_F(PlazaTest, RequestsDialogsToKnownRecipientsLoadUnseen) {
  setToken();
  plaza->enableFrictionlessRequests();
  // Enabling twice still fetches the former recipients once.
  plaza->enableFrictionlessRequests();
  const auto settings = plaza->frictionlessRequestSettings();
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return !settings->activeRequest(); }));
  EXPECT_EQ(callsTo("me/apprequestformerrecipients"), 1u);
  // One id given as a string and one as an integer; both must match the string ids in "to".
  settings->updateRecipientCacheWithRecipients(platform::Value(platform::Array{"2001", std::int64_t{2002}}));

  struct Case {
    const char* to;
    bool invisible;
  };
  // A comma list or JSON array of known ids loads unseen; an unknown id, or ids wrapped in
  // objects, shows the dialog.
  const Case cases[] = {
      {"2001,2002", true},
      {"[2001]", true},
      {"2001,9", false},
      {"[{\"id\":\"2001\"}]", false},
  };
  for (const auto& c : cases) {
    auto shown = plaza->dialog("apprequests", Dictionary{{"to", c.to}}, {});
    EXPECT_EQ(shown->isViewInvisible(), c.invisible) << c.to;
    EXPECT_EQ(shown->params()->get("frictionless"), platform::Value("1")) << c.to;
    EXPECT_EQ(shown->params()->get("sdk"), platform::Value("2")) << c.to;
    shown->cancel();
  }
}

TEST_F(PlazaTest, LogoutDeletesTheDialogCookiesAndForgetsTheRecipients) {
  setToken();
  plaza->frictionlessRequestSettings()->updateRecipientCacheWithRecipients(platform::Value(platform::Array{"2001"}));
  platform::HttpCookie cookie;
  cookie.name = "dialog";
  cookie.value = "1";
  cookie.domain = "m." + graph.domain();
  cookie.path = "/dialog";
  platform::HttpCookieStorage::shared().setCookie(cookie);
  auto other = std::make_shared<RecordingSessionDelegate>();
  // `other` differs from the session delegate, so each hears the logout exactly once.
  plaza->logout(other);
  EXPECT_TRUE(platform::HttpCookieStorage::shared().cookies().empty());
  EXPECT_TRUE(plaza->frictionlessRequestSettings()->allowedRecipients().empty());
  EXPECT_FALSE(plaza->accessToken());
  EXPECT_FALSE(plaza->isSessionValid());
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"logout"}));
  EXPECT_EQ(other->events, (std::vector<std::string>{"logout"}));
}

}  // namespace
