/*
 * Tests the jar against a manual clock installed for each test. The tests cover which stored
 * cookies each URL receives and in what order, replacement and deletion by name, domain and path,
 * expiry on the clock, and trimming to the per-domain and total limits.
 */
#include "http/LTKCookieStorage.h"

#include <gtest/gtest.h>

#include "platform/core/Clock.h"
#include "platform/core/Format.h"

namespace fv {
namespace {

using platform::HttpCookie;
using platform::Url;

// Every cookie gets the value "v", so the tests tell cookies apart by name alone.
HttpCookie cookie(std::string name, std::string domain, std::string path = "/",
                  std::optional<platform::Date> expires = std::nullopt, bool secure = false) {
  HttpCookie c;
  c.name = std::move(name);
  c.value = "v";
  c.domain = std::move(domain);
  c.path = std::move(path);
  c.expiresDate = expires;
  c.secure = secure;
  return c;
}

std::vector<std::string> names(const std::vector<HttpCookie>& cookies) {
  std::vector<std::string> out;
  for (const auto& c : cookies) out.push_back(c.name);
  return out;
}

class LTKCookieStorageTest : public ::testing::Test {
 protected:
  // The parsed URL is dereferenced without a check, so each case URL must parse.
  std::vector<std::string> sentTo(const std::string& url) { return names(storage.cookiesForURL(*Url::parse(url))); }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped{clock};
  LTKCookieStorage storage;
};

TEST_F(LTKCookieStorageTest, SendsOnlyWhatDomainPathAndSchemeAllow) {
  storage.setCookies({
      cookie("domain", ".example.com"),
      cookie("hostOnly", "example.com"),
      cookie("foo", ".example.com", "/foo"),
      cookie("fooDir", ".example.com", "/foo/"),
      cookie("secure", ".example.com", "/", std::nullopt, true),
      cookie("local", "localhost"),
      cookie("localLocal", "localhost.local"),
      cookie("ip", "127.0.0.1"),
  });
  struct Case {
    const char* url;
    std::vector<std::string> sent;
  };
  // Expected names follow the storage order. The cookie without a leading dot goes only to its
  // exact host. "/foobar" and "/fo" miss the "/foo" cookie because of the "/" boundary. Only https
  // receives "secure". localhost receives both local domains. "1.127.0.0.1" does not match the IP
  // cookie. A file URL has no host and receives nothing.
  const Case cases[] = {
      {"http://www.example.com/any/path", {"domain"}},
      {"http://EXAMPLE.com/", {"domain", "hostOnly"}},
      {"https://a.b.example.com/x", {"domain", "secure"}},
      {"http://badexample.com/", {}},
      {"http://example.com.evil.test/", {}},
      {"http://example.com/foo", {"domain", "hostOnly", "foo"}},
      {"http://example.com/foo/bar", {"domain", "hostOnly", "foo", "fooDir"}},
      {"http://example.com/foobar", {"domain", "hostOnly"}},
      {"http://example.com/fo", {"domain", "hostOnly"}},
      {"http://localhost:8080/", {"local", "localLocal"}},
      {"http://127.0.0.1/", {"ip"}},
      {"http://1.127.0.0.1/", {}},
      {"file:///etc/passwd", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sentTo(c.url), c.sent) << c.url;
}

TEST_F(LTKCookieStorageTest, StoresOnePerNameDomainAndPathAndExpiresOnTheClock) {
  const auto now = clock->now();
  storage.setCookies({cookie("a", "example.com"), cookie("b", "example.com", "/", now.addingSeconds(10)),
                      cookie("c", "example.com", "/p")});
  // This differs from "a" only in the case of its domain, which is lowercased when stored, so it
  // replaces "a" and moves it to the end.
  auto replacement = cookie("a", "EXAMPLE.com");
  replacement.value = "new";
  storage.setCookies({replacement});
  EXPECT_EQ(names(storage.cookies()), (std::vector<std::string>{"b", "c", "a"})) << "replaced, newest last";
  EXPECT_EQ(storage.cookieMatchingCookie(cookie("a", "example.com"))->value, "new");

  // This cookie expired one second ago, so nothing is added, but the stored "c" at "/p" is
  // removed.
  storage.setCookies({cookie("c", "example.com", "/p", now.addingSeconds(-1))});
  EXPECT_EQ(names(storage.cookies()), (std::vector<std::string>{"b", "a"})) << "an expired one deletes its namesake";

  storage.setCookies({cookie("", "example.com"), cookie("d", ""), cookie("e", "example.com", "")});
  EXPECT_EQ(storage.cookies().size(), 2u) << "no name, domain or path: ignored";

  // Ten seconds on, "b" reaches its expiry exactly and is no longer sent.
  clock->advance(platform::Duration(10));
  EXPECT_EQ(sentTo("http://example.com/"), (std::vector<std::string>{"a"}));
  // The count is 1 only because the lookup above purged "b"; calling cookies() alone would not
  // purge it.
  EXPECT_EQ(storage.cookies().size(), 1u);

  storage.deleteCookie(cookie("a", "example.com"));
  EXPECT_TRUE(storage.cookies().empty());
}

TEST_F(LTKCookieStorageTest, DropsTheOldestPastItsLimits) {
  std::vector<HttpCookie> many;
  // Indices 0 through 50 make 51 cookies, alternating between "example.com" and ".example.com",
  // which count as one domain. The 51st evicts n0, leaving 50 cookies plus "other".
  for (std::size_t i = 0; i <= LTKCookieStorage::kMaxCookiesPerDomain; ++i) {
    many.push_back(cookie(platform::format("n%zu", i), i % 2 ? ".example.com" : "example.com"));
  }
  many.push_back(cookie("other", "other.test"));
  storage.setCookies(many);
  auto kept = storage.cookies();
  EXPECT_EQ(kept.size(), LTKCookieStorage::kMaxCookiesPerDomain + 1);
  EXPECT_EQ(kept.front().name, "n1") << "the oldest of the domain went";

  storage.removeAllCookies();
  many.clear();
  // This builds 3001 cookies on distinct domains. The last one takes the total past kMaxCookies,
  // so the oldest, "d0.test", is removed.
  for (std::size_t i = 0; i <= LTKCookieStorage::kMaxCookies; ++i) {
    many.push_back(cookie("c", platform::format("d%zu.test", i)));
  }
  storage.setCookies(many);
  kept = storage.cookies();
  EXPECT_EQ(kept.size(), LTKCookieStorage::kMaxCookies);
  EXPECT_EQ(kept.front().domain, "d1.test");
}

}  // namespace
}  // namespace fv
