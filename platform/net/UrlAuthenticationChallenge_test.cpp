#include "platform/net/UrlAuthenticationChallenge.h"

#include <gtest/gtest.h>

#include "platform/core/Error.h"
#include "platform/core/Format.h"

namespace platform {
namespace {

HttpResponse responseWith(int status, std::initializer_list<HttpHeaders::Field> fields,
                          const char* url = "https://Files.Example.com/a") {
  return HttpResponse(*Url::parse(url), status, HttpHeaders(fields));
}

TEST(UrlProtectionSpace, ReadsBasicChallengesOnly) {
  struct Case {
    const char* name;
    HttpResponse response;
    std::optional<std::string> realm;  // nullopt: no challenge to answer
  };
  const Case cases[] = {
      {"quoted realm", responseWith(401, {{"WWW-Authenticate", R"(Basic realm="my files")"}}), "my files"},
      {"any case, token realm", responseWith(401, {{"www-authenticate", "BASIC Realm=files"}}), "files"},
      {"no realm", responseWith(401, {{"WWW-Authenticate", "Basic"}}), ""},
      {"escaped quote", responseWith(401, {{"WWW-Authenticate", R"(Basic realm="a\"b", charset="UTF-8")"}}), "a\"b"},
      {"after another scheme in one field",
       responseWith(401, {{"WWW-Authenticate", R"(Bearer realm="api", error="x", Basic realm="b")"}}), "b"},
      {"in a second field",
       responseWith(401, {{"WWW-Authenticate", "Negotiate abc=="}, {"WWW-Authenticate", "Basic realm=r"}}), "r"},
      {"only another scheme", responseWith(401, {{"WWW-Authenticate", R"(Digest realm="d", nonce="n")"}}), {}},
      {"a scheme that merely starts with Basic", responseWith(401, {{"WWW-Authenticate", "Basically realm=x"}}), {}},
      {"no challenge field", responseWith(401, {}), {}},
      {"a 403 is no challenge", responseWith(403, {{"WWW-Authenticate", "Basic realm=x"}}), {}},
      {"a 401 with the proxy's field", responseWith(401, {{"Proxy-Authenticate", "Basic realm=x"}}), {}},
      {"garbage", responseWith(401, {{"WWW-Authenticate", "=,,\"Basic"}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto space = UrlProtectionSpace::challengedBy(c.response);
    ASSERT_EQ(space.has_value(), c.realm.has_value());
    if (!space) continue;
    EXPECT_EQ(space->realm, *c.realm);
    EXPECT_EQ(space->scheme, "https");
    EXPECT_EQ(space->host, "files.example.com");
    EXPECT_EQ(space->port, 443);
    EXPECT_FALSE(space->isProxy);
    EXPECT_EQ(space->authenticationMethod, kUrlAuthenticationMethodHttpBasic);
  }

  auto proxy = UrlProtectionSpace::challengedBy(
      responseWith(407, {{"Proxy-Authenticate", "Basic realm=gate"}}, "http://h:8080/"));
  ASSERT_TRUE(proxy);
  EXPECT_TRUE(proxy->isProxy);
  EXPECT_EQ(proxy->port, 8080);
  EXPECT_EQ(proxy->realm, "gate");
}

TEST(UrlCredential, NeverShowsItsSecretsButPresentsThemForBasic) {
  const UrlCredential credential{"Aladdin", "open sesame"};
  EXPECT_EQ(credential.basicAuthorization(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

  auto challenge = std::make_shared<UrlAuthenticationChallenge>(
      *UrlProtectionSpace::challengedBy(responseWith(401, {{"WWW-Authenticate", "Basic realm=x"}})), 2,
      responseWith(401, {}));
  Error error("test", -2, Dictionary{{"challenge", Value(std::shared_ptr<Object>(challenge))}});
  const std::string shown = credential.description() + format("%@", error) + challenge->description();
  EXPECT_EQ(shown.find("Aladdin"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("sesame"), std::string::npos) << shown;
  EXPECT_NE(challenge->description().find("previous failures 2"), std::string::npos) << challenge->description();
}

}  // namespace
}  // namespace platform
