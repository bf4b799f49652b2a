/*
 * Runs ShortLinkService over real HTTPS through libcurl and checks its answers. Each fixture
 * issues a fresh server certificate from a test authority, and libcurl verifies the server against
 * that authority's PEM file. The `call` helper makes one request and returns the status, body and
 * redirect target. `json` decodes the body. The tests cover the round trip of shorten, expand and
 * follow, then the error answers, then failures scripted both in process and through POST
 * /test/fail.
 */
#include "testing/shortlink/ShortLinkService.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/core/Json.h"
#include "platform/core/Url.h"
#include "testing/TestCertificates.h"

namespace fvtest {
namespace {

struct Reply {
  long status = 0;
  std::string body;
  std::string location;
};

// One request, the server's certificate checked against `caFile`.
Reply call(const std::string& url, const std::string& caFile, const std::string* postBody = nullptr) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Matching every host means a proxy set in the environment is never used, so requests to the
  // loopback server go to it directly.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Stops libcurl from using signals for its timeout, which matters in a process whose server runs
  // other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Only the test authority is trusted, so the request fails if the server presents any
  // certificate not issued by it.
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Setting a body turns the request into a POST; without one it stays a GET.
  if (postBody) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // The unary plus turns the captureless lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning size * count tells libcurl that every byte was taken.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  });
  // On a transport failure (refused, TLS rejected, timed out) the status stays 0 and the location
  // stays empty, so status assertions fail cleanly.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    char* location = nullptr;
    // FOLLOWLOCATION is never set, so the 301 itself is observed and its target is read here
    // rather than followed.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location) reply.location = location;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// A body that is not valid JSON gives a default-constructed Value instead of failing.
platform::Value json(const Reply& reply) { return platform::jsonDecode(reply.body).value_or(platform::Value()); }

class ShortLinkServiceTest : public ::testing::Test {
 protected:
  Reply shorten(const std::string& body) { return call(service.origin() + "/urlshortener/v1/url", ca(), &body); }
  const std::string& ca() const { return authority.certificateFile(); }

  TestCertificateAuthority authority;
  // Members are built in declaration order, so `authority` exists before the service asks it for a
  // certificate.
  ShortLinkService service{authority.issueServerCertificate()};
};

TEST_F(ShortLinkServiceTest, ShortensOnceExpandsAndRedirectsAsTheServiceDoes) {
  const std::string longUrl = "https://keys.ferrovane.io/r/123456?x=1";
  const Reply made = shorten(R"({"longUrl": "https://keys.ferrovane.io/r/123456?x=1"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = json(made)["id"].asString();
  EXPECT_TRUE(id.starts_with(service.origin() + "/")) << id;
  EXPECT_EQ(json(made)["longUrl"].asString(), longUrl);
  EXPECT_EQ(json(shorten(R"({"longUrl": "https://keys.ferrovane.io/r/123456?x=1"})"))["id"].asString(), id)
      << "the same link keeps its short one";

  // The id is a full https URL containing ':' and '/', so every reserved character is escaped
  // before it goes into the query.
  const std::string query = "?shortUrl=" + platform::percentEscape(id, platform::kAllReservedCharacters);
  const Reply expanded = call(service.origin() + "/urlshortener/v1/url" + query, ca());
  EXPECT_EQ(json(expanded)["longUrl"].asString(), longUrl);
  // The short id names the server's own origin, so requesting it directly reaches GET /<code>.
  const Reply followed = call(id, ca());
  EXPECT_EQ(followed.status, 301);
  EXPECT_EQ(followed.location, longUrl);
  // The second, identical shorten added no entry.
  ASSERT_EQ(service.links().size(), 1u);
  EXPECT_EQ(json(call(service.origin() + "/test/links", ca()))["links"][0]["id"].asString(), id);
}

TEST_F(ShortLinkServiceTest, BadRequestsUnknownLinksAndScriptedFailuresAreAnsweredAsErrors) {
  struct Case {
    const char* body;
    long status;
  } cases[] = {{"not json", 400}, {"[]", 400}, {R"({"longUrl": 3})", 400}, {R"({"longUrl": ""})", 400}};
  for (const auto& c : cases) EXPECT_EQ(shorten(c.body).status, c.status) << c.body;
  EXPECT_EQ(call(service.origin() + "/urlshortener/v1/url?shortUrl=nothing", ca()).status, 404);
  // "s9" is a code the service never made.
  EXPECT_EQ(call(service.origin() + "/s9", ca()).status, 404);
  // With a count of 1, only the next shortening fails; the identical request after it succeeds.
  service.failNext(1, 503);
  EXPECT_EQ(shorten(R"({"longUrl": "https://a.example/"})").status, 503);
  EXPECT_EQ(shorten(R"({"longUrl": "https://a.example/"})").status, 200);
}

TEST_F(ShortLinkServiceTest, FailuresScriptedFromOutsideLastTheirCountAndACountOfZeroEndsThem) {
  const std::string failTwice = R"({"times": 2, "status": 500})";
  EXPECT_EQ(call(service.origin() + "/test/fail", ca(), &failTwice).status, 200);
  EXPECT_EQ(shorten(R"({"longUrl": "https://a.example/"})").status, 500);
  const std::string endFailures = R"({"times": 0, "status": 500})";
  EXPECT_EQ(call(service.origin() + "/test/fail", ca(), &endFailures).status, 200);
  EXPECT_EQ(shorten(R"({"longUrl": "https://a.example/"})").status, 200);
  // A missing count and status, a negative count, and a status outside the HTTP range are each
  // rejected with 400.
  for (const std::string bad : {"{}", R"({"times": -1, "status": 500})", R"({"times": 1, "status": 42})"})
    EXPECT_EQ(call(service.origin() + "/test/fail", ca(), &bad).status, 400) << bad;
}

}  // namespace
}  // namespace fvtest
