/*
 * Tests of the pixel collector through `get`, which loads a URL on the current run loop without
 * following redirects and returns the response or error. The first case fixes the platform clock
 * to check arrival times, and checks the raw target and query against the decoded path. The second
 * checks scripted statuses and redirect locations.
 */
#include "testing/tagserver/PixelHitCollector.h"

#include <gtest/gtest.h>

#include "platform/core/Clock.h"
#include "platform/net/UrlConnection.h"

namespace fvtest {
namespace {

using namespace std::chrono_literals;

// A GET that does not follow redirects.
platform::UrlLoadResult get(const std::string& url, std::string userAgent = {}) {
  // Collects the response or error from the connection's callbacks and sets `done` once loading
  // finishes or fails.
  struct NoRedirects final : platform::UrlConnectionDelegate {
    // Returning nullopt declines the redirect, so a 3xx is the final response seen.
    std::optional<platform::UrlRequest> willSendRequest(platform::UrlConnection&, platform::UrlRequest,
                                                        const platform::HttpResponse&) override {
      return std::nullopt;
    }
    void didReceiveResponse(platform::UrlConnection&, const platform::HttpResponse& response) override {
      result.response = response;
    }
    void didFinishLoading(platform::UrlConnection&) override { done = true; }
    void didFail(platform::UrlConnection&, const platform::Error& error) override {
      result.error = error;
      done = true;
    }
    platform::UrlLoadResult result;
    bool done = false;
  };
  platform::UrlRequest request(*platform::Url::parse(url));
  // The run loop below waits twice this long, so a stuck request ends by its own timeout and not
  // the wait.
  request.setTimeout(platform::Duration(10));
  if (!userAgent.empty()) request.setHeader("User-Agent", userAgent);
  auto delegate = std::make_shared<NoRedirects>();
  auto connection = platform::UrlConnection::start(request, delegate);
  // `connection` stays in scope while the run loop is driven, until the delegate reports done.
  platform::RunLoop::current()->runUntil([&] { return delegate->done; }, platform::Duration(20));
  return delegate->result;
}

TEST(PixelHitCollectorTest, RecordsEachHitOnEitherServer) {
  // The clock starts at 1.6e9 seconds and is advanced 5 after each load, so the secure hit arrives
  // at 1.6e9 + 5.
  auto clock = std::make_shared<platform::ManualClock>(platform::Date::fromSeconds(1.6e9));
  platform::ScopedClock scoped(clock);
  PixelHitCollector collector;
  for (auto scheme : {PixelScheme::Plain, PixelScheme::Secure}) {
    auto result = get(collector.url(scheme, "/p/a%20b?x=1&y=%3F"), "Pixel/1.0");
    ASSERT_FALSE(result.error) << result.error->description();
    EXPECT_EQ(result.response->statusCode(), 200);
    clock->advance(platform::Duration(5));
  }
  auto hits = collector.hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].scheme, PixelScheme::Plain);
  EXPECT_EQ(hits[1].scheme, PixelScheme::Secure);
  EXPECT_EQ(hits[1].target, "/p/a%20b?x=1&y=%3F");
  // %20 is decoded in the path, but the query keeps %3F as sent.
  EXPECT_EQ(hits[1].path, "/p/a b");
  EXPECT_EQ(hits[1].query, "x=1&y=%3F");
  EXPECT_EQ(hits[1].userAgent, "Pixel/1.0");
  EXPECT_EQ(hits[0].arrival, platform::Date::fromSeconds(1.6e9));
  EXPECT_EQ(hits[1].arrival, platform::Date::fromSeconds(1.6e9 + 5));
}

TEST(PixelHitCollectorTest, PathsAnswerWhatTheTestScripted) {
  PixelHitCollector collector;
  collector.answerWith("/fail", 500);
  // No status is given, so the default 302 is used.
  collector.redirect("/away", "file:///etc/hostname");
  collector.redirect("/down", collector.url(PixelScheme::Plain, "/p"), 301);

  EXPECT_EQ(get(collector.url(PixelScheme::Plain, "/fail?a=1")).response->statusCode(), 500);
  EXPECT_EQ(get(collector.url(PixelScheme::Plain, "/other")).response->statusCode(), 200);
  auto away = get(collector.url(PixelScheme::Plain, "/away"));
  EXPECT_EQ(away.response->statusCode(), 302);
  EXPECT_EQ(away.response->header("Location"), "file:///etc/hostname");
  auto down = get(collector.url(PixelScheme::Secure, "/down"));
  EXPECT_EQ(down.response->statusCode(), 301);
  EXPECT_EQ(down.response->header("Location"), collector.url(PixelScheme::Plain, "/p"));
  // All four loads have already finished, so a zero timeout is enough.
  EXPECT_TRUE(collector.waitForHits(4, 0ms));
}

}  // namespace
}  // namespace fvtest
