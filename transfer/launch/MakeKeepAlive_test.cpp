/*
 * Exercises MakeKeepAlive against a local OAuth 2.0 provider and a graph-service test server. The
 * provider fixture signs in a stale OAuth 2.0 account, starts a refresh, drops the returned object
 * and pumps the loop until it expires. It then checks the grant's form fields, the bearer profile
 * request, the rewritten account and the log. Case tables run each failing step and each reason no
 * request goes out, one fresh sandbox per case. The social fixture checks that the
 * basic-information session is read once, opened from a cached or stored token, and that a failed
 * or impossible read writes nothing.
 */
#include "transfer/launch/MakeKeepAlive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "data/prefs/PrefUserInfo.h"
#include "signin/LTKOAuth2ViewControllerTouchContainer.h"
#include "platform/core/Log.h"
#include "platform/core/Url.h"
#include "platform/device/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "social/SocialTestSupport.h"
#include "testing/PumpUntil.h"
#include "testing/oauth/OAuthProvider.h"
#include "transfer/sharing/PZSessionManager.h"

namespace fv {
namespace {

using platform::Value;

// A refresh token that unescaped form encoding would change on its way.
constexpr const char* kKeepAliveRefresh = "1/rt+a/b==";
constexpr const char* kKeepAliveEmail = "ada@lumo.example";

// The account before a refresh; a successful refresh's expected fields leave middleName unset, so
// an equal comparison afterwards shows the old value was overwritten, not merged.
PrefUserInfo::Fields staleOAuthAccount(const std::string& refreshToken) {
  PrefUserInfo::Fields fields;
  fields.uid = "u-old";
  fields.accessToken = "at-old";
  fields.refreshToken = refreshToken;
  fields.email = kKeepAliveEmail;
  fields.name = "Old Name";
  fields.middleName = "Old Middle";
  return fields;
}

// Stores the fields under the account and type, then makes that pair the current account, which is
// what start() reads.
void signInAs(const std::string& account, const std::string& type, const PrefUserInfo::Fields& fields) {
  auto prefs = PrefUserInfo::sharedInstance();
  prefs->writeUserAccount(account, type, fields);
  prefs->changeUserAccount(account, type);
  prefs->reset();
}

// Counts logged requests whose path contains the fragment; "token" matches both the default token
// path and /scripted/token, so one count covers either endpoint.
std::size_t keepAliveRequestsTo(fvtest::LoopbackServer& server, std::string_view fragment) {
  const auto entries = server.requests().entries();
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const fvtest::LoggedRequest& r) {
    return r.path.find(fragment) != std::string::npos;
  }));
}

// Public because the case tables' lambdas take the fixture by reference and call configure() and
// provider on it.
class MakeKeepAliveProviderTest : public ::testing::Test {
 public:  // the case tables arrange through the fixture
  platform::ScopedTemporarySandbox sandbox;
  fvtest::OAuthProvider provider;
  // Captured at construction and restored in TearDown, so one test's client registration and
  // endpoint settings never reach the next.
  platform::Dictionary previousInfo = platform::Bundle::main().infoDictionary();
  platform::LogCapture logged;

  void SetUp() override {
    // The only profile the provider serves; its id, names, picture and link are what a successful
    // refresh must store.
    provider.addUser({"u-7", kKeepAliveEmail, true, "Ada Lovelace", "Lovelace", "Ada", "https://pics.example/ada.png",
                      "https://profiles.example/ada"});
    // The client registration with no endpoint settings, so the provider's default endpoints are
    // in force.
    configure({});
    // Endpoints a test may point the refresh at instead of the provider's.
    provider.server().route("POST", "/scripted/token", [](fvtest::ServerRequest&, fvtest::ServerResponse& response) {
      // A 200 JSON grant reply with no access_token, for the case where the grant answers but the
      // profile request must not follow.
      response.setBody(R"({"token_type":"Bearer","expires_in":3600})", "application/json");
    });
    provider.server().route("GET", "/scripted/userinfo-401",
                            [](fvtest::ServerRequest&, fvtest::ServerResponse& response) {
                              // A 401 whose body is valid JSON, showing the status alone keeps the
                              // reply from being written.
                              response.setStatus(401);
                              response.setBody(R"({"error":"invalid_token"})", "application/json");
                            });
    provider.server().route("GET", "/scripted/userinfo-html",
                            [](fvtest::ServerRequest&, fvtest::ServerResponse& response) {
                              // A 200 reply that is not JSON, so parsing fails after a good
                              // status.
                              response.setBody("<html>busy</html>", "text/html");
                            });
    provider.server().route("GET", "/scripted/userinfo-no-email",
                            [](fvtest::ServerRequest&, fvtest::ServerResponse& response) {
                              // A 200 JSON profile with "id" but no "email", which must not be
                              // written.
                              response.setBody(R"({"id":"u-7","name":"Ada"})", "application/json");
                            });
  }
  void TearDown() override { platform::Bundle::main().setInfoDictionary(previousInfo); }

  // The client registration plus any endpoint settings.
  void configure(const platform::Dictionary& endpoints) {
    // Starts from the saved dictionary each call, so settings from an earlier call are dropped;
    // configure({}) after an override brings back the default endpoint.
    auto info = previousInfo;
    info.set(kLTKOAuth2ClientIDInfoKey, provider.options().clientId);
    info.set(kLTKOAuth2ClientSecretInfoKey, provider.options().clientSecret);
    for (const auto& [key, value] : endpoints) info.set(key, value);
    platform::Bundle::main().setInfoDictionary(info);
  }

  // Starts a refresh, drops it at once and waits until it is gone.
  void refreshAndWait() {
    // Only a weak reference is kept: expiry shows the object let go of itself after its last
    // request. A pumpUntil that gives up fails the test.
    std::weak_ptr<MakeKeepAlive> running = MakeKeepAlive::start();
    ASSERT_TRUE(fvtest::pumpUntil([&] { return running.expired(); }));
  }

  // Every captured line is checked against each given token plus the client secret and the refresh
  // token.
  void expectNoSecretLogged(const std::vector<std::string>& tokens) {
    std::vector<std::string> secrets = tokens;
    secrets.push_back(provider.options().clientSecret);
    secrets.push_back(kKeepAliveRefresh);
    for (const auto& line : logged.lines()) {
      for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
};

TEST_F(MakeKeepAliveProviderTest, RefreshTradesTheEscapedRefreshTokenAndRewritesTheAccountFromABearerProfileRead) {
  // The provider accepts only refresh tokens it has issued.
  provider.issueRefreshToken(kKeepAliveRefresh);
  signInAs(kKeepAliveEmail, PrefUserInfo::kLoginTypeOAuth20, staleOAuthAccount(kKeepAliveRefresh));

  refreshAndWait();

  const auto grants = provider.tokenRequests();
  ASSERT_EQ(grants.size(), 1u);
  // The provider sees the same refresh token the account stored, whose '+', '/' and '=' must reach
  // it intact.
  EXPECT_EQ(grants[0].field("refresh_token"), kKeepAliveRefresh);
  EXPECT_EQ(grants[0].field("grant_type"), "refresh_token");
  EXPECT_EQ(grants[0].field("client_id"), provider.options().clientId);
  EXPECT_EQ(grants[0].field("client_secret"), provider.options().clientSecret);
  EXPECT_EQ(grants[0].contentType, "application/x-www-form-urlencoded");

  // The newest token the provider issued is the one the grant answered with.
  const std::string newToken = provider.accessTokens().back();
  const auto entries = provider.server().requests().entries();
  const auto profile = std::find_if(entries.begin(), entries.end(),
                                    [](const fvtest::LoggedRequest& r) { return r.path == "/oauth2/v1/userinfo"; });
  ASSERT_NE(profile, entries.end());
  // The access token travels only in the Authorization header, never in the query.
  EXPECT_EQ(profile->query, "");
  const auto authorization = profile->headers.find("Authorization");
  ASSERT_NE(authorization, profile->headers.end());
  EXPECT_EQ(authorization->second, "Bearer " + newToken);

  const auto stored = PrefUserInfo::sharedInstance()->fields();
  // The refresh token is written back unchanged and middleName is absent, since the profile reply
  // has none.
  PrefUserInfo::Fields expected;
  expected.uid = "u-7";
  expected.accessToken = newToken;
  expected.refreshToken = kKeepAliveRefresh;
  expected.email = kKeepAliveEmail;
  expected.name = "Ada Lovelace";
  expected.familyName = "Lovelace";
  expected.givenName = "Ada";
  expected.picturePath = "https://pics.example/ada.png";
  expected.link = "https://profiles.example/ada";
  EXPECT_EQ(stored, expected);
  expectNoSecretLogged({newToken});
}

TEST_F(MakeKeepAliveProviderTest, StartReturnsBeforeAnyReply) {
  provider.issueRefreshToken(kKeepAliveRefresh);
  signInAs(kKeepAliveEmail, PrefUserInfo::kLoginTypeOAuth20, staleOAuthAccount(kKeepAliveRefresh));
  // Holds the grant's reply so the object can be observed before anything is answered.
  provider.route("/o/oauth2/token").holdReplies();

  auto keepAlive = MakeKeepAlive::start();
  // start() has returned while the grant is pending: the request runs, no token has arrived and
  // the stored account is untouched.
  EXPECT_TRUE(keepAlive->isRunning());
  EXPECT_FALSE(keepAlive->gauth20NewAccessToken());
  EXPECT_EQ(PrefUserInfo::sharedInstance()->fields(), staleOAuthAccount(kKeepAliveRefresh));

  provider.route("/o/oauth2/token").release();
  // After release, waits for the profile request to end before reading the stored uid.
  ASSERT_TRUE(fvtest::pumpUntil([&] { return !keepAlive->isRunning(); }));
  EXPECT_EQ(PrefUserInfo::sharedInstance()->uid(), "u-7");
}

TEST_F(MakeKeepAliveProviderTest, AFailedStepStopsTheRefreshAndLeavesTheAccountAsItWas) {
  struct Case {
    const char* name;
    std::function<void(MakeKeepAliveProviderTest&)> arrange;
    bool grantAnswered;  // a profile request is due after it
  };
  // grantAnswered true means the grant succeeds and exactly one profile request must follow it.
  const std::vector<Case> cases = {
      {"grant refused (400)", [](auto&) {}, false},
      {"grant without access_token",
       [](auto& t) { t.configure({{kMakeKeepAliveTokenURLInfoKey, "https://accounts.lumo.example/scripted/token"}}); },
       false},
      {"grant reply not JSON", [](auto& t) { t.provider.setReplyFormat(fvtest::OAuthReplyFormat::Form); }, false},
      {"profile 401 with a JSON error",
       [](auto& t) {
         // Only the profile endpoint moves; the grant still goes to the provider and succeeds.
         t.configure({{kMakeKeepAliveUserInfoURLInfoKey, "https://api.lumo.example/scripted/userinfo-401"}});
       },
       true},
      {"profile not JSON",
       [](auto& t) {
         t.configure({{kMakeKeepAliveUserInfoURLInfoKey, "https://api.lumo.example/scripted/userinfo-html"}});
       },
       true},
      {"profile without email",
       [](auto& t) {
         t.configure({{kMakeKeepAliveUserInfoURLInfoKey, "https://api.lumo.example/scripted/userinfo-no-email"}});
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox per case, so a previous case's stored account cannot carry over.
    platform::ScopedTemporarySandbox caseSandbox;
    // Emptied so the request counts below cover this case only.
    provider.server().requests().clear();
    // Undoes the Form reply format the "grant reply not JSON" case sets.
    provider.setReplyFormat(fvtest::OAuthReplyFormat::Json);
    // Drops the endpoint overrides the previous case installed.
    configure({});
    // Only the good cases know the refresh token; the first is refused.
    const std::string refresh = c.grantAnswered || std::string(c.name) != "grant refused (400)"
                                    ? kKeepAliveRefresh
                                    : "rt-never-issued";
    // For "grant refused (400)" the name matches and grantAnswered is false, so the account holds
    // "rt-never-issued", which the provider refuses; every other case uses the issued token.
    if (refresh == kKeepAliveRefresh) provider.issueRefreshToken(refresh);
    c.arrange(*this);
    signInAs(kKeepAliveEmail, PrefUserInfo::kLoginTypeOAuth20, staleOAuthAccount(refresh));

    refreshAndWait();

    // Every case sends exactly one grant, whichever endpoint it goes to.
    EXPECT_EQ(keepAliveRequestsTo(provider.server(), "token"), 1u);
    EXPECT_EQ(keepAliveRequestsTo(provider.server(), "userinfo"), c.grantAnswered ? 1u : 0u);
    // Whatever failed, the account reads exactly as it was signed in.
    EXPECT_EQ(PrefUserInfo::sharedInstance()->fields(), staleOAuthAccount(refresh));
  }
  // Checked once after all cases, against every access token the provider issued during them.
  expectNoSecretLogged(provider.accessTokens());
}

TEST_F(MakeKeepAliveProviderTest, NothingIsSentWithoutARefreshableAccountOrAnHttpsEndpoint) {
  struct Case {
    const char* name;
    std::function<void(MakeKeepAliveProviderTest&)> arrange;
  };
  const std::vector<Case> cases = {
      {"no signed-in account", [](auto&) {}},
      {"another login type",
       [](auto&) { signInAs("ada", "MICROBLOG", staleOAuthAccount(kKeepAliveRefresh)); }},
      {"no refresh token stored",
       [](auto&) { signInAs(kKeepAliveEmail, PrefUserInfo::kLoginTypeOAuth20, staleOAuthAccount("")); }},
      {"token endpoint over http",
       [](auto& t) {
         // An http token URL is rejected, so no grant is sent even with a refreshable account.
         t.configure({{kMakeKeepAliveTokenURLInfoKey, "http://accounts.lumo.example/o/oauth2/token"}});
         signInAs(kKeepAliveEmail, PrefUserInfo::kLoginTypeOAuth20, staleOAuthAccount(kKeepAliveRefresh));
       }},
  };
  // One capture spans all cases, so the final check sees the http case's message.
  platform::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ScopedTemporarySandbox caseSandbox;
    configure({});
    c.arrange(*this);
    auto keepAlive = MakeKeepAlive::start();
    // Not running right after start() means no request was ever begun.
    EXPECT_FALSE(keepAlive->isRunning());
    // The request log is not cleared between cases, so it must stay empty through all of them.
    EXPECT_TRUE(provider.server().requests().entries().empty());
  }
  // A setting that points nowhere is said, not passed over in silence.
  EXPECT_TRUE(log.contains("FVOAuth2TokenURL is not an https address (\"http://accounts.lumo.example"));
}

// --- The social network's account.

class MakeKeepAliveSocialTest : public fvtest::GraphServiceClientTest {
 protected:
  // The same app id goes to the session options, the issued tokens and the default settings, so
  // the tokens fit the session.
  static constexpr const char* kKeepAliveAppID = "123";
  std::vector<std::string> basicInfo = PZSessionManager::basicInfoSessionPermission();

  fvtest::GraphSessionOptions basicInfoOptions() {
    fvtest::GraphSessionOptions options;
    options.appID = kKeepAliveAppID;
    options.permissions = basicInfo;
    return options;
  }

  void SetUp() override {
    GraphServiceClientTest::SetUp();
    PZSettings::setDefaultAppID(std::string(kKeepAliveAppID));
    // Each test starts without a session left by another; TearDown clears again.
    PZSessionManager::reset();
  }
  void TearDown() override {
    PZSessionManager::reset();
    GraphServiceClientTest::TearDown();
  }

  // A social account "ada.l" with a stale uid and name; an empty token means no stored token.
  void signInWithToken(const std::string& token) {
    PrefUserInfo::Fields fields;
    fields.uid = "old";
    fields.accessToken = token;
    fields.name = "Old Name";
    signInAs("ada.l", PrefUserInfo::kLoginTypePlaza, fields);
  }
  // Reads of "me", alone or in a batch with the session's own requests.
  std::size_t meRequests() {
    std::size_t count = 0;
    for (const auto& entry : graph.server().requests().entries()) {
      if (entry.path == "/me") ++count;
      for (auto at = entry.body.find("\"relative_url\":\"me?"); at != std::string::npos;
           at = entry.body.find("\"relative_url\":\"me?", at + 1)) {
        ++count;
      }
    }
    return count;
  }
  void expectRefreshedWith(const std::string& token) {
    // Waits until uid becomes the graph user's id, which only a written user read sets.
    ASSERT_TRUE(fvtest::runMainLoopUntil([] { return PrefUserInfo::sharedInstance()->uid() == kGraphUserId; }));
    auto prefs = PrefUserInfo::sharedInstance();
    EXPECT_EQ(prefs->userAccount(), "ada.l");
    EXPECT_EQ(prefs->accessToken(), token);
    EXPECT_EQ(prefs->name(), "Ada");
    // A social account stores no refresh token.
    EXPECT_EQ(prefs->refreshToken(), std::nullopt);
  }
};

TEST_F(MakeKeepAliveSocialTest, AnOpenSessionIsReadOnceWithoutReopening) {
  std::string token;
  // The session is already open before the refresh, with the token it was opened with.
  auto session = opened(PZSessionManager::basicInfoSession(), basicInfoOptions(), &token);
  signInWithToken("stale-token");
  std::vector<PZSessionState> states;
  // Records each state change; kept in `seen` for the test's length.
  auto seen = session->stateProperty().onDidChange(
      [&](const PZSessionState&, const PZSessionState& state) { states.push_back(state); });

  MakeKeepAlive::start();

  expectRefreshedWith(token);
  EXPECT_EQ(meRequests(), 1u);
  // No state change at all: an open session is read, not reopened.
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(PZSession::activeSession(), session);
}

TEST_F(MakeKeepAliveSocialTest, ASessionWithACachedTokenOpensThenReadsTheUser) {
  const std::string token = graph.issueToken(kGraphUserId, kKeepAliveAppID, basicInfo);
  const platform::Date now = clock->now();
  // A cached token valid for an hour, so the session is created with its token loaded but not yet
  // open.
  PZSessionTokenCachingStrategy::defaultInstance()->cachePZAccessTokenData(
      *PZAccessTokenData::createTokenFromString(token, basicInfo, now.addingSeconds(3600),
                                                PZSessionLoginType::PlazaApplication, now));
  // Precondition: the session has a token but is not open.
  ASSERT_EQ(PZSessionManager::basicInfoSession()->state(), PZSessionState::CreatedTokenLoaded);
  signInWithToken("stale-token");

  MakeKeepAlive::start();

  expectRefreshedWith(token);
  EXPECT_TRUE(PZSessionManager::basicInfoSession()->isOpen());
  EXPECT_EQ(meRequests(), 1u);
}

TEST_F(MakeKeepAliveSocialTest, WithoutACachedTokenTheStoredTokenOpensTheSessionForAnHour) {
  const std::string token = graph.issueToken(kGraphUserId, kKeepAliveAppID, basicInfo);
  // No cached token, so the stored account's token is the only one there is.
  signInWithToken(token);

  MakeKeepAlive::start();

  expectRefreshedWith(token);
  auto record = PZSessionManager::basicInfoSession()->accessTokenData();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->loginType(), PZSessionLoginType::PlazaApplication);
  EXPECT_EQ(record->permissions(), std::optional(basicInfo));
  // The record's expiry lies an hour from now, to within one second.
  EXPECT_NEAR(record->expirationDate().secondsSince(clock->now()), 3600, 1);
}

TEST_F(MakeKeepAliveSocialTest, AFailedUserReadWritesNothing) {
  const std::string token = graph.issueToken(kGraphUserId, kKeepAliveAppID, basicInfo);
  // The token is known to the server but revoked, so the user read fails.
  graph.setTokenState(token, fvtest::GraphService::TokenState::Revoked);
  signInWithToken(token);
  const auto before = PrefUserInfo::sharedInstance()->fields();

  MakeKeepAlive::start();

  // Waits until the session has ended up not open, then lets pending work finish.
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return !PZSessionManager::basicInfoSession()->isOpen(); }));
  settle();
  // One read went out and failed; nothing was retried.
  EXPECT_EQ(meRequests(), 1u);
  EXPECT_EQ(PrefUserInfo::sharedInstance()->fields(), before);
}

TEST_F(MakeKeepAliveSocialTest, NoStoredTokenSendsNothing) {
  // An empty stored token: no session can be opened.
  signInWithToken("");

  MakeKeepAlive::start();
  settle();

  EXPECT_FALSE(PZSessionManager::basicInfoSession()->isOpen());
  EXPECT_EQ(meRequests(), 0u);
}

TEST_F(MakeKeepAliveSocialTest, WithoutAnApplicationIdTheLaunchGoesOnAndSendsNothing) {
  const std::string token = graph.issueToken(kGraphUserId, kKeepAliveAppID, basicInfo);
  signInWithToken(token);
  const auto before = PrefUserInfo::sharedInstance()->fields();
  // The application id is cleared after sign-in, so only the refresh lacks it.
  PZSettings::setDefaultAppID(std::nullopt);

  // The launch must go on: start() may not throw without an application id.
  EXPECT_NO_THROW(MakeKeepAlive::start());
  settle();

  EXPECT_EQ(meRequests(), 0u);
  EXPECT_EQ(PrefUserInfo::sharedInstance()->fields(), before);
}

}  // namespace
}  // namespace fv
