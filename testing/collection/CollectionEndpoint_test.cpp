/*
 * Drives a real CollectionEndpoint through UrlConnection, so each request crosses the connect
 * overrides and, for https, the TLS check against the shared authority. The tests cover decoding a
 * GET query, inflating identity, gzip and deflate POST bodies into one hit per line, the scripted
 * status with 400 for what does not decode, and counting mode.
 */
#include "testing/collection/CollectionEndpoint.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/core/Data.h"
#include "platform/net/UrlConnection.h"

namespace fvtest {
namespace {

using namespace std::chrono_literals;
using platform::QueryItem;
using platform::UrlConnection;
using platform::UrlRequest;

// `text` compressed with zlib's wrapper (windowBits 15) or gzip's (31).
std::string compressed(std::string_view text, int windowBits) {
  z_stream stream{};
  // windowBits 15 gives a zlib wrapper, 31 (15 + 16) a gzip one; memory level 8 is zlib's usual
  // value.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // Sized from deflateBound plus a margin so that one Z_FINISH call can write everything.
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

platform::UrlLoadResult send(const std::string& url, std::string method = "GET", std::string body = {},
                             std::string encoding = {}) {
  UrlRequest request(*platform::Url::parse(url));
  request.setTimeout(platform::Duration(10));
  request.setMethod(std::move(method));
  if (!encoding.empty()) request.setHeader("Content-Encoding", encoding);
  if (!body.empty()) request.setBody(platform::toBytes(body));
  // The request's own timeout is 10 and the synchronous wait 20, so the request times out before
  // the wait does.
  return UrlConnection::sendSynchronousRequest(request, platform::Duration(20));
}

TEST(CollectionEndpointTest, DecodesAGetUnderTheCollectionHostOverTls) {
  CollectionEndpoint endpoint;
  // Covers "+" as a space, a pair with no "=" and "%26" decoded to "&", each checked below in its
  // order.
  auto result = send(endpoint.secureUrl() + "?v=1&t=screenview&cd=Home+Screen&flag&ea=a%26b");
  ASSERT_FALSE(result.error) << result.error->description();
  EXPECT_EQ(result.response->statusCode(), 200);

  auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].scheme, CollectionScheme::Secure);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Host"), "collect.ferrovane.io");
  ASSERT_EQ(requests[0].hits.size(), 1u);
  EXPECT_EQ(requests[0].hits[0], (std::vector<QueryItem>{{"v", "1"},
                                                         {"t", "screenview"},
                                                         {"cd", "Home Screen"},
                                                         {"flag", std::nullopt},
                                                         {"ea", "a&b"}}));
}

TEST(CollectionEndpointTest, InflatesPostBodiesByTheirEncodingOneHitPerLine) {
  CollectionEndpoint endpoint;
  const std::string payload = "v=1&t=event\nv=1&t=timing";
  // The same two lines sent as they are, as gzip and as deflate, all over plain http.
  for (auto [encoding, body] : {std::pair<std::string, std::string>{"", payload},
                                {"gzip", compressed(payload, 31)},
                                {"deflate", compressed(payload, 15)}}) {
    auto result = send(endpoint.plainUrl(), "POST", body, encoding);
    ASSERT_TRUE(result.response) << encoding;
    EXPECT_EQ(result.response->statusCode(), 200) << encoding;
  }
  auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.scheme, CollectionScheme::Plain);
    // Content-Length is the size on the wire: the compressed size for gzip or deflate, the text's
    // size when there is no encoding, while payload below is always the inflated text.
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.header("Content-Encoding") == "gzip"
                                                                   ? compressed(payload, 31).size()
                                                               : request.hasHeader("Content-Encoding")
                                                                   ? compressed(payload, 15).size()
                                                                   : payload.size()));
    EXPECT_EQ(request.payload, payload);
    ASSERT_EQ(request.hits.size(), 2u);
    EXPECT_EQ(request.hits[1], (std::vector<QueryItem>{{"v", "1"}, {"t", "timing"}}));
  }
}

TEST(CollectionEndpointTest, AnswersTheScriptedStatusAndRefusesWhatItCannotDecode) {
  CollectionEndpoint endpoint;
  endpoint.answerWith(503);
  // Decodes, so it gets the scripted 503.
  EXPECT_EQ(send(endpoint.secureUrl() + "?v=1").response->statusCode(), 503);
  // The test expects "%FF" not to decode, so this request gets 400 although 503 is scripted.
  EXPECT_EQ(send(endpoint.secureUrl() + "?bad=%FF").response->statusCode(), 400);
  // Plain text labelled gzip fails to inflate, and the body is refused before any line is parsed.
  auto refused = send(endpoint.secureUrl(), "POST", "v=1&t=event", "gzip");
  ASSERT_TRUE(refused.response) << refused.error->description();
  EXPECT_EQ(refused.response->statusCode(), 400);
  auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].decoded);
  EXPECT_FALSE(requests[1].decoded);
  EXPECT_FALSE(requests[2].decoded) << "a body sent as gzip that is not";
  // The failed inflate set decoded to false first, so the line loop parsed nothing.
  EXPECT_TRUE(requests[2].hits.empty());
}

TEST(CollectionEndpointTest, CountingModeKeepsOnlyTotals) {
  CollectionEndpoint endpoint({.countOnly = true});
  send(endpoint.secureUrl() + "?v=1&t=event");
  send(endpoint.plainUrl(), "POST", "v=1\nv=2\n", "");
  // In counting mode nothing is kept, so only this wait and the totals show that both requests
  // arrived.
  EXPECT_TRUE(endpoint.waitForRequests(2, 1s));
  EXPECT_TRUE(endpoint.requests().empty());
  auto totals = endpoint.totals();
  EXPECT_EQ(totals.requests, 2u);
  // One hit from the GET plus two from the POST; the trailing newline adds none.
  EXPECT_EQ(totals.hits, 3u);
  // 11 bytes of query plus 8 of body, 19 in all.
  EXPECT_EQ(totals.payloadBytes, std::string("v=1&t=event").size() + std::string("v=1\nv=2\n").size());
}

}  // namespace
}  // namespace fvtest
