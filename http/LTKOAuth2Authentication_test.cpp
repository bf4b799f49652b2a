// LTKOAuth2Authentication: the form coding and the persistence string, the
// refresh rule on the manual clock, and authorization against the
// provider's stand-in: one refresh for many waiting requests, failed
// refreshes, reply formats, the 401 retry, and observers that ask again.

#include "http/LTKOAuth2Authentication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "http/HttpTestSupport.h"
#include "http/LTKHTTPFetcherService.h"
#include "http/LTKOAuth2SignIn.h"
#include "platform/core/Log.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Thread.h"
#include "platform/storage/Sandbox.h"
#include "testing/RunTogether.h"
#include "testing/oauth/OAuthProvider.h"

namespace fv {
namespace {

using fvtest::NotificationCount;
using fvtest::OAuthProvider;
using platform::Dictionary;
using platform::Duration;
using platform::Error;
using platform::OptionalText;
using platform::RunLoop;
using platform::Url;
using platform::UrlRequest;
using platform::Value;

// Tests LTKOAuth2Authentication in three groups: static form-coding and persistence helpers, the
// refresh rule against a ManualClock installed through ScopedClock, and full token fetches against
// an OAuthProvider fixture. The fetch tests drive progress by spinning the current RunLoop until a
// condition holds, or by holding and releasing the provider's token route. Each test builds its
// own authentication object. The provider's token request log grows within a test, so later checks
// measure it as a difference from a snapshot. authRequestFor dereferences the result of
// Url::parse, so it must only be given URLs that parse.
LTKMutableRequest authRequestFor(std::string_view url) { return std::make_shared<UrlRequest>(*Url::parse(url)); }

// --- Form coding and persistence.

TEST(LTKOAuth2FormCodingTest, EscapesEveryReservedCharacterAndUtf8AndUnescapesKeepingPlus) {
  // Each case pairs raw text with its escaped form, and the loop checks both directions, so every
  // pair must round-trip exactly.
  struct Case {
    std::string text;
    std::string escaped;
  };
  // The rows cover the reserved characters, other characters outside the unreserved set, a
  // multibyte UTF-8 sequence escaped one byte at a time, and the unreserved set, which stays
  // unescaped.
  const Case cases[] = {
      {"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
      {"a b\"<>", "a%20b%22%3C%3E"},
      {"gr\xC3\xBC\xC3\x9F", "gr%C3%BC%C3%9F"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Streaming c.text labels a failure with the input that caused it.
    EXPECT_EQ(LTKOAuth2Authentication::encodedOAuthValueForString(c.text), OptionalText(c.escaped)) << c.text;
    EXPECT_EQ(LTKOAuth2Authentication::unencodedOAuthParameterForString(c.escaped), OptionalText(c.text)) << c.text;
  }
  // Decoding keeps '+' as a literal plus instead of turning it into a space.
  EXPECT_EQ(LTKOAuth2Authentication::unencodedOAuthParameterForString("a+b"), OptionalText("a+b"));
  // A missing input stays nullopt instead of becoming text.
  EXPECT_EQ(LTKOAuth2Authentication::encodedOAuthValueForString(std::nullopt), std::nullopt);
}

TEST(LTKOAuth2FormCodingTest, DecodesPairsWithoutEqualsAndLetLaterDuplicatesWin) {
  // One string holds every edge case: a repeated key, a key with no '=', a value containing both
  // an escaped and a literal '=', a bad percent escape, and a literal '+'.
  auto decoded = LTKOAuth2Authentication::dictionaryWithResponseString("a=1&flag&a=2&c=x%3Dy=z&d=%ZZ&e=1+2");
  ASSERT_TRUE(decoded);
  // With duplicate keys the later pair wins, so "a" ends as "2", not "1".
  EXPECT_EQ(decoded->get("a"), Value("2"));
  // A pair without '=' is kept with an empty value rather than dropped.
  EXPECT_EQ(decoded->get("flag"), Value(""));
  // Only the first '=' splits a pair, so "x%3Dy=z" decodes to "x=y=z", with the literal '=' kept
  // in the value.
  EXPECT_EQ(decoded->get("c"), Value("x=y=z"));
  // The whole bad pair is dropped while the pairs around it still decode.
  EXPECT_FALSE(decoded->contains("d"));  // malformed escape
  EXPECT_EQ(decoded->get("e"), Value("1+2"));
  // A nullopt input yields no dictionary at all.
  EXPECT_FALSE(LTKOAuth2Authentication::dictionaryWithResponseString(std::nullopt));

  // The keys are out of order, one value holds a space and one holds '&'.
  Dictionary fields{{"b", "2"}, {"A", "1 1"}, {"c", "&"}};
  // Keys come out sorted by byte value, so uppercase "A" precedes "b". The space becomes %20 and
  // '&' becomes %26, so the output parses back into the same pairs.
  EXPECT_EQ(LTKOAuth2Authentication::encodedQueryParametersForDictionary(fields), "A=1%201&b=2&c=%26");
}

TEST(LTKOAuth2FormCodingTest, PersistenceStringIsSortedAndHoldsTheAccessTokenOnlyWithoutARefreshToken) {
  auto auth = LTKOAuth2Authentication::create();
  // Every persisted field is set, plus a code, which the expected string shows is not kept.
  auth->setAccessToken("at 1");
  auth->setRefreshToken("rt/1");
  auth->setServiceProvider("Lumo");
  auth->setUserID("42");
  auth->setUserEmail("ann@example.org");
  auth->setUserEmailIsVerified("1");
  auth->setUserFamillyName("Lee");
  auth->setScope("s1 s2");
  auth->setCode("not kept");
  // While a refresh token is held, the access token is left out. Keys are sorted, values escaped,
  // and setters map to wire keys such as family_name and isVerified.
  EXPECT_EQ(auth->persistenceResponseString(),
            "email=ann%40example.org&family_name=Lee&isVerified=1&refresh_token=rt%2F1&scope=s1%20s2&"
            "serviceProvider=Lumo&userID=42");

  // Once the refresh token is cleared, the access token is the only credential, so it is persisted
  // instead.
  auth->setRefreshToken(std::nullopt);
  EXPECT_EQ(auth->persistenceResponseString(),
            "access_token=at%201&email=ann%40example.org&family_name=Lee&isVerified=1&scope=s1%20s2&"
            "serviceProvider=Lumo&userID=42");

  auto restored = LTKOAuth2Authentication::create();
  // Restoring reverses the escaping, turning "at%201" back into "at 1".
  restored->setKeysForPersistenceResponseString(auth->persistenceResponseString());
  EXPECT_EQ(restored->accessToken(), OptionalText("at 1"));
  EXPECT_EQ(restored->userEmail(), "ann@example.org");
  EXPECT_EQ(restored->scope(), OptionalText("s1 s2"));
}

TEST(LTKOAuth2FormCodingTest, DescriptionMasksEverySecret) {
  auto auth = LTKOAuth2Authentication::create();
  auth->setAccessToken("secret-access");
  auth->setRefreshToken("secret-refresh");
  auth->setCode("secret-code");
  auth->setAssertion("secret-assertion");
  auth->setClientSecret("secret-client");
  auth->setErrorString("invalid_grant");
  const std::string description = auth->description();
  // Every secret value starts with "secret", so any leak of one shows up in this search.
  EXPECT_EQ(description.find("secret"), std::string::npos) << description;
  // A masked field keeps its name and shows kRedactedMask in quotes, so a reader can tell the
  // field is set without seeing its value.
  EXPECT_NE(description.find("accessToken=\"" + std::string(platform::kRedactedMask) + "\""), std::string::npos);
  // errorString is not masked and is printed as it is.
  EXPECT_NE(description.find("errorString=\"invalid_grant\""), std::string::npos);
}

// --- The refresh rule and the lifetime.

class LTKOAuth2RefreshRuleTest : public ::testing::Test {
 protected:
  // Expiry dates are taken from this clock, which only moves when a test advances it.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scopedClock{clock};
};

TEST_F(LTKOAuth2RefreshRuleTest, ExpiresInCountsOnlyAsANonNegativeIntegerCappedAtTenYears) {
  struct Case {
    const char* name;
    Value expiresIn;
    std::optional<double> secondsAhead;
  };
  // A whole positive number, or its digits as text, sets an expiry. Zero, negatives, words and
  // fractions set none. An over-long digit string is clamped to kLTKOAuth2MaxExpiresIn instead of
  // being rejected.
  const Case cases[] = {
      {"number", Value(3600), 3600.0},
      {"digits", Value("3600"), 3600.0},
      {"absent", Value(), std::nullopt},
      {"zero", Value(0), std::nullopt},
      {"negative text", Value("-1"), std::nullopt},
      {"negative", Value(-1), std::nullopt},
      {"words", Value("abc"), std::nullopt},
      {"fraction", Value(1.5), std::nullopt},
      {"huge", Value("99999999999999999999999"), double(kLTKOAuth2MaxExpiresIn)},
  };
  for (const auto& c : cases) {
    auto auth = LTKOAuth2Authentication::create();
    // A 60 s lifetime is set first, so a case that expects no date proves the new reply cleared
    // the old expiry rather than keeping it.
    auth->setKeysForResponseDictionary(Dictionary{{"access_token", "old"}, {"expires_in", 60}});
    Dictionary reply{{"access_token", "at"}};
    // The "absent" case uses a null Value to leave expires_in out of the reply entirely.
    if (!c.expiresIn.isNull()) reply.set("expires_in", c.expiresIn);
    auth->setKeysForResponseDictionary(reply);
    const auto date = auth->expirationDate();
    ASSERT_EQ(date.has_value(), c.secondsAhead.has_value()) << c.name;
    if (date) {
      // The clock does not move during the call, so the date lies exactly secondsAhead past now,
      // for example 3600 s for "3600".
      EXPECT_DOUBLE_EQ(date->secondsSince(clock->now()), *c.secondsAhead) << c.name;
    }
  }
}

TEST_F(LTKOAuth2RefreshRuleTest, RefreshesWithinAMinuteOfExpiryOrWithoutExpiryButNeverWithoutAGrant) {
  auto auth = LTKOAuth2Authentication::create();
  auth->setRefreshToken("rt");
  auth->setKeysForResponseDictionary(Dictionary{{"access_token", "at"}, {"expires_in", 3600}});
  // After 3539 s of a 3600 s lifetime, 61 s remain, just outside the one-minute window. Two more
  // seconds leave 59 s, which is inside it.
  clock->advance(Duration(3600 - 61));
  EXPECT_FALSE(auth->shouldRefreshAccessToken()) << "61 s left";
  clock->advance(Duration(2));
  EXPECT_TRUE(auth->shouldRefreshAccessToken()) << "59 s left";

  // A reply without expires_in leaves no known expiry, and with a refresh token held that counts
  // as due for refresh.
  auth->setKeysForResponseDictionary(Dictionary{{"access_token", "at2"}});
  EXPECT_TRUE(auth->shouldRefreshAccessToken()) << "no expiry";
  auth->setKeysForResponseDictionary(Dictionary{{"access_token", "at3"}, {"expires_in", "-1"}});
  EXPECT_TRUE(auth->shouldRefreshAccessToken()) << "a negative lifetime is no lifetime";

  // Only an access token, long expired: used as it is.
  auto plain = LTKOAuth2Authentication::create();
  // With no refresh token, code or assertion, there is no grant to refresh with.
  plain->setKeysForResponseDictionary(Dictionary{{"access_token", "only"}, {"expires_in", 10}});
  // The clock is now 90 s past this token's 10 s lifetime.
  clock->advance(Duration(100));
  EXPECT_FALSE(plain->shouldRefreshAccessToken());
  auto request = authRequestFor("https://api.example/x");
  // The synchronous authorizeRequest still adds the header despite the expiry.
  EXPECT_TRUE(plain->authorizeRequest(request));
  EXPECT_EQ(request->header("Authorization"), OptionalText("Bearer only"));
}

TEST_F(LTKOAuth2RefreshRuleTest, OnlyHttpsAndFileUrlsAreAuthorizedUnlessAllRequestsAre) {
  auto auth = LTKOAuth2Authentication::create();
  auth->setAccessToken("at");
  // code is the expected error code, with 0 meaning success.
  struct Case {
    const char* url;
    bool all;
    long code;
  };
  // Plain http is refused with -1004 unless all requests are to be authorized. https and file URLs
  // pass either way.
  const Case cases[] = {
      {"https://api.example/x", false, 0},
      {"file:///tmp/x", false, 0},
      {"http://api.example/x", false, -1004},
      {"http://api.example/x", true, 0},
  };
  // The same object is reused, so each case sets the all-requests flag again before authorizing.
  for (const auto& c : cases) {
    auth->setShouldAuthorizeAllRequests(c.all);
    auto request = authRequestFor(c.url);
    std::optional<Error> error;
    int calls = 0;
    auth->authorizeRequestCompletionHandler(request, [&](const std::optional<Error>& e) {
      ++calls;
      error = e;
    });
    EXPECT_EQ(calls, 1) << c.url;  // same thread: at once
    EXPECT_EQ(error ? error->code() : 0, c.code) << c.url;
    if (error) {
      EXPECT_EQ(error->domain(), kLTKOAuth2ErrorDomain);
      // The error carries the request URL under "request", and a refused request gets no
      // Authorization header.
      EXPECT_EQ(error->userInfo().get("request"), Value(c.url));
      EXPECT_FALSE(request->header("Authorization"));
    } else {
      EXPECT_EQ(request->header("Authorization"), OptionalText("Bearer at"));
    }
  }
}

// --- Against the provider.

class LTKOAuth2AuthorizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This user's sub, "1001", is the value the assertion case sends.
    fvtest::OAuthUser ann;
    ann.sub = "1001";
    ann.email = "ann@example.org";
    ann.name = "Ann Lee";
    provider.addUser(ann);
  }

  // Builds an authenticator for the provider's token URL with its client ID and secret, holding no
  // grant until a test sets one.
  std::shared_ptr<LTKOAuth2Authentication> authorizer() {
    auto auth = LTKOAuth2Authentication::authenticationWithServiceProvider(
        std::string("Lumo"), *Url::parse(provider.tokenUrl()), std::string(kLTKOAuth2NativeClientRedirectURI),
        provider.options().clientId, provider.options().clientSecret);
    return auth;
  }
  // Spins the run loop that was current when the fixture was built, until done returns true.
  void runUntil(const std::function<bool()>& done) { fvtest::runLoopUntil(*loop, done); }

  platform::ScopedTemporarySandbox sandbox;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scopedClock{clock};
  OAuthProvider provider;
  // Without a delegate queue, fetch completions are delivered on this loop, which is why the fetch
  // tests spin it.
  std::shared_ptr<RunLoop> loop = RunLoop::current();
};

TEST_F(LTKOAuth2AuthorizerTest, RequestsDuringOneRefreshWaitThenCarryTheNewTokenInOrder) {
  // One pass with the provider keeping refresh tokens and one with it rotating them. Only rotation
  // should post kLTKOAuth2RefreshTokenChanged.
  for (bool rotate : {false, true}) {
    provider.setRotateRefreshTokens(rotate);
    auto auth = authorizer();
    auth->setRefreshToken(provider.issueRefreshToken());
    // The provider lives across both passes, so the token request count is checked against this
    // snapshot.
    const std::size_t tokenRequestsBefore = provider.tokenRequests().size();
    NotificationCount started(kLTKOAuth2FetchStarted, auth.get());
    NotificationCount stopped(kLTKOAuth2FetchStopped, auth.get());
    NotificationCount refreshed(kLTKOAuth2AccessTokenRefreshed, auth.get());
    NotificationCount changed(kLTKOAuth2RefreshTokenChanged, auth.get());

    std::vector<int> order;
    auto first = authRequestFor("https://api.example/1");
    auto second = authRequestFor("https://api.example/2");
    // Success pushes a positive number and failure a negative one, so the vector records both the
    // outcome and the order.
    auth->authorizeRequestCompletionHandler(first, [&](const auto& error) { order.push_back(error ? -1 : 1); });
    auth->authorizeRequestCompletionHandler(second, [&](const auto& error) { order.push_back(error ? -2 : 2); });
    // Both requests wait on one pending refresh, and neither completes before the loop runs.
    EXPECT_TRUE(auth->isAuthorizingRequest(first));
    EXPECT_TRUE(auth->isAuthorizingRequest(second));
    EXPECT_TRUE(order.empty());

    runUntil([&] { return order.size() == 2; });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // Exactly one token request served both waiting requests.
    ASSERT_EQ(provider.tokenRequests().size(), tokenRequestsBefore + 1);
    const auto request = provider.tokenRequests().back();
    EXPECT_EQ(request.field("grant_type"), "refresh_token");
    EXPECT_EQ(request.field("client_secret"), provider.options().clientSecret);
    EXPECT_EQ(request.contentType, "application/x-www-form-urlencoded");
    // Token requests carry a user agent that starts with "ltk-oauth2".
    EXPECT_TRUE(request.userAgent.starts_with("ltk-oauth2"));
    const std::string bearer = "Bearer " + provider.accessTokens().back();
    EXPECT_EQ(first->header("Authorization"), OptionalText(bearer));
    EXPECT_EQ(second->header("Authorization"), OptionalText(bearer));
    EXPECT_EQ(started.value(), 1);
    // The started notification names the fetch kind in FetchType.
    EXPECT_EQ(started.userInfo()["FetchType"], Value("refresh"));
    EXPECT_EQ(stopped.value(), 1);
    EXPECT_EQ(refreshed.value(), 1);
    EXPECT_EQ(changed.value(), rotate ? 1 : 0) << "rotate " << rotate;
    // expiresIn takes the provider's 3600 s lifetime from the reply.
    EXPECT_EQ(auth->expiresIn(), 3600);
  }
}

TEST_F(LTKOAuth2AuthorizerTest, TheGrantHeldChoosesTheTokenRequest) {
  struct Case {
    const char* name;
    // The flags say which grants are held. fetchType is the FetchType reported at start, and
    // grantField is the form field that must carry the grant.
    bool refresh, code, assertion;
    const char* grantType;
    const char* fetchType;
    const char* grantField;
  };
  // The rows show the precedence refresh token, then authorization code, then assertion. Each row
  // drops the grant that won the row before.
  const Case cases[] = {
      {"all three", true, true, true, "refresh_token", "refresh", "refresh_token"},
      {"code and assertion", false, true, true, "authorization_code", "token", "code"},
      {"assertion", false, false, true, kLTKOAuth2JwtBearerGrantType, "assertion", "assertion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = authorizer();
    if (c.refresh) auth->setRefreshToken(provider.issueRefreshToken());
    if (c.code) auth->setCode(provider.issueCode());
    if (c.assertion) auth->setAssertion(std::string("1001"));
    auth->setScope(std::string("s1"));
    // The per-grant parameters, keyed by the grant type in use, supply the provider's real client
    // ID. The fetch must succeed with both the "extra" and "per_grant" fields reaching the
    // request.
    auth->setAdditionalTokenRequestParameters(Dictionary{{"extra", "1"}, {"client_id", "replaced?"}});
    auth->setAdditionalGrantTypeRequestParameters(
        Dictionary{{c.grantType, Value(Dictionary{{"client_id", provider.options().clientId}, {"per_grant", "2"}})}});
    NotificationCount started(kLTKOAuth2FetchStarted, auth.get());
    std::optional<Error> error;
    int calls = 0;
    // beginTokenFetch returns the fetcher at once and reports the outcome later through the
    // callback.
    auto fetcher = auth->beginTokenFetch([&](LTKOAuth2Authentication&, const auto&, const auto& e) {
      ++calls;
      error = e;
    });
    ASSERT_TRUE(fetcher);
    // The started notification has already been posted when beginTokenFetch returns.
    EXPECT_EQ(started.userInfo()["FetchType"], Value(c.fetchType));
    runUntil([&] { return calls == 1; });
    EXPECT_FALSE(error) << error->description();
    const auto request = provider.tokenRequests().back();
    EXPECT_EQ(request.field("grant_type"), c.grantType);
    EXPECT_FALSE(request.field(c.grantField).empty());
    EXPECT_EQ(request.field("extra"), "1");
    EXPECT_EQ(request.field("per_grant"), "2");
    // Scope is sent only when a code is exchanged without a refresh token, not with a refresh or
    // an assertion.
    EXPECT_EQ(request.field("scope"), c.code && !c.refresh ? "s1" : "");
    EXPECT_FALSE(auth->accessToken().value_or("").empty());
  }
}

TEST_F(LTKOAuth2AuthorizerTest, TakesJsonAndFormReplies) {
  // The same refresh runs against JSON and form-coded replies, and both must give the same token,
  // type and lifetime.
  for (auto format : {fvtest::OAuthReplyFormat::Json, fvtest::OAuthReplyFormat::Form}) {
    SCOPED_TRACE(format == fvtest::OAuthReplyFormat::Json ? "JSON" : "form");
    provider.setReplyFormat(format);
    auto auth = authorizer();
    auth->setRefreshToken(provider.issueRefreshToken());
    int calls = 0;
    auth->authorizeRequestCompletionHandler(authRequestFor("https://api.example/1"), [&](const auto&) { ++calls; });
    runUntil([&] { return calls == 1; });
    EXPECT_EQ(auth->accessToken(), OptionalText(provider.accessTokens().back()));
    EXPECT_EQ(auth->tokenType(), OptionalText("Bearer"));
    // Streams the raw expires_in value so a failure shows what type the reply produced.
    EXPECT_EQ(auth->expiresIn(), 3600) << auth->parameters().get("expires_in").description();
    ASSERT_TRUE(auth->expirationDate());
  }
}

TEST_F(LTKOAuth2AuthorizerTest, AFailedRefreshFailsWaitingRequestsWithTheReplyOrUsesTheOldToken) {
  for (bool hasOldToken : {false, true}) {
    auto auth = authorizer();
    // The provider does not know this refresh token, so the refresh fails with invalid_grant.
    auth->setRefreshToken("revoked-or-unknown");
    if (hasOldToken) auth->setAccessToken("old-token");  // no expiry: refreshed before use
    NotificationCount failed(kLTKOAuth2AccessTokenRefreshFailed, auth.get());
    auto request = authRequestFor("https://api.example/1");
    std::optional<Error> error;
    int calls = 0;
    auth->authorizeRequestCompletionHandler(request, [&](const auto& e) {
      ++calls;
      error = e;
    });
    runUntil([&] { return calls == 1; });

    // The failure notification carries the OAuth error string and an error object whose code, 400,
    // is the HTTP status.
    EXPECT_EQ(failed.value(), 1);
    EXPECT_EQ(failed.userInfo()["error"], Value("invalid_grant"));
    auto posted = platform::errorFromValue(failed.userInfo()[kLTKOAuth2ErrorObjectKey]);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->code(), 400);
    // With an old token, the request still goes out carrying it. Without one, the completion gets
    // the status error with the parsed JSON reply under "json".
    if (hasOldToken) {
      EXPECT_FALSE(error) << error->description();
      EXPECT_EQ(request->header("Authorization"), OptionalText("Bearer old-token"));
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain(), kLTKHTTPFetcherStatusDomain);
      EXPECT_EQ(error->code(), 400);
      EXPECT_EQ(error->userInfo().get("json")["error"], Value("invalid_grant"));
    }
  }
}

TEST_F(LTKOAuth2AuthorizerTest, ATokenUrlThatIsNotHttpsCannotBegin) {
  auto auth = authorizer();
  auth->setTokenURL(*Url::parse("http://accounts.lumo.example/o/oauth2/token"));
  auth->setRefreshToken(provider.issueRefreshToken());
  std::optional<Error> error;
  int calls = 0;
  auto fetcher = auth->beginTokenFetch([&](LTKOAuth2Authentication&, const auto& f, const auto& e) {
    ++calls;
    error = e;
    EXPECT_FALSE(f);
  });
  // The http token URL is refused up front. No fetcher is returned, and the callback runs
  // synchronously with a null fetcher and a status-domain error of code -1.
  EXPECT_FALSE(fetcher);
  ASSERT_EQ(calls, 1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kLTKHTTPFetcherStatusDomain);
  EXPECT_EQ(error->code(), -1);

  // A request that needs the refresh fails rather than waiting.
  std::optional<Error> authError;
  auth->authorizeRequestCompletionHandler(authRequestFor("https://api.example/1"),
                                          [&](const auto& e) { authError = e; });
  ASSERT_TRUE(authError);
  // The waiting request fails at once with -1001, and no token request ever reaches the provider.
  EXPECT_EQ(authError->code(), -1001);
  EXPECT_TRUE(provider.tokenRequests().empty());

  // Nothing to exchange: no request and nobody called.
  auto empty = authorizer();
  // With no grant, beginTokenFetch returns null without calling back, so calls stays at 1 from the
  // first fetch.
  EXPECT_FALSE(empty->beginTokenFetch([&](auto&, const auto&, const auto&) { ++calls; }));
  EXPECT_EQ(calls, 1);
}

TEST_F(LTKOAuth2AuthorizerTest, A401FromUserInfoLeadsToOneRefreshAndOneRetry) {
  auto auth = authorizer();
  auth->setRefreshToken(provider.issueRefreshToken());
  // The token is marked valid for an hour so no refresh happens up front. The provider then
  // invalidates it, so userinfo answers 401.
  auth->setKeysForResponseDictionary(
      Dictionary{{"access_token", provider.accessTokens().back()}, {"expires_in", 3600}});
  provider.expireAccessTokens();

  auto fetcher = LTKOAuth2SignIn::userInfoFetcherWithAuth(auth);
  // The retry waits out this interval. The test waits for the delay to start, then advances the
  // manual clock by the same 1.5 s to release it.
  fetcher->setMinRetryInterval(Duration(1.5));
  fvtest::FetcherNotifications notes(*fetcher);
  auto outcome = fvtest::beginRecording(*fetcher);
  runUntil([&] { return notes.delayStarts == 1; });
  clock->advance(Duration(1.5));
  runUntil([&] { return outcome->calls == 1; });
  EXPECT_FALSE(outcome->error) << outcome->error->description();
  EXPECT_NE(outcome->body().find("ann@example.org"), std::string::npos);
  // One refresh and two userinfo requests: the first, answered 401, and the retry with the new
  // token.
  EXPECT_EQ(provider.tokenRequests().size(), 1u);
  std::size_t userInfoRequests = 0;
  // Adding each bool comparison counts the userinfo requests among all requests the server logged.
  for (const auto& r : provider.server().requests().entries()) userInfoRequests += r.path == "/oauth2/v3/userinfo";
  EXPECT_EQ(userInfoRequests, 2u);
}

TEST_F(LTKOAuth2AuthorizerTest, AnObserverMayAskForAuthorizationFromAnotherThread) {
  auto auth = authorizer();
  auth->setRefreshToken(provider.issueRefreshToken());
  std::optional<bool> otherThreadAuthorized;
  // The observer blocks the posting thread while another thread asks for authorization. It passes
  // only if that request can complete while kLTKOAuth2AccessTokenRefreshed is still being
  // delivered.
  auto subscription = platform::NotificationCenter::defaultCenter().observe(
      kLTKOAuth2AccessTokenRefreshed, auth.get(), [&](const platform::Notification&) {
        std::promise<bool> done;
        auto result = done.get_future();
        std::thread other([&auth, &done] {
          auto request = authRequestFor("https://api.example/other");
          auth->authorizeRequestCompletionHandler(request, [&done](const auto& error) { done.set_value(!error); });
        });
        // The ten-second bound turns a hang into a failure instead of a stuck test.
        if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
          otherThreadAuthorized = result.get();
          other.join();
        } else {
          other.detach();  // deadlocked: the test fails below
          otherThreadAuthorized = false;
        }
      });
  int calls = 0;
  auth->authorizeRequestCompletionHandler(authRequestFor("https://api.example/1"), [&](const auto&) { ++calls; });
  runUntil([&] { return calls == 1; });
  EXPECT_EQ(otherThreadAuthorized, std::optional<bool>(true));
}

TEST_F(LTKOAuth2AuthorizerTest, CallsBackOnTheAskingThreadOrOnTheServicesDelegateQueue) {
  platform::Thread worker("oauth-worker");
  worker.start();
  for (bool withQueue : {false, true}) {
    SCOPED_TRACE(withQueue ? "delegate queue" : "asking threads");
    auto auth = authorizer();
    auth->setRefreshToken(provider.issueRefreshToken());
    auto service = LTKHTTPFetcherService::create();
    auto queue = platform::DispatchQueue::serial("oauth-callbacks");
    // With a delegate queue, every completion should run on that queue. Without one, each
    // completion returns to the thread that asked.
    if (withQueue) {
      service->setDelegateQueue(queue);
      auth->setFetcherService(service);
    }
    auto& tokenRoute = provider.route("/o/oauth2/token");
    // Holding replies keeps the refresh pending, so the worker's request joins it rather than
    // starting a second refresh.
    tokenRoute.holdReplies();
    const std::size_t tokenRequestsBefore = provider.tokenRequests().size();

    fvtest::Countdown done;
    std::atomic<bool> mainOnMain{false}, mainOnQueue{false}, workerOnWorker{false}, workerOnQueue{false};
    auth->authorizeRequestCompletionHandler(authRequestFor("https://api.example/main"), [&](const auto& error) {
      EXPECT_FALSE(error);
      mainOnMain = RunLoop::isMainThread();
      mainOnQueue = queue->isCurrent();
      done.add();
    });
    // Wait::Yes blocks until the worker has made its request, so both requests are waiting before
    // the reply is released.
    platform::performOn(
        *worker.runLoop(),
        [&] {
          auth->authorizeRequestCompletionHandler(authRequestFor("https://api.example/worker"), [&](const auto& error) {
            EXPECT_FALSE(error);
            workerOnWorker = worker.isCurrent();
            workerOnQueue = queue->isCurrent();
            done.add();
          });
        },
        platform::Wait::Yes);
    // Waits until the one refresh request has reached the held route.
    ASSERT_TRUE(tokenRoute.waitUntilHeld(1, std::chrono::seconds(10)));
    tokenRoute.release();
    // Without a queue the refresh ends on this thread's loop.
    if (!withQueue) runUntil([&] { return done.count() >= 1; });
    // The countdown waits for both completions, whichever threads they run on.
    ASSERT_TRUE(done.waitFor(2));
    EXPECT_EQ(provider.tokenRequests().size(), tokenRequestsBefore + 1) << "one refresh for both";
    EXPECT_EQ(mainOnMain, !withQueue);
    EXPECT_EQ(workerOnWorker, !withQueue);
    EXPECT_EQ(mainOnQueue, withQueue);
    EXPECT_EQ(workerOnQueue, withQueue);
  }
  worker.stop();
  worker.join();
}

TEST_F(LTKOAuth2AuthorizerTest, StoppingARefreshAnnouncesItsStopAndCallsNobody) {
  auto auth = authorizer();
  auth->setRefreshToken(provider.issueRefreshToken());
  // Holding the reply keeps the refresh in flight while it is stopped.
  provider.route("/o/oauth2/token").holdReplies();
  NotificationCount started(kLTKOAuth2FetchStarted, auth.get());
  NotificationCount stopped(kLTKOAuth2FetchStopped, auth.get());
  int calls = 0;
  auth->authorizeRequestCompletionHandler(authRequestFor("https://api.example/1"), [&](const auto&) { ++calls; });
  ASSERT_TRUE(provider.route("/o/oauth2/token").waitUntilHeld(1, std::chrono::seconds(10)));
  // Stops the refresh while the provider is still holding its reply.
  auth->stopAuthorization();
  provider.route("/o/oauth2/token").release();
  // The stop is announced exactly once, even though the held reply is released afterwards.
  EXPECT_EQ(started.value(), 1);
  EXPECT_EQ(stopped.value(), 1);
  // Stopping clears the refresh fetcher.
  EXPECT_FALSE(auth->refreshFetcher());
  // Running the loop once lets any queued completion run, and none may.
  loop->runOnce(Duration(0));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace fv
