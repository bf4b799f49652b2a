/*
 * Tests PZURLConnection against a loopback HTTPS server, which is trusted through a test
 * certificate authority and reached under the CDN and graph host names by connect overrides. A
 * second suite runs against an fvtest GraphService. Each test records handler calls into an
 * Outcome and runs the current run loop until one arrives. settle() runs one more uncached load,
 * so that anything earlier connections still had to report has had its turn. The cases cover
 * cached answers inside create(), caching only successful CDN bodies, redirect short circuits,
 * refusing https-to-http redirects, cancel, the body limit, token masking in logs, and scheduling
 * the install ping.
 */
#include "social/requests/PZURLConnection.h"

#include <gtest/gtest.h>

#include "platform/core/Log.h"
#include "platform/net/NetworkSettings.h"
#include "platform/media/Image.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/controls/Pasteboard.h"
#include "social/cache/PZDataDiskCache.h"
#include "social/base/PZError.h"
#include "social/base/PZLogger.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "testing/LoopbackServer.h"
#include "testing/TestCertificates.h"
#include "testing/plaza/GraphService.h"

using namespace fv;

namespace {

struct Outcome {
  // The count lets tests check that the handler ran exactly once. The other fields keep the last
  // call's arguments.
  int calls = 0;
  std::optional<platform::Error> error;
  std::optional<platform::HttpResponse> response;
  PZURLConnection::Body data;

  std::string text() const { return data ? std::string(data->begin(), data->end()) : "<none>"; }
};

class PZURLConnectionTest : public ::testing::Test {
 protected:
  fvtest::ScopedFreshSocialClient fresh;
  fvtest::TestCertificateAuthority authority;
  // The certificate names both hosts, so TLS succeeds whichever name a request uses.
  fvtest::LoopbackServer server{authority.issueServerCertificate({"cdn.plaza.test", "graph.plaza.test"})};
  // This is plain http, used only as the target of a downgrade redirect.
  fvtest::LoopbackServer plainServer;

  void SetUp() override {
    // The tests below expect cdn.plaza.test to count as a CDN host and graph.plaza.test not to.
    PZSettings::setPlazaDomain("plaza.test");
    // Connection logging must be on for LogCapture to see any entries.
    PZSettings::setLoggingBehavior({kPZLoggingBehaviorPZURLConnections});
    platform::NetworkSettings::setTrustedCertificatesFile(authority.certificateFile());
    for (const char* host : {"cdn.plaza.test", "graph.plaza.test"}) {
      // Each name resolves to the loopback server's port, so the real host names reach the local
      // server.
      platform::NetworkSettings::addConnectOverride({host, server.port(), "127.0.0.1", server.port()});
    }
    server.route("GET", "/pic", [](auto&, fvtest::ServerResponse& r) { r.setBody("PNGBYTES", "image/png"); });
    server.route("GET", "/missing", [](auto&, fvtest::ServerResponse& r) {
      r.setStatus(404);
      r.setBody("not here", "text/html");
    });
    server.route("GET", "/me", [](auto&, fvtest::ServerResponse& r) {
      // A top-level access_token member is what the JSON member redaction has to remove.
      r.setBody(R"({"id":"1","access_token":"EXTENDEDSECRET"})", "text/javascript");
    });
    // A batch reply: each entry's body is JSON text inside a string.
    server.route("GET", "/batch", [](auto&, fvtest::ServerResponse& r) {
      // This token sits inside an escaped string, which member redaction cannot see; only the
      // escaped-token masking removes it.
      r.setBody(R"([{"code":200,"body":"{\"access_token\": \"BATCHSECRET\",\"expires_at\":5}"}])", "text/javascript");
    });
  }

  void TearDown() override {
    // The cache writes on its own queues; they must be done before the
    // sandbox goes.
    PZURLConnection::getCache()->waitUntilIdle();
    platform::NetworkSettings::clearConnectOverrides();
    platform::NetworkSettings::setTrustedCertificatesFile("");
  }

  std::string cdn(std::string_view path) const {
    return platform::format("https://cdn.plaza.test:%d%@", server.port(), std::string(path));
  }
  std::string graph(std::string_view path) const {
    return platform::format("https://graph.plaza.test:%d%@", server.port(), std::string(path));
  }

  static PZURLConnection::Handler recordInto(Outcome& outcome) {
    // The outcome is captured by reference, so it must outlive any report the connection can still
    // make.
    return [&outcome](PZURLConnection&, const std::optional<platform::Error>& error,
                      const std::optional<platform::HttpResponse>& response, const PZURLConnection::Body& data) {
      ++outcome.calls;
      outcome.error = error;
      outcome.response = response;
      outcome.data = data;
    };
  }

  std::shared_ptr<PZURLConnection> load(const std::string& address, Outcome& outcome,
                                        std::size_t maxBody = PZURLConnection::kDefaultMaxBodyLength) {
    auto connection = PZURLConnection::create(platform::UrlRequest(*platform::Url::parse(address)), true,
                                              recordInto(outcome), maxBody);
    // On a timeout, the expectation fails instead of the test hanging.
    EXPECT_TRUE(platform::RunLoop::current()->runUntil([&] { return outcome.calls > 0; }, fvtest::kSocialPatience));
    return connection;
  }

  // A later load on the same loop and server, finished: whatever the
  // earlier ones had still to report has had its turn.
  void settle() {
    Outcome barrier;
    // The graph host is not a CDN host and the cache is skipped, so this load always goes to the
    // network and stores nothing.
    PZURLConnection::create(platform::UrlRequest(*platform::Url::parse(graph("/pic"))), false, recordInto(barrier));
    EXPECT_TRUE(platform::RunLoop::current()->runUntil([&] { return barrier.calls > 0; }, fvtest::kSocialPatience));
  }

  static PZURLConnection::Body cached(const std::string& address) {
    return PZURLConnection::getCache()->dataForURL(*platform::Url::parse(address));
  }
};

// Any network use of the client gives the install report its chance, once
// per process, a tenth of a second later.
TEST_F(PZURLConnectionTest, ConnectionsScheduleTheAutomaticInstallPingOnce) {
  // With a manual clock, the 0.1 s delay is crossed exactly. Running the loop once with a zero
  // timeout then fires whatever is due.
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock{clock};
  fvtest::ScriptedGraphRequests graph;
  PZSettings::setDefaultAppID("555");
  platform::Pasteboard::withName(kPZAttributionPasteboardName, true)->setString("attr-1");
  const std::string address = cdn("/pic");
  // With a pre-filled cache, each create() answers from the cache without touching the network.
  PZURLConnection::getCache()->setData(std::make_shared<const platform::Bytes>(platform::Bytes{1, 2}),
                                       *platform::Url::parse(address));
  auto loop = platform::RunLoop::current();
  auto pumpAfter = [&](platform::Duration step) {
    clock->advance(step);
    loop->runOnce(platform::Duration(0));
  };

  Outcome first;
  Outcome second;
  PZURLConnection::create(platform::UrlRequest(*platform::Url::parse(address)), true, recordInto(first));
  EXPECT_EQ(first.calls, 1);  // from the cache, no network
  // At 0.099 s, the ping is just short of due.
  pumpAfter(platform::Duration(0.099));
  EXPECT_TRUE(graph.requests().empty());
  PZURLConnection::create(platform::UrlRequest(*platform::Url::parse(address)), true, recordInto(second));
  // The total is now 0.101 s, and there is exactly one ping, although two connections were
  // created.
  pumpAfter(platform::Duration(0.002));
  ASSERT_EQ(graph.requests().size(), 1u);
  // The path starts with the default app ID set above.
  EXPECT_EQ(graph.requests()[0].graphPath,
            "555?fields=supports_attribution,supports_implicit_sdk_logging,suppress_native_ios_gdp,name");
  // A further second passes with no second ping.
  pumpAfter(platform::Duration(1.0));
  EXPECT_EQ(graph.requests().size(), 1u);

  // Switched off, a fresh process schedules nothing.
  PZSettings::reset();
  PZSettings::setDefaultAppID("555");
  PZSettings::setShouldAutoPublishInstall(false);
  PZURLConnection::create(platform::UrlRequest(*platform::Url::parse(address)), true, recordInto(second));
  pumpAfter(platform::Duration(1.0));
  EXPECT_EQ(graph.requests().size(), 1u);
}

TEST_F(PZURLConnectionTest, OnlySuccessfulCdnBodiesAreStored) {
  struct Case {
    std::string address;
    int status;
    bool stored;
  } cases[] = {{cdn("/pic"), 200, true}, {cdn("/missing"), 404, false}, {graph("/pic"), 200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Outcome outcome;
    load(c.address, outcome);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode(), c.status);
    EXPECT_EQ(static_cast<bool>(cached(c.address)), c.stored);
  }
  EXPECT_TRUE(PZURLConnection::isCDNURL(*platform::Url::parse("https://static.plaza.test/x")));
  // The suffix has to end the host; a host that only contains the domain is not a CDN host.
  EXPECT_FALSE(PZURLConnection::isCDNURL(*platform::Url::parse("https://cdn.plaza.test.evil.example/x")));
}

TEST_F(PZURLConnectionTest, ACachedUrlIsAnsweredInsideCreateWithoutAResponse) {
  // The seeded "old" differs from the server's "PNGBYTES", so the body shows which source
  // answered.
  PZURLConnection::getCache()->setData(std::make_shared<const platform::Bytes>(platform::Bytes{'o', 'l', 'd'}),
                                       *platform::Url::parse(cdn("/pic")));
  platform::LogCapture log;
  Outcome outcome;
  auto connection = PZURLConnection::create(*platform::Url::parse(cdn("/pic")), recordInto(outcome));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.response);
  EXPECT_EQ(outcome.text(), "old");
  EXPECT_EQ(server.requests().size(), 0u);
  // Three bytes round down to 0 kB. The cache-hit entry is spelled "PZUrlConnection:", as the code
  // writes it.
  EXPECT_TRUE(log.contains(platform::format("PZUrlConnection: <#%lu>.  Cached response 0 kB", connection->loggerSerialNumber())));

  // without skip-if-cached the network answers
  Outcome fresh;
  auto again = PZURLConnection::create(platform::UrlRequest(*platform::Url::parse(cdn("/pic"))), false,
                                       recordInto(fresh));
  EXPECT_TRUE(platform::RunLoop::current()->runUntil([&] { return fresh.calls > 0; }, fvtest::kSocialPatience));
  EXPECT_EQ(fresh.text(), "PNGBYTES");
}

TEST_F(PZURLConnectionTest, ARedirectToACachedUrlStopsWithASyntheticResponse) {
  server.route("GET", "/moved", [this](auto&, fvtest::ServerResponse& r) {
    r.setStatus(302);
    r.setHeader("Location", cdn("/pic"));
  });
  PZURLConnection::getCache()->setData(std::make_shared<const platform::Bytes>(platform::Bytes{'c'}),
                                       *platform::Url::parse(cdn("/pic")));
  Outcome outcome;
  load(graph("/moved"), outcome);
  // Settling gives any late report from the cancelled redirect load time to arrive before calls
  // are counted.
  settle();
  EXPECT_EQ(outcome.calls, 1);
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.response->mimeType(), "application/octet-stream");
  // This is the cached body's size of one byte.
  EXPECT_EQ(outcome.response->expectedContentLength(), 1);
  EXPECT_EQ(outcome.response->url().absoluteString(), cdn("/pic"));
  EXPECT_EQ(outcome.text(), "c");
  EXPECT_EQ(server.requests().entries().front().path, "/moved");
  // The server saw the redirect and the settling load, but never the cached CDN URL.
  EXPECT_EQ(server.requests().size(), 2u);  // the redirect and the settling load only
}

TEST_F(PZURLConnectionTest, ARedirectFromHttpsToHttpIsNotFollowed) {
  plainServer.route("GET", "/pic", [](auto&, fvtest::ServerResponse& r) { r.setBody("insecure", "image/png"); });
  server.route("GET", "/downgrade", [this](auto&, fvtest::ServerResponse& r) {
    r.setStatus(302);
    r.setHeader("Location", plainServer.url("/pic"));
    r.setBody("moved", "text/plain");
  });
  Outcome outcome;
  load(graph("/downgrade"), outcome);
  ASSERT_TRUE(outcome.response);
  // The 302 itself is delivered as the answer, and the http server is never contacted.
  EXPECT_EQ(outcome.response->statusCode(), 302);
  EXPECT_EQ(plainServer.requests().size(), 0u);
}

TEST_F(PZURLConnectionTest, CancelReportsCodeOneOnceAndNothingAfterTheOutcome) {
  // The server holds its reply until release(), so cancel() runs while the load is still open.
  auto& held = server.route("GET", "/slow", [](auto&, fvtest::ServerResponse& r) { r.setBody("late"); }).holdReplies();
  Outcome outcome;
  auto connection = PZURLConnection::create(platform::UrlRequest(*platform::Url::parse(graph("/slow"))), true,
                                            recordInto(outcome));
  ASSERT_TRUE(held.waitUntilHeld(1, std::chrono::seconds(10)));
  connection->cancel();
  // A second cancel adds no report.
  connection->cancel();
  // The reply now arrives after the cancel and must not reach the handler.
  held.release();
  settle();
  EXPECT_EQ(outcome.calls, 1);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain(), kPZErrorDomain);
  // Code 1 is the Cancelled code that cancel() reports.
  EXPECT_EQ(outcome.error->code(), 1);

  Outcome done;
  auto finished = load(cdn("/pic"), done);
  // A cancel after the outcome calls nothing, so the count stays at 1.
  finished->cancel();
  EXPECT_EQ(done.calls, 1);
  EXPECT_FALSE(done.error);
}

TEST_F(PZURLConnectionTest, ABodyPastTheLimitFailsTheLoad) {
  // The 5000-byte body exceeds the 4096-byte limit used next.
  server.route("GET", "/big", [](auto&, fvtest::ServerResponse& r) { r.setBody(std::string(5000, 'x')); });
  Outcome outcome;
  load(cdn("/big"), outcome, 4096);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain(), platform::kUrlErrorDomain);
  EXPECT_EQ(outcome.error->code(), platform::UrlErrorCode::DataLengthExceedsMaximum);
  // The failed body is not cached, even though the URL is on the CDN.
  EXPECT_FALSE(cached(cdn("/big")));

  Outcome fits;
  // With a limit equal to the body size, every chunk fits, because the check only fails when a
  // chunk is strictly larger than the room left.
  load(cdn("/big"), fits, 5000);
  EXPECT_EQ(fits.data->size(), 5000u);
}

TEST_F(PZURLConnectionTest, LogLinesKeepTokensOut) {
  platform::LogCapture log;
  Outcome outcome;
  // The token sits in the query, so the URL log line must show it masked.
  auto connection = load(graph("/me?access_token=URLSECRET&x=1"), outcome);
  const auto serial = connection->loggerSerialNumber();
  EXPECT_TRUE(log.contains(platform::format("PZURLConnection <#%lu>:\n  URL: '%@'", serial,
                                            graph("/me?access_token=ACCESS_TOKEN_REMOVED&x=1"))));
  EXPECT_TRUE(log.contains(platform::format("PZURLConnection <#%lu>:\n  Duration: ", serial)));
  // The small JSON body logs 0 kB, and its text/javascript type makes the body itself appear.
  EXPECT_TRUE(log.contains("Response Size: 0 kB\n  MIME type: text/javascript\n  Response:\n"));
  EXPECT_TRUE(log.contains("\"id\":\"1\""));
  Outcome batch;
  load(graph("/batch"), batch);
  // Seeing expires_at shows that only the token's value was masked, not the whole batch body.
  EXPECT_TRUE(log.contains("expires_at"));
  for (const auto& line : log.lines()) {
    // No line may hold any of the three secrets, wherever in the entry it would have appeared.
    EXPECT_EQ(line.find("URLSECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("EXTENDEDSECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("BATCHSECRET"), std::string::npos) << line;
  }
}

// Against the graph-service stand-in: a profile picture is a redirect from
// the graph host to a PNG on a CDN host.
class PZURLConnectionGraphTest : public ::testing::Test {
 protected:
  fvtest::ScopedFreshSocialClient fresh;
  fvtest::TestCertificateAuthority authority;
  fvtest::GraphService service{authority};

  void SetUp() override {
    PZSettings::setPlazaDomain(service.domain());
    service.addUser({"u1", "Ann"});
  }
  void TearDown() override { PZURLConnection::getCache()->waitUntilIdle(); }

  std::shared_ptr<PZURLConnection> loadPicture(Outcome& outcome) {
    // The picture URL on the graph host redirects to a PNG on the CDN host, which is what gets
    // stored.
    auto connection = PZURLConnection::create(
        platform::UrlRequest(*platform::Url::parse(service.graphUrl("u1/picture?type=small"))), true,
        [&outcome](PZURLConnection&, const std::optional<platform::Error>& error,
                   const std::optional<platform::HttpResponse>& response, const PZURLConnection::Body& data) {
          ++outcome.calls;
          outcome.error = error;
          outcome.response = response;
          outcome.data = data;
        });
    EXPECT_TRUE(platform::RunLoop::current()->runUntil([&] { return outcome.calls > 0; }, fvtest::kSocialPatience));
    return connection;
  }
  std::size_t cdnFetches() {
    std::size_t count = 0;
    // rfind with a start of 0 tests for the "/pictures/" prefix, counting only CDN fetches.
    for (const auto& request : service.requests().entries()) count += request.path.rfind("/pictures/", 0) == 0;
    return count;
  }
};

TEST_F(PZURLConnectionGraphTest, AProfilePictureIsStoredFromTheCdnAndLaterServedFromTheCache) {
  Outcome first;
  loadPicture(first);
  ASSERT_FALSE(first.error) << first.error->description();
  ASSERT_TRUE(first.response && first.data);
  EXPECT_EQ(first.response->url().host(), "cdn." + service.domain());
  EXPECT_EQ(first.response->mimeType(), "image/png");
  auto picture = platform::Image::fromData(platform::ByteView(*first.data));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->pixelSize().width, 50);
  // The cache writes on its own queues, so the stored body is read only after it is idle.
  PZURLConnection::getCache()->waitUntilIdle();
  auto stored = PZURLConnection::getCache()->dataForURL(first.response->url());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *first.data);

  // The redirect now leads to a cached URL: no CDN fetch, a synthetic answer.
  Outcome second;
  loadPicture(second);
  ASSERT_TRUE(second.response && second.data);
  // The second load ends in the redirect short circuit, so its response is synthetic.
  EXPECT_EQ(second.response->mimeType(), "application/octet-stream");
  EXPECT_EQ(*second.data, *first.data);
  // Across both loads, the CDN was fetched only once.
  EXPECT_EQ(cdnFetches(), 1u);
}

}  // namespace
