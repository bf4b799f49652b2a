// The provider's stand-in as its callers other than the authorizer see it:
// the launch-time refresh with a hand-written form body and the older
// user-info form with the token in the query; client check and grants
// that are good once.

#include "testing/oauth/OAuthProvider.h"

#include <gtest/gtest.h>

#include "platform/core/Data.h"
#include "platform/core/Json.h"
#include "platform/net/UrlConnection.h"

namespace fvtest {
namespace {

// A body makes the request a form POST; without one it is a GET.
platform::UrlLoadResult providerSend(const std::string& url, const std::string& body = {}) {
  platform::UrlRequest request(*platform::Url::parse(url));
  request.setTimeout(platform::Duration(10));
  if (!body.empty()) {
    request.setMethod("POST");
    request.setHeader("Content-Type", "application/x-www-form-urlencoded");
    request.setBody(platform::toBytes(body));
  }
  return platform::UrlConnection::sendSynchronousRequest(request, platform::Duration(20));
}

// When the body is not JSON the test fails with the body text, and an empty dictionary lets the
// later checks run and fail on their own.
platform::Value providerJson(const platform::UrlLoadResult& result) {
  auto decoded = platform::jsonDecode(platform::toString(result.data));
  EXPECT_TRUE(decoded) << platform::toString(result.data);
  return decoded ? *decoded : platform::Value::dictionary();
}

// The refresh is checked as a hand-written body sends it, and the older user-info form with the
// token in the query.
TEST(OAuthProviderTest, ARefreshGrantAndTheOlderUserInfoFormAnswerAsTheLaunchRefreshExpects) {
  OAuthProvider provider;
  OAuthUser ann;
  ann.sub = "1001";
  ann.email = "ann@example.org";
  ann.name = "Ann Lee";
  provider.addUser(ann);
  const std::string refresh = provider.issueRefreshToken();
  const auto& o = provider.options();

  // Only the secret is wrong here, so the 401 shows the client is checked before a good refresh
  // token is looked at.
  auto wrongSecret = providerSend(provider.tokenUrl(), "client_secret=nope&grant_type=refresh_token&refresh_token=" +
                                                           refresh + "&client_id=" + o.clientId);
  ASSERT_TRUE(wrongSecret.response);
  EXPECT_EQ(wrongSecret.response->statusCode(), 401);

  auto grant = providerSend(provider.tokenUrl(), "client_secret=" + o.clientSecret +
                                                     "&grant_type=refresh_token&refresh_token=" + refresh +
                                                     "&client_id=" + o.clientId);
  ASSERT_TRUE(grant.response) << (grant.error ? grant.error->description() : "");
  EXPECT_EQ(grant.response->statusCode(), 200);
  const std::string token = providerJson(grant)["access_token"].asString();
  ASSERT_FALSE(token.empty());
  // "3600" is the expiry when none is scripted, decoded as a number.
  EXPECT_EQ(providerJson(grant)["expires_in"], platform::Value(3600));

  auto info = providerSend(provider.userInfoV1Url() + "?access_token=" + token);
  ASSERT_TRUE(info.response);
  EXPECT_EQ(info.response->statusCode(), 200);
  // The older form names the user's "sub" as "id".
  EXPECT_EQ(providerJson(info)["id"], platform::Value("1001"));
  EXPECT_EQ(providerJson(info)["email"], platform::Value("ann@example.org"));

  // A token the provider never issued answers 401 in the older form too.
  auto unknown = providerSend(provider.userInfoV1Url() + "?access_token=nope");
  ASSERT_TRUE(unknown.response);
  EXPECT_EQ(unknown.response->statusCode(), 401);
}

TEST(OAuthProviderTest, ACodeIsGoodOnceAndARevokedRefreshTokenNoMore) {
  OAuthProvider provider;
  OAuthUser ann;
  ann.sub = "1001";
  provider.addUser(ann);
  const auto& o = provider.options();
  // The client's fields go at the end of each body.
  const std::string client = "&client_id=" + o.clientId + "&client_secret=" + o.clientSecret;
  const std::string code = provider.issueCode();
  auto first = providerSend(provider.tokenUrl(), "grant_type=authorization_code&code=" + code + client);
  // The same code a second time must fail with invalid_grant.
  auto second = providerSend(provider.tokenUrl(), "grant_type=authorization_code&code=" + code + client);
  ASSERT_TRUE(first.response && second.response);
  EXPECT_EQ(first.response->statusCode(), 200);
  EXPECT_EQ(second.response->statusCode(), 400);
  EXPECT_EQ(providerJson(second)["error"], platform::Value("invalid_grant"));

  const std::string refresh = providerJson(first)["refresh_token"].asString();
  // The revocation body carries only the token, with no client fields.
  auto revoked = providerSend(provider.revocationUrl(), "token=" + refresh);
  ASSERT_TRUE(revoked.response);
  EXPECT_EQ(revoked.response->statusCode(), 200);
  // After revocation the refresh token is as unknown as a code used once: 400.
  auto after = providerSend(provider.tokenUrl(), "grant_type=refresh_token&refresh_token=" + refresh + client);
  ASSERT_TRUE(after.response);
  EXPECT_EQ(after.response->statusCode(), 400);
  // Exactly the one refresh token revoked over HTTP is recorded.
  EXPECT_EQ(provider.revokedTokens(), std::vector<std::string>{refresh});
}

}  // namespace
}  // namespace fvtest
