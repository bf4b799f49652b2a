#include "platform/net/HttpCookie.h"

#include <gtest/gtest.h>

#include "platform/core/Clock.h"
#include "platform/net/HttpCookieStorage.h"

namespace platform {
namespace {

constexpr Date kNow = Date::fromSeconds(1'600'000'000);  // 2020-09-13

Url url(const char* text) { return *Url::parse(text); }

// The default page's path "/docs/page" gives the default cookie path "/docs" expected in the cases
// below.
std::vector<HttpCookie> parse(const char* field, const char* from = "https://www.example.com/docs/page") {
  return HttpCookie::fromResponseHeaders(HttpHeaders{{"Set-Cookie", field}}, url(from), kNow);
}

TEST(HttpCookieTest, ParsesSetCookieFields) {
  struct Case {
    const char* field;
    bool accepted;
    const char* domain;
    const char* path;
    std::optional<double> expires;
    bool secure;
  };
  // Both Expires spellings give 1623233894. With Max-Age=60 beside Expires the expiry is kNow +
  // 60, and Max-Age=0 gives 0. Domain=other.com does not cover the host, and Domain=com is a bare
  // top-level name, so both are rejected.
  const Case cases[] = {
      {"sid=abc", true, "www.example.com", "/docs", std::nullopt, false},
      {"sid=abc; Path=/; Domain=.Example.com; Secure; HttpOnly", true, ".example.com", "/", std::nullopt, true},
      {"sid=abc; Expires=Wed, 09 Jun 2021 10:18:14 GMT", true, "www.example.com", "/docs", 1623233894, false},
      {"sid=abc; expires=Wednesday, 09-Jun-21 10:18:14 GMT", true, "www.example.com", "/docs", 1623233894, false},
      {"sid=abc; Max-Age=60; Expires=Wed, 09 Jun 2021 10:18:14 GMT", true, "www.example.com", "/docs", 1'600'000'060, false},
      {"sid=abc; Max-Age=0", true, "www.example.com", "/docs", 0, false},
      {"sid=abc; Domain=other.com", false, "", "", std::nullopt, false},
      {"sid=abc; Domain=com", false, "", "", std::nullopt, false},
      {"noequals", false, "", "", std::nullopt, false},
      {"=novalue", false, "", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto cookies = parse(c.field);
    ASSERT_EQ(cookies.size(), c.accepted ? 1u : 0u);
    if (!c.accepted) continue;
    EXPECT_EQ(cookies[0].name, "sid");
    EXPECT_EQ(cookies[0].value, "abc");
    EXPECT_EQ(cookies[0].domain, c.domain);
    EXPECT_EQ(cookies[0].path, c.path);
    EXPECT_EQ(cookies[0].expiresDate.has_value(), c.expires.has_value());
    if (c.expires) {
      EXPECT_EQ(cookies[0].expiresDate->secondsSince1970, *c.expires);
    }
    EXPECT_EQ(cookies[0].secure, c.secure);
  }
}

TEST(HttpCookieTest, MatchesDomainPathAndScheme) {
  HttpCookie domainWide{"a", "1", ".example.com", "/", std::nullopt, false, false};
  HttpCookie hostOnly{"b", "2", "example.com", "/docs", std::nullopt, false, false};
  HttpCookie secure{"c", "3", ".example.com", "/", std::nullopt, true, false};
  struct Case {
    const char* url;
    bool domainWide, hostOnly, secure;
  };
  // Plain http drops only the secure cookie. A subdomain or "/docsother" drops only the host-only
  // "/docs" cookie, and "badexample.com" is not below example.com.
  const Case cases[] = {
      {"https://example.com/docs/x", true, true, true},
      {"http://example.com/docs", true, true, false},
      {"https://api.example.com/docs", true, false, true},
      {"https://example.com/docsother", true, false, true},
      {"https://badexample.com/", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(domainWide.matches(url(c.url)), c.domainWide);
    EXPECT_EQ(hostOnly.matches(url(c.url)), c.hostOnly);
    EXPECT_EQ(secure.matches(url(c.url)), c.secure);
  }
  EXPECT_EQ(HttpCookie::requestHeaderValue({domainWide, hostOnly}), "a=1; b=2");
}

class HttpCookieStorageTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
  ScopedClock scoped{clock};
  HttpCookieStorage storage;
};

TEST_F(HttpCookieStorageTest, ReplacesByIdentityAndDeletesWithAnExpiredCookie) {
  storage.setCookies(parse("a=1; Path=/"));
  storage.setCookies(parse("a=2; Path=/"));
  storage.setCookies(parse("a=3; Path=/docs"));
  auto stored = storage.cookiesForUrl(url("https://www.example.com/docs/x"));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].value, "3") << "longest path first";
  EXPECT_EQ(stored[1].value, "2") << "same name, domain and path replaced";

  // Max-Age=0 gives a past expiry, so storing it deletes a=2 and leaves only a=3.
  storage.setCookies(parse("a=gone; Path=/; Max-Age=0"));
  EXPECT_EQ(storage.cookies().size(), 1u);

  storage.setCookies(parse("t=1; Path=/; Max-Age=10"));
  EXPECT_EQ(storage.cookies().size(), 2u);
  // After exactly 10 seconds the expiry equals the clock's time, and isExpired counts equality as
  // expired.
  clock->advance(Duration(10));
  EXPECT_EQ(storage.cookies().size(), 1u) << "expired cookies are not answered";
}

TEST_F(HttpCookieStorageTest, ListsAndDeletesByDomainAndHonoursTheAcceptPolicy) {
  storage.setCookies(parse("a=1; Domain=example.com"));
  storage.setCookies(parse("b=1", "https://other.org/"));
  EXPECT_EQ(storage.cookiesForDomain("www.example.com").size(), 0u) << "a subdomain does not list its parent's";
  EXPECT_EQ(storage.cookiesForDomain(".example.com").size(), 1u);
  storage.deleteCookiesForDomain("example.com");
  ASSERT_EQ(storage.cookies().size(), 1u);
  EXPECT_EQ(storage.cookies()[0].domain, "other.org");

  storage.setAcceptPolicy(HttpCookieStorage::AcceptPolicy::Never);
  // Under Never, setCookies returns before storing, so the count stays 1; removeAllCookies still
  // clears.
  storage.setCookies(parse("c=1"));
  EXPECT_EQ(storage.cookies().size(), 1u);
  storage.removeAllCookies();
  EXPECT_TRUE(storage.cookies().empty());
}

}  // namespace
}  // namespace platform
