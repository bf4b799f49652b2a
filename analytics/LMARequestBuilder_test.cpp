/*
 * Tests the request builder on three paths: a stored hit turned into a query of escaped pairs with
 * its hit and queue times, GET and POST requests with their headers, timeout and cache policy, and
 * POST bodies compressed as asked. The fixture puts a manual clock in place of the platform clock
 * at 1,700,000,000.25 seconds, so every time in the expectations comes from that instant.
 */
#include "analytics/LMARequestBuilder.h"

#include <gtest/gtest.h>

#include "analytics/AnalyticsTestSupport.h"
#include "analytics/LMACompressionUtil.h"
#include "analytics/LMAHitUtil.h"
#include "platform/core/Clock.h"
#include "platform/core/Data.h"

namespace fv {
namespace {

using platform::Date;
using platform::Dictionary;
using platform::Value;

class LMARequestBuilderTest : public ::testing::Test {
 protected:
  // The quarter second makes the milliseconds of "ht" visible: 1,700,000,000.25 s gives
  // 1700000000250.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(Date::fromSeconds(1'700'000'000.25));
  // Declared after `clock`, so it is made from an initialised pointer; the expected times hold
  // only while the builder reads this clock.
  platform::ScopedClock scopedClock{clock};
  LMARequestBuilder builder;

  // The shape of a stored hit: the time it was queued and its parameters. A negative `seconds`
  // gives a timestamp in the future.
  Dictionary hitQueuedAgo(double seconds, Dictionary parameters) const {
    return Dictionary{{"timestamp", clock->now().addingSeconds(-seconds)}, {"parameters", std::move(parameters)}};
  }
};

TEST_F(LMARequestBuilderTest, EncodesAHitInStoredOrderWithTimesAndTheCacheBusterLast) {
  Dictionary hit = hitQueuedAgo(5, {{"&t", "event"}, {"&z", "123"}, {"&ea", "a b"}, {"number", "3"}});
  // Trace: queued at 1,699,999,995.25 s gives ht=1699999995250, and 5 s of queueing gives qt=5000.
  // "number" has no leading "&" and is left out, "a b" becomes "a+b", and "z" moves to the end
  // although it was stored second.
  EXPECT_EQ(builder.parametersForHit(hit), "t=event&ea=a+b&ht=1699999995250&qt=5000&z=123");
}

// Only "&" keys with text values are sent. "useSecure" and "lmaVersion" have no "&" and are
// dropped, numbers and null leave the pair out, and an empty text gives a bare "cd" with no "=".
TEST_F(LMARequestBuilderTest, SendsOnlyTextValuesOfAmpersandKeysEscaped) {
  struct Case {
    const char* name;
    Value value;
    const char* pair;  // nullptr: left out
  } cases[] = {
      {"empty value", "", "cd"},
      {"number", Value(42), nullptr},
      {"null", Value(), nullptr},
      {"ampersand and equals", "a&b=c", "cd=a%26b%3Dc"},
      {"space", "Home Screen", "cd=Home+Screen"},
      {"ascii apostrophe", "it's", "cd=it's"},
      {"typographic apostrophe", "it\u2019s", "cd=it%E2%80%99s"},
      {"non-ascii", "\u65e5\u672c caf\u00e9", "cd=%E6%97%A5%E6%9C%AC+caf%C3%A9"},
  };
  for (const auto& c : cases) {
    Dictionary hit = hitQueuedAgo(0, {{"&cd", c.value}, {"useSecure", "0"}, {"lmaVersion", "3.06"}});
    // Queued zero seconds ago, so no "qt" follows; only "ht" comes after the field.
    std::string want = std::string(c.pair ? std::string(c.pair) + "&" : "") + "ht=1700000000250";
    EXPECT_EQ(builder.parametersForHit(hit), want) << c.name;
  }
  // The key is stripped of its "&" and escaped like a value.
  EXPECT_EQ(builder.encodeParameter("&a b", "x"), "a+b=x");
}

TEST_F(LMARequestBuilderTest, AHitFromTheFutureHasNoQueueTime) {
  // Three seconds ahead: "ht" is the future time and "qt" is left out, not sent as a negative
  // number.
  EXPECT_EQ(builder.parametersForHit(hitQueuedAgo(-3, {{"&t", "screenview"}})), "t=screenview&ht=1700000003250");
  // 1,700,000,000.25 − 0.0005 s is 1,700,000,000.2495 s; the expectation shows the half
  // millisecond dropped from "ht", and a 0.5 ms queue time gives no "qt".
  EXPECT_EQ(builder.parametersForHit(hitQueuedAgo(0.0005, {{"&t", "screenview"}})), "t=screenview&ht=1700000000249")
      << "under a millisecond queued counts as none";
}

TEST_F(LMARequestBuilderTest, RequestsCarryTheCommonHeadersAndAnExplicitTimeout) {
  builder.setUserAgent("LumoAnalytics/3.06 (test)");
  auto get = builder.requestGetUrl(kLMASecureCollectionUrl, "v=1&t=event");
  EXPECT_EQ(get.method(), "GET");
  EXPECT_EQ(get.url().absoluteString(), "https://collect.ferrovane.io/collect?v=1&t=event");
  EXPECT_EQ(get.header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(get.header("User-Agent"), "LumoAnalytics/3.06 (test)");
  EXPECT_EQ(get.cachePolicy(), platform::UrlCachePolicy::ReloadIgnoringLocalAndRemoteCacheData);
  // Sixty seconds is the timeout before setTimeout is called.
  EXPECT_EQ(get.timeout(), platform::Duration(60));
  EXPECT_FALSE(get.hasBody());

  // The new timeout holds for requests built afterwards, on the plain URL as well.
  builder.setTimeout(platform::Duration(0.5));
  EXPECT_EQ(builder.requestGetUrl(kLMAPlainCollectionUrl, "v=1").timeout(), platform::Duration(0.5));
  // A builder that was never given one uses LMAHitUtil's user agent.
  EXPECT_EQ(LMARequestBuilder().userAgent(), LMAHitUtil::userAgentString());
}

TEST_F(LMARequestBuilderTest, PostBodiesAreCompressedAsAsked) {
  const std::string payload = "v=1&t=event&ea=send_file&ec=duration&cid=35009a79-1a05-49d7-b876-2b884d0f825b";
  struct Case {
    LMARequestBuilder::Compression compression;
    const char* encoding;  // nullptr: none
  } cases[] = {
      {LMARequestBuilder::Compression::None, nullptr},
      {LMARequestBuilder::Compression::Deflate, "deflate"},
      {LMARequestBuilder::Compression::Gzip, "gzip"},
  };
  // For each mode, the header gives the length of the body as sent, and the body must give back
  // the payload. Both encodings are inflated with the same call.
  for (const auto& c : cases) {
    auto post = builder.requestPostUrl(kLMASecureCollectionUrl, payload, c.compression);
    EXPECT_EQ(post.method(), "POST");
    EXPECT_EQ(post.url().absoluteString(), kLMASecureCollectionUrl);
    EXPECT_EQ(post.header("Content-Encoding"), c.encoding ? std::optional<std::string>(c.encoding) : std::nullopt);
    // For compressed bodies this is the compressed size, not the payload's.
    EXPECT_EQ(post.header("Content-Length"), std::to_string(post.body().size()));
    auto body = c.encoding ? LMACompressionUtil::dataByInflating(post.body()) : post.body();
    EXPECT_EQ(body, platform::toBytes(payload)) << int(c.compression);
    EXPECT_EQ(post.timeout(), platform::Duration(60));
  }
}

TEST_F(LMARequestBuilderTest, AnEmptyPayloadGoesUncompressedWithoutAnEncoding) {
  // Gzip is asked for, but an empty payload is sent as is: no Content-Encoding and a length of
  // "0".
  auto post = builder.requestPostUrl(kLMASecureCollectionUrl, "", LMARequestBuilder::Compression::Gzip);
  EXPECT_FALSE(post.header("Content-Encoding"));
  EXPECT_EQ(post.header("Content-Length"), "0");
  EXPECT_TRUE(post.body().empty());
}

// Each request, GET or POST, secure or plain, writes its URL at verbose level.
TEST_F(LMARequestBuilderTest, BuildingARequestIsLoggedAtVerbose) {
  fvtest::AnalyticsLogRecorder log;
  builder.requestGetUrl(kLMASecureCollectionUrl, "v=1");
  builder.requestPostUrl(kLMAPlainCollectionUrl, "v=1", LMARequestBuilder::Compression::None);
  EXPECT_TRUE(log.logged("verbose", "building URLRequest for https://collect.ferrovane.io/collect"));
  EXPECT_TRUE(log.logged("verbose", "building URLRequest for http://collect.ferrovane.io/collect"));
}

}  // namespace
}  // namespace fv
