// LTKOAuth2SignIn through the page driver against the provider's stand-in:
// the code from a title or a redirect, the exchange and the profile, the
// ends (denied, window closed, failed page), what the page may not plant,
// the network-loss watch on the manual clock, and revocation.

#include "http/LTKOAuth2SignIn.h"

#include <gtest/gtest.h>

#include "http/HttpTestSupport.h"
#include "http/LTKOAuth2Authentication.h"
#include "platform/core/Data.h"
#include "platform/net/Reachability.h"
#include "platform/net/UrlError.h"
#include "platform/storage/Sandbox.h"
#include "testing/oauth/OAuthProvider.h"

namespace fv {
namespace {

using fvtest::NotificationCount;
using fvtest::OAuthPageDriver;
using fvtest::OAuthProvider;
using platform::Dictionary;
using platform::Duration;
using platform::Error;
using platform::OptionalText;
using platform::RunLoop;
using platform::Url;
using platform::UrlRequest;
using platform::Value;

// Fixture: each test gets a temporary sandbox, a manual clock installed as the current clock, a
// fake reachability source that reports Reachable, one provider user and an authorizer built with
// an empty scope and the provider's client credentials.
class LTKOAuth2SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // setSource returns the source that was installed before. TearDown puts it back, so later
    // tests do not see the fake.
    previousSource = platform::Reachability::setSource(reachability);
    // The profile assertions compare against these fields. sub "1001" is what becomes the
    // authorizer's userID.
    provider.addUser({.sub = "1001",
                      .email = "ann@example.org",
                      .emailVerified = true,
                      .name = "Ann Lee",
                      .familyName = "Lee",
                      .givenName = "Ann",
                      .picture = "https://pics.example/ann.png",
                      .link = "https://profiles.example/ann"});
    // An empty scope, not none: startSigningIn adds the user-info scopes to it.
    auth = LTKOAuth2SignIn::standardLumoAuthenticationForScope(std::string(""), provider.options().clientId,
                                                               provider.options().clientSecret);
  }
  void TearDown() override { platform::Reachability::setSource(previousSource); }

  // A sign-in whose pages the driver loads, recording the final call back.
  std::shared_ptr<LTKOAuth2SignIn> makeSignIn(Url authorizationURL = LTKOAuth2SignIn::lumoAuthorizationURL()) {
    // Records each page request the sign-in asks for. A none request is the sign-in closing the
    // window, counted in windowCloses. The finished handler counts its calls and keeps the last
    // error.
    auto signIn = LTKOAuth2SignIn::create(
        auth, std::move(authorizationURL),
        [this](LTKOAuth2SignIn&, const std::optional<UrlRequest>& request) {
          if (request) {
            pageRequests.push_back(*request);
          } else {
            ++windowCloses;
          }
        },
        [this](LTKOAuth2SignIn&, const std::shared_ptr<LTKOAuth2Authentication>&, const std::optional<Error>& error) {
          ++finishCalls;
          finishError = error;
        });
    // One driver per sign-in. loadPage feeds it the newest recorded page request.
    driver = std::make_shared<OAuthPageDriver>(signIn);
    return signIn;
  }
  void loadPage() {
    // Fails the test when startSigningIn asked for no page.
    ASSERT_FALSE(pageRequests.empty());
    driver->load(pageRequests.back());
  }
  // Runs this thread's run loop until done; every sign-in call back runs there.
  void runUntil(const std::function<bool()>& done) { fvtest::runLoopUntil(*loop, done); }
  std::size_t requestsTo(std::string_view path) { return fvtest::requestsTo(provider, path); }

  platform::ScopedTemporarySandbox sandbox;
  // Declared before scopedClock: members are built in declaration order, so the scoped clock
  // installs a clock that already exists.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scopedClock{clock};
  std::shared_ptr<platform::FakeReachabilitySource> reachability =
      std::make_shared<platform::FakeReachabilitySource>(platform::ReachabilityFlag::Reachable);
  std::shared_ptr<platform::ReachabilitySource> previousSource;
  OAuthProvider provider;
  // The loop of the thread that runs the tests, the same loop the sign-in schedules on.
  std::shared_ptr<RunLoop> loop = RunLoop::current();
  std::shared_ptr<LTKOAuth2Authentication> auth;
  std::shared_ptr<OAuthPageDriver> driver;
  std::vector<UrlRequest> pageRequests;
  int windowCloses = 0;
  int finishCalls = 0;
  std::optional<Error> finishError;
};

TEST_F(LTKOAuth2SignInTest, ACodeTitleIsExchangedAndTheProfileTakenThenTheSignInFinishesOnce) {
  // Both passes share the fixture, so counters, recorded requests, server requests and the
  // authorizer's tokens and scope are reset at the top of each.
  for (bool fetchProfile : {true, false}) {
    SCOPED_TRACE(fetchProfile ? "profile from user info" : "profile from the id_token");
    provider.server().requests().clear();
    finishCalls = 0;
    windowCloses = 0;
    pageRequests.clear();
    auth->reset();
    // Without this, the second pass would start from the scopes the first pass's startSigningIn
    // added.
    auth->setScope(std::string(""));
    auto signIn = makeSignIn();
    signIn->setShouldFetchLumoUserProfile(fetchProfile);
    signIn->setAdditionalAuthorizationParameters(Dictionary{{"hl", "en"}});
    NotificationCount signedIn(kLTKOAuth2UserSignedIn, signIn.get());
    NotificationCount started(kLTKOAuth2FetchStarted, auth.get());
    NotificationCount stopped(kLTKOAuth2FetchStopped, auth.get());
    // Email fetching is expected on without any setter call; profile fetching is set per pass.
    EXPECT_TRUE(signIn->shouldFetchLumoUserEmail());
    ASSERT_TRUE(signIn->startSigningIn());
    loadPage();
    runUntil([&] { return finishCalls > 0; });
    // One more pass lets work queued after the finished call back run, so windowCloses and the
    // stop count are settled.
    loop->runOnce(Duration(0));

    ASSERT_EQ(finishCalls, 1);
    EXPECT_FALSE(finishError) << finishError->description();
    EXPECT_EQ(windowCloses, 1);
    EXPECT_EQ(signedIn.value(), 1);
    const auto page = pageRequests.front().url();
    auto query = platform::parseQuery(*page.query(), platform::QueryEncoding::Plain);
    ASSERT_TRUE(query);
    std::vector<std::string> names;
    for (const auto& item : *query) names.push_back(item.name);
    // The expected names are alphabetical, so the page's query must list its parameters sorted by
    // name, with the additional "hl" among them.
    EXPECT_EQ(names, (std::vector<std::string>{"client_id", "hl", "redirect_uri", "response_type", "scope"}));
    EXPECT_NE(page.query()->find("userinfo.email"), std::string::npos);
    // The email scope is always added; the profile scope only when profile fetching is on.
    EXPECT_EQ(page.query()->find("userinfo.profile") != std::string::npos, fetchProfile);

    const auto exchange = provider.tokenRequests().back();
    EXPECT_EQ(exchange.field("grant_type"), "authorization_code");
    EXPECT_EQ(exchange.field("redirect_uri"), kLTKOAuth2NativeClientRedirectURI);
    EXPECT_FALSE(auth->accessToken().value_or("").empty());
    EXPECT_FALSE(auth->refreshToken().value_or("").empty());
    EXPECT_EQ(auth->userID(), OptionalText("1001"));
    EXPECT_EQ(auth->userEmail(), "ann@example.org");
    // The verified flag is stored as the text "1", not as a boolean.
    EXPECT_EQ(auth->userEmailIsVerified(), OptionalText("1"));
    // Without profile fetching the user-info endpoint is never called, yet userID and email are
    // still set.
    EXPECT_EQ(requestsTo("/oauth2/v3/userinfo"), fetchProfile ? 1u : 0u);
    if (fetchProfile) {
      EXPECT_EQ(auth->userName(), OptionalText("Ann Lee"));
      EXPECT_EQ(auth->userFamillyName(), OptionalText("Lee"));
      EXPECT_EQ(auth->userGivenName(), OptionalText("Ann"));
      EXPECT_EQ(auth->userPicturePath(), OptionalText("https://pics.example/ann.png"));
      EXPECT_EQ(auth->userLink(), OptionalText("https://profiles.example/ann"));
      ASSERT_TRUE(signIn->userProfile());
      EXPECT_EQ(signIn->userProfile()->get("email_verified"), Value(true));
    }
    // One fetch for the token exchange, plus one for user info when the profile is fetched; every
    // start is matched by one stop.
    EXPECT_EQ(started.value(), fetchProfile ? 2 : 1);
    EXPECT_EQ(stopped.value(), started.value());

    // Nothing later reaches the finished handler again.
    signIn->windowWasClosed();
    // A late window close after the end reaches no handler.
    EXPECT_EQ(finishCalls, 1);
  }
}

TEST_F(LTKOAuth2SignInTest, ADeniedPageEndsWithTheProvidersError) {
  // The provider's page answers with a denial instead of a code, so the sign-in must end without
  // any token request.
  provider.setPageAnswer(fvtest::OAuthPageAnswer::Denied);
  auto signIn = makeSignIn();
  signIn->startSigningIn();
  loadPage();
  runUntil([&] { return finishCalls > 0; });
  ASSERT_TRUE(finishError);
  EXPECT_EQ(finishError->domain(), kLTKOAuth2ErrorDomain);
  EXPECT_EQ(finishError->code(), -1001);
  EXPECT_EQ(finishError->userInfo().get("error"), Value("access_denied"));
  EXPECT_TRUE(provider.tokenRequests().empty());
}

TEST_F(LTKOAuth2SignInTest, TitlesWithoutACodeAreIgnoredAndALaterCodeIsAnsweredButUnused) {
  auto signIn = makeSignIn();
  signIn->startSigningIn();
  // None of these titles carries a non-empty code value, so each is refused and the sign-in stays
  // unhandled.
  for (const char* title : {"Loading", "Success", "Success foo=bar", "Success code=", "Sign in - Accounts"}) {
    EXPECT_FALSE(signIn->titleChanged(title)) << title;
  }
  EXPECT_FALSE(signIn->hasHandledCallback());
  EXPECT_TRUE(signIn->titleChanged("Success code=" + provider.issueCode()));
  // A second code title is still answered true, but only one token request follows, since the
  // page's pairs are taken once.
  EXPECT_TRUE(signIn->titleChanged("Success code=" + provider.issueCode()));
  runUntil([&] { return finishCalls > 0; });
  EXPECT_FALSE(finishError) << finishError->description();
  EXPECT_EQ(provider.tokenRequests().size(), 1u);
}

TEST_F(LTKOAuth2SignInTest, APageTakesOnlyTheCodeIntoTheAuthorizer) {
  auto signIn = makeSignIn();
  signIn->startSigningIn();
  const std::string code = provider.issueCode();
  // The title carries planted tokens, an id_token and an email next to the code. Only the code may
  // reach the authorizer.
  ASSERT_TRUE(signIn->titleChanged("Success code=" + code +
                                   "&access_token=planted&refresh_token=planted&id_token=a.e30.c&email=eve%40evil"));
  EXPECT_EQ(auth->code(), OptionalText(code));
  EXPECT_FALSE(auth->accessToken());
  EXPECT_FALSE(auth->refreshToken());
  EXPECT_FALSE(auth->parameters().contains("id_token"));
  // The email is an empty string, not none, before the exchange.
  EXPECT_EQ(auth->userEmail(), "");
  // titleChanged starts the exchange at once, before the loop runs.
  EXPECT_TRUE(signIn->pendingFetcher()) << "the exchange began with the code";
  runUntil([&] { return finishCalls > 0; });
  // Tokens and the email come only from the exchange that follows.
  EXPECT_EQ(auth->accessToken(), OptionalText(provider.accessTokens().back()));
  EXPECT_EQ(auth->userEmail(), "ann@example.org");
}

TEST_F(LTKOAuth2SignInTest, ARedirectToALoopbackRedirectUriDeliversTheCode) {
  fvtest::LoopbackServer app;  // must never be reached: the page stops at the match
  const std::string redirect = app.url("/oauth/callback");
  // A loopback redirect URI replaces the native one. The driver stops at the matching redirect, so
  // the app server sees no request.
  auth->setRedirectURI(redirect);
  auto signIn = makeSignIn();
  signIn->startSigningIn();
  loadPage();
  runUntil([&] { return finishCalls > 0; });
  EXPECT_FALSE(finishError) << finishError->description();
  EXPECT_TRUE(driver->redirectMatched());
  EXPECT_EQ(provider.tokenRequests().back().field("redirect_uri"), redirect);
  EXPECT_EQ(app.requests().size(), 0u);
  // Same host but another path is not the redirect URI, so it is refused even with a code in it.
  EXPECT_FALSE(signIn->requestRedirectedToRequest(UrlRequest(*Url::parse(app.url("/elsewhere?code=x")))));
}

TEST_F(LTKOAuth2SignInTest, AFailedAuthorizationPageEndsTheSignInAndOtherPagesDoNot) {
  auto signIn = makeSignIn();
  signIn->startSigningIn();
  // A failure for another page, here a help page, must not end the sign-in.
  Dictionary other{{platform::kUrlErrorFailingUrlStringKey, "https://accounts.lumo.example/help"}};
  EXPECT_FALSE(signIn->loadFailedWithError(Error(platform::kUrlErrorDomain, -1009, other)));
  EXPECT_EQ(finishCalls, 0);

  // With the authorization route cutting its replies, the driver's load of the page itself fails
  // and ends the sign-in.
  provider.route("/o/oauth2/auth").cutNext(10);
  loadPage();
  runUntil([&] { return finishCalls > 0; });
  ASSERT_TRUE(finishError);
  EXPECT_EQ(finishError->domain(), platform::kUrlErrorDomain);
  EXPECT_EQ(windowCloses, 1);
}

TEST_F(LTKOAuth2SignInTest, ClosingTheWindowEndsWithMinus1000Once) {
  auto signIn = makeSignIn();
  signIn->startSigningIn();
  signIn->windowWasClosed();
  // The second close finds the sign-in already ended and calls nothing.
  signIn->windowWasClosed();
  EXPECT_EQ(finishCalls, 1);
  ASSERT_TRUE(finishError);
  EXPECT_EQ(finishError->domain(), kLTKOAuth2ErrorDomain);
  EXPECT_EQ(finishError->code(), -1000);
}

TEST_F(LTKOAuth2SignInTest, CancellingDuringTheExchangeAnnouncesTheStopAndCallsNobody) {
  auto signIn = makeSignIn();
  signIn->startSigningIn();
  NotificationCount started(kLTKOAuth2FetchStarted, auth.get());
  NotificationCount stopped(kLTKOAuth2FetchStopped, auth.get());
  // Holding the token reply keeps the exchange in flight, so the cancel lands mid-fetch.
  provider.route("/o/oauth2/token").holdReplies();
  ASSERT_TRUE(signIn->titleChanged("Success code=" + provider.issueCode()));
  // Waits until the token request has really reached the server before cancelling.
  ASSERT_TRUE(provider.route("/o/oauth2/token").waitUntilHeld(1, std::chrono::seconds(10)));
  signIn->cancelSigningIn();
  // The held reply is released after the cancel; the run-loop pass below shows it reaches no
  // handler.
  provider.route("/o/oauth2/token").release();
  EXPECT_EQ(started.value(), 1);
  EXPECT_EQ(stopped.value(), 1);
  // The cancel clears the pending fetcher and announces its stop exactly once.
  EXPECT_FALSE(signIn->pendingFetcher());
  loop->runOnce(Duration(0));
  EXPECT_EQ(finishCalls, 0);
}

TEST_F(LTKOAuth2SignInTest, ALastingLossOfTheNetworkIsAnnouncedOnceAndItsReturnOnce) {
  auto signIn = makeSignIn();
  NotificationCount lost(kLTKOAuthNetworkLost, signIn.get());
  NotificationCount found(kLTKOAuthNetworkFound, signIn.get());
  signIn->startSigningIn();
  // Three passes give the reachability call back and the timer it arms time to run.
  auto pump = [&] {
    for (int i = 0; i < 3; ++i) loop->runOnce(Duration(0));
  };
  // An unknown state followed by flags 0 starts the loss timer.
  reachability->setFlags(std::nullopt);
  reachability->setFlags(0);
  pump();
  // After 29 s of the default 30 s interval nothing is announced; the next second announces it.
  clock->advance(Duration(29));
  pump();
  EXPECT_EQ(lost.value(), 0);
  clock->advance(Duration(1));
  pump();
  EXPECT_EQ(lost.value(), 1);
  // Another report while still unreachable, even 60 s later, does not announce the loss again.
  reachability->triggerChange();
  clock->advance(Duration(60));
  pump();
  EXPECT_EQ(lost.value(), 1);
  // Reachable flags followed by a change report announce the return once.
  reachability->setFlags(platform::ReachabilityFlag::Reachable);
  pump();
  reachability->triggerChange();
  pump();
  EXPECT_EQ(found.value(), 1);
  EXPECT_EQ(finishCalls, 0) << "a loss never ends the sign-in";
}

TEST_F(LTKOAuth2SignInTest, RevocationSendsTheRefreshTokenEvenWhenTheAuthorizerIsDropped) {
  // Only an access token: nothing is sent, the token is gone all the same.
  auto accessOnly = LTKOAuth2SignIn::standardLumoAuthenticationForScope(std::nullopt, provider.options().clientId,
                                                                        provider.options().clientSecret);
  accessOnly->setAccessToken("at-only");
  LTKOAuth2SignIn::revokeTokenForLumoAuthentication(accessOnly);
  EXPECT_FALSE(accessOnly->accessToken());

  auto held = LTKOAuth2SignIn::standardLumoAuthenticationForScope(std::nullopt, provider.options().clientId,
                                                                  provider.options().clientSecret);
  const std::string refresh = provider.issueRefreshToken();
  held->setRefreshToken(refresh);
  held->setAccessToken(provider.accessTokens().back());
  held->setUserName("Ann Lee");
  // A nullptr sender counts stop notices from any fetcher, including the revoke fetch.
  NotificationCount fetchesStopped(kLTKHTTPFetcherStoppedNotification, nullptr);
  LTKOAuth2SignIn::revokeTokenForLumoAuthentication(held);
  // Tokens are cleared at once, while user fields such as the name are kept.
  EXPECT_FALSE(held->refreshToken());
  EXPECT_FALSE(held->accessToken());
  EXPECT_EQ(held->userName(), OptionalText("Ann Lee"));
  // Dropping the test's last reference before waiting shows the revoke fetch does not depend on
  // the caller keeping the authorizer.
  held.reset();
  runUntil([&] { return fetchesStopped.value() == 1; });
  EXPECT_EQ(provider.revokedTokens(), std::vector<std::string>{refresh});
}

TEST(LTKOAuth2SignInClassTest, AuthorizationRequestsAppendToAQueryAndKeepThePort) {
  struct Case {
    const char* url;
    const char* params;
    const char* expected;
  };
  // The port survives, an existing query is joined with "&", and empty parameters leave the URL
  // unchanged, with no trailing "?" or "&".
  const Case cases[] = {
      {"https://h.example:8443/o/auth", "a=b", "https://h.example:8443/o/auth?a=b"},
      {"https://h.example/o/auth?x=1", "a=b", "https://h.example/o/auth?x=1&a=b"},
      {"https://h.example/o/auth?x=1", "", "https://h.example/o/auth?x=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LTKOAuth2SignIn::mutableURLRequestWithURL(*Url::parse(c.url), c.params).url().absoluteString(),
              c.expected);
  }
}

TEST(LTKOAuth2SignInClassTest, DecodesWebSafeBase64WithOptionalPadding) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // Empty text decodes to empty bytes, padding is optional, "+" and "/" are refused, and text that
  // is not ASCII gives none.
  const Case cases[] = {
      {"", ""},
      {"aGk", "hi"},
      {"aGk=", "hi"},
      {"-_-_", "\xfb\xff\xbf"},
      {"+/", std::nullopt},
      {"\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = LTKOAuth2SignIn::decodeWebSafeBase64(c.text);
    // Presence is compared first, so bytes are read only when decoding succeeded.
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(platform::toString(*decoded), *c.bytes) << c.text;
    }
  }
}

}  // namespace
}  // namespace fv
