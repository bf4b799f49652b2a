/*
 * Exercises LMAURLConnection against a local collection endpoint that records the requests it
 * receives and decodes their hits. The fixture's send() starts a connection whose completion
 * writes into a shared Outcome. completes() spins the main run loop until that completion has run,
 * because the handler is posted to the main queue. The tests cover GET and gzip POST encoding,
 * status codes, dry run, redirects and the https-to-http refusal, connection errors, the request
 * timeout, the body cap, a dripping reply under a manual clock, and cancellation.
 */
#include "analytics/LMAURLConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "analytics/LMA.h"
#include "analytics/LMARequestBuilder.h"
#include "platform/core/Clock.h"
#include "platform/core/Data.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/RunLoop.h"
#include "testing/RefusedPort.h"
#include "testing/collection/CollectionEndpoint.h"

namespace fv {
namespace {

using namespace std::chrono_literals;
using fvtest::CollectionScheme;
using platform::Dictionary;
using platform::QueryItem;
using platform::RunLoop;
using platform::UrlLoadResult;
using platform::UrlRequest;

// What a connection's completion saw.
struct Outcome {
  // Counts completions, so a test can check that the handler ran exactly once.
  int calls = 0;
  UrlLoadResult result;
  // Recorded inside the handler, which shows the completion came on the main queue.
  bool onMainThread = false;
};

class LMAURLConnectionTest : public ::testing::Test {
 protected:
  // Dry run is process-wide, so it is cleared after every test, whatever the outcome, and cannot
  // leak into the next test.
  void TearDown() override { LMAURLConnection::setDryRun(false); }

  // Starts a connection whose completion comes back on the main queue; the
  // test keeps no reference to it.
  std::shared_ptr<Outcome> send(UrlRequest request, std::shared_ptr<LMAURLConnection>* keep = nullptr) {
    // Shared with the handler, so the outcome outlives the connection, which frees itself after
    // completing.
    auto outcome = std::make_shared<Outcome>();
    auto connection = LMAURLConnection::create(std::move(request), platform::DispatchQueue::main(),
                                               [outcome](UrlLoadResult result) {
                                                 outcome->calls += 1;
                                                 outcome->result = std::move(result);
                                                 outcome->onMainThread = RunLoop::isMainThread();
                                               });
    // Only the cancel tests keep a pointer; the others rely on the connection keeping itself
    // alive.
    if (keep) *keep = connection;
    return outcome;
  }
  static bool completes(const Outcome& outcome) {
    // Runs the main run loop, where the completion is posted, until a call is recorded; it gives
    // up after 20 seconds and returns false.
    return RunLoop::current()->runUntil([&] { return outcome.calls > 0; }, platform::Duration(20));
  }

  // The example hit, encoded as it was 5 s after it was queued.
  std::string examplePayload() {
    // A fixed manual clock makes the timing fields deterministic: the hit's timestamp of
    // 1699999995 s gives ht 1699999995000 ms, and its 5 s in the queue give qt 5000.
    auto clock = std::make_shared<platform::ManualClock>(platform::Date::fromSeconds(1'700'000'000));
    platform::ScopedClock scoped(clock);
    Dictionary hit{{"timestamp", clock->now().addingSeconds(-5)},
                   {"parameters", Dictionary{{"&t", "event"}, {"&ea", "a b"}, {"number", "3"}, {"&z", "123"}}}};
    return builder.parametersForHit(hit);
  }
  // The decoded query items the endpoint should report for examplePayload(): keys without their
  // "&", and no entry for "number".
  const std::vector<QueryItem> exampleHit{
      {"t", "event"}, {"ea", "a b"}, {"ht", "1699999995000"}, {"qt", "5000"}, {"z", "123"}};

  // One endpoint per fixture instance, so requests() lists only this test's traffic.
  fvtest::CollectionEndpoint endpoint;
  LMARequestBuilder builder;
};

TEST_F(LMAURLConnectionTest, AGetArrivesWithItsHeadersAndDecodesToTheHit) {
  builder.setUserAgent("LumoAnalytics/3.06 (test)");
  // On a GET the payload travels in the URL, so no Content-Encoding header is expected below.
  auto outcome = send(builder.requestGetUrl(kLMASecureCollectionUrl, examplePayload()));
  ASSERT_TRUE(completes(*outcome));
  EXPECT_FALSE(outcome->result.error);
  ASSERT_TRUE(outcome->result.response);
  EXPECT_EQ(outcome->result.response->statusCode(), 200);
  EXPECT_TRUE(outcome->onMainThread);

  auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].scheme, CollectionScheme::Secure);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("User-Agent"), "LumoAnalytics/3.06 (test)");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_FALSE(requests[0].hasHeader("Content-Encoding"));
  ASSERT_EQ(requests[0].hits.size(), 1u);
  EXPECT_EQ(requests[0].hits[0], exampleHit);
}

TEST_F(LMAURLConnectionTest, AGzipPostArrivesWithItsHeadersAndDecodesToTheHit) {
  // The body length is read before the request is moved into send(), because Content-Length is
  // checked against it later.
  auto request = builder.requestPostUrl(kLMAPlainCollectionUrl, examplePayload(), LMARequestBuilder::Compression::Gzip);
  const auto bodyLength = request.body().size();
  auto outcome = send(std::move(request));
  ASSERT_TRUE(completes(*outcome));
  ASSERT_TRUE(outcome->result.response);
  EXPECT_EQ(outcome->result.response->statusCode(), 200);

  auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].scheme, CollectionScheme::Plain);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Encoding"), "gzip");
  // Content-Length must equal the size of the compressed body the builder produced.
  EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(bodyLength));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(requests[0].header("User-Agent"), builder.userAgent());
  ASSERT_EQ(requests[0].hits.size(), 1u);
  EXPECT_EQ(requests[0].hits[0], exampleHit);
}

TEST_F(LMAURLConnectionTest, AnyHttpStatusIsAnAnswerNotAnError) {
  // A 500 still comes back as a response with no error; reading the status is up to the caller.
  endpoint.answerWith(500);
  auto outcome = send(builder.requestGetUrl(kLMASecureCollectionUrl, "v=1"));
  ASSERT_TRUE(completes(*outcome));
  EXPECT_FALSE(outcome->result.error);
  ASSERT_TRUE(outcome->result.response);
  EXPECT_EQ(outcome->result.response->statusCode(), 500);
}

TEST_F(LMAURLConnectionTest, DryRunAnswers200WithoutTraffic) {
  LMAURLConnection::setDryRun(true);
  ASSERT_TRUE(LMAURLConnection::dryRun());
  auto outcome = send(builder.requestGetUrl(kLMASecureCollectionUrl, "v=1&t=event"));
  ASSERT_TRUE(completes(*outcome));
  EXPECT_FALSE(outcome->result.error);
  ASSERT_TRUE(outcome->result.response);
  EXPECT_EQ(outcome->result.response->statusCode(), 200);
  // The made-up response has no headers and an empty URL, which sets it apart from a real endpoint
  // reply.
  EXPECT_TRUE(outcome->result.response->headers().empty());
  EXPECT_EQ(outcome->result.response->url(), platform::Url());
  EXPECT_TRUE(outcome->result.data.empty());
  // No request reached either server.
  EXPECT_TRUE(endpoint.requests().empty());
}

TEST_F(LMAURLConnectionTest, ARedirectIsFollowedAndOnlyTheFinalResponseAndBodyReported) {
  auto& secure = endpoint.server(CollectionScheme::Secure);
  // The redirect carries a body of its own; the data check below shows it was dropped when the
  // next response arrived.
  secure.route("GET", "/moved", [&](fvtest::ServerRequest&, fvtest::ServerResponse& response) {
    response.setStatus(302);
    response.setHeader("Location", endpoint.url(CollectionScheme::Secure, "/final"));
    response.setBody("the redirect's own body", "text/plain");
  });
  secure.route("GET", "/final", [](fvtest::ServerRequest&, fvtest::ServerResponse& response) {
    response.setStatus(201);
    response.setBody("final", "text/plain");
  });
  auto outcome = send(builder.requestGetUrl(endpoint.url(CollectionScheme::Secure, "/moved"), "v=1"));
  ASSERT_TRUE(completes(*outcome));
  EXPECT_FALSE(outcome->result.error);
  ASSERT_TRUE(outcome->result.response);
  EXPECT_EQ(outcome->result.response->statusCode(), 201);
  EXPECT_EQ(outcome->result.response->url().path(), "/final");
  // The body was reset at the second response, so only the final body remains.
  EXPECT_EQ(platform::toString(outcome->result.data), "final");
}

TEST_F(LMAURLConnectionTest, ARedirectFromHttpsToHttpIsRefusedAndIsTheAnswer) {
  endpoint.server(CollectionScheme::Secure)
      .route("GET", "/to-plain", [&](fvtest::ServerRequest& request, fvtest::ServerResponse& response) {
        response.setStatus(301);
        // Points the redirect at the plain endpoint with the original query, client id included.
        response.setHeader("Location", endpoint.plainUrl() + "?" + request.query());
        response.setBody("moved", "text/plain");
      });
  auto outcome = send(builder.requestGetUrl(endpoint.url(CollectionScheme::Secure, "/to-plain"), "cid=secret-id"));
  ASSERT_TRUE(completes(*outcome));
  EXPECT_FALSE(outcome->result.error);
  ASSERT_TRUE(outcome->result.response);
  // The refused redirect's 301 and its body come back as the answer.
  EXPECT_EQ(outcome->result.response->statusCode(), 301);
  EXPECT_EQ(platform::toString(outcome->result.data), "moved");
  EXPECT_TRUE(endpoint.requests().empty()) << "nothing reached the plain endpoint";

  // Up from plain to secure is followed.
  endpoint.server(CollectionScheme::Plain)
      .route("GET", "/to-secure", [&](fvtest::ServerRequest& request, fvtest::ServerResponse& response) {
        response.setStatus(301);
        response.setHeader("Location", endpoint.secureUrl() + "?" + request.query());
      });
  // From plain to secure, the redirect is followed.
  outcome = send(builder.requestGetUrl(endpoint.url(CollectionScheme::Plain, "/to-secure"), "v=1"));
  ASSERT_TRUE(completes(*outcome));
  ASSERT_TRUE(outcome->result.response);
  EXPECT_EQ(outcome->result.response->statusCode(), 200);
  // The custom routes are not recorded, as the empty list above shows, so the single entry is the
  // followed request on the secure side.
  ASSERT_EQ(endpoint.requests().size(), 1u);
  EXPECT_EQ(endpoint.requests()[0].scheme, CollectionScheme::Secure);
}

TEST_F(LMAURLConnectionTest, AClosedPortCompletesWithAnErrorAndNoResponse) {
  // A port that refuses connections gives a platform error and no response.
  const fvtest::RefusedPort closed;
  auto outcome = send(builder.requestGetUrl(closed.url("/collect"), "v=1"));
  ASSERT_TRUE(completes(*outcome));
  EXPECT_FALSE(outcome->result.response);
  ASSERT_TRUE(outcome->result.error);
  EXPECT_EQ(outcome->result.error->domain(), platform::kUrlErrorDomain);
  EXPECT_EQ(outcome->result.error->code(), platform::UrlErrorCode::CannotConnectToHost);
}

TEST_F(LMAURLConnectionTest, AHeldRequestTimesOutWithTheBuildersTimeout) {
  // The secure route holds its replies, so only the timeout can end this request.
  auto& held = endpoint.route(CollectionScheme::Secure, "GET").holdReplies();
  // The builder's 0.3 s timeout serves both as the platform's idle limit and as the whole-exchange
  // deadline.
  builder.setTimeout(platform::Duration(0.3));
  auto outcome = send(builder.requestGetUrl(kLMASecureCollectionUrl, "v=1"));
  ASSERT_TRUE(completes(*outcome));
  // The held reply is released only after the completion has been seen.
  held.release();
  EXPECT_FALSE(outcome->result.response);
  ASSERT_TRUE(outcome->result.error);
  EXPECT_EQ(outcome->result.error->domain(), platform::kUrlErrorDomain);
  EXPECT_EQ(outcome->result.error->code(), platform::UrlErrorCode::TimedOut);
}

TEST_F(LMAURLConnectionTest, OfALargeReplyOnlyTheFirstBytesAreKept) {
  // 8 MiB, far past the 4096-byte cap.
  constexpr std::uint64_t kLength = 8 << 20;
  // A repeating a–z pattern lets each kept byte be checked against its offset.
  auto byteAt = [](std::uint64_t offset) { return static_cast<char>('a' + offset % 26); };
  endpoint.server(CollectionScheme::Secure)
      .route("GET", "/large", [byteAt](fvtest::ServerRequest&, fvtest::ServerResponse& response) {
        response.setStreamedBody(kLength, [byteAt](std::uint64_t offset, fvtest::BodySink& sink) {
          // Pieces are up to 64 KiB each; the last one is kLength minus offset.
          std::string piece(std::min<std::uint64_t>(64 << 10, kLength - offset), ' ');
          for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = byteAt(offset + i);
          return sink.write(piece);
        });
      });
  auto outcome = send(builder.requestGetUrl(endpoint.url(CollectionScheme::Secure, "/large"), "v=1"));
  ASSERT_TRUE(completes(*outcome));
  EXPECT_FALSE(outcome->result.error);
  ASSERT_TRUE(outcome->result.response);
  EXPECT_EQ(outcome->result.response->statusCode(), 200);
  // Exactly the cap, and the loop below shows these are the stream's first 4096 bytes.
  ASSERT_EQ(outcome->result.data.size(), LMAURLConnection::kMaxKeptBodyBytes);
  for (std::size_t i = 0; i < outcome->result.data.size(); ++i) {
    ASSERT_EQ(static_cast<char>(outcome->result.data[i]), byteAt(i)) << "at " << i;
  }
}

// A reply body the server sends one byte at a time, each when the test
// lets it go.
struct Drip {
  std::mutex mutex;
  std::condition_variable changed;
  // How many bytes the test has let go; sendOne blocks while sent has reached it.
  int allowed = 0;
  int sent = 0;
  // Set at the end of the test to release a blocked sendOne, which then ends the body.
  bool ended = false;

  bool sendOne(fvtest::BodySink& sink) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ended || sent < allowed; });
    if (ended) return false;
    // A failed write also ends the body.
    if (!sink.write("x")) return false;
    ++sent;
    changed.notify_all();
    return true;
  }
  // True once the byte let go has left the server.
  bool letOneGo() {
    std::unique_lock lock(mutex);
    ++allowed;
    changed.notify_all();
    // Waits up to 10 s for the server to have written the byte; returns false if it has not.
    return changed.wait_for(lock, 10s, [&] { return sent == allowed; });
  }
  void end() {
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
};

TEST_F(LMAURLConnectionTest, AReplyThatDripsEndsAtTheRequestsTimeoutAfterTheStart) {
  // A manual platform clock drives the deadline timer, so the test decides exactly when 60 s have
  // passed.
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scopedClock(clock);
  auto drip = std::make_shared<Drip>();
  // Frees the server's worker before the endpoint stops, whatever the test's outcome.
  const std::shared_ptr<void> endDrip(nullptr, [drip](void*) { drip->end(); });
  endpoint.server(CollectionScheme::Secure)
      .route("GET", "/drip", [drip](fvtest::ServerRequest&, fvtest::ServerResponse& response) {
        response.setChunkedBody([drip](std::uint64_t, fvtest::BodySink& sink) { return drip->sendOne(sink); });
      });
  // Bytes keep arriving at every step, so the load is never idle; only the deadline counted from
  // the start can end it.
  builder.setTimeout(platform::Duration(60));
  auto outcome = send(builder.requestGetUrl(endpoint.url(CollectionScheme::Secure, "/drip"), "v=1"));
  // Once the connection has started, each step sends a byte and moves
  // time on; the analytics thread and the main queue catch up after each.
  auto step = [&](double seconds) {
    // Lets the analytics thread finish its pending work, start() included on the first step,
    // before a byte goes out.
    platform::performOn(LMA::thread(), [] {}, platform::Wait::Yes);
    ASSERT_TRUE(drip->letOneGo());
    clock->advance(platform::Duration(seconds));
    // Drains the analytics thread, so a deadline that is due has fired and complete() has posted.
    platform::performOn(LMA::thread(), [] {}, platform::Wait::Yes);
    // One pass of the main loop runs any completion that was posted.
    RunLoop::current()->runOnce(platform::Duration(0));
  };
  // Five 10 s steps bring the clock to 50 s.
  for (int i = 0; i < 5; ++i) step(10);
  // 59.5 s, just short of the 60 s timeout.
  step(9.5);
  EXPECT_EQ(outcome->calls, 0) << "still loading just before the timeout";
  // 60 s: the deadline fires and the completion is delivered within this step.
  step(0.5);
  ASSERT_EQ(outcome->calls, 1) << "ended at the timeout";
  ASSERT_TRUE(outcome->result.error);
  EXPECT_EQ(outcome->result.error->domain(), platform::kUrlErrorDomain);
  EXPECT_EQ(outcome->result.error->code(), platform::UrlErrorCode::TimedOut);
}

TEST_F(LMAURLConnectionTest, CancelCompletesOnceWithoutAnError) {
  // Held replies keep the load running, so the cancel arrives in the middle of it.
  auto& held = endpoint.route(CollectionScheme::Secure, "GET").holdReplies();
  std::shared_ptr<LMAURLConnection> connection;
  auto outcome = send(builder.requestGetUrl(kLMASecureCollectionUrl, "v=1"), &connection);
  // Waits until the server holds the request, so the connection has really started.
  ASSERT_TRUE(held.waitUntilHeld(1, 10s));
  connection->cancel();
  // The second cancel finds the connection already completed and does nothing.
  connection->cancel();
  ASSERT_TRUE(completes(*outcome));
  held.release();
  EXPECT_FALSE(outcome->result.error);
  // The reply was held, so the completion has neither a response nor a body.
  EXPECT_FALSE(outcome->result.response);
  EXPECT_TRUE(outcome->result.data.empty());

  // A later request completes after anything the cancelled one could still
  // have delivered.
  auto probe = send(builder.requestPostUrl(kLMASecureCollectionUrl, "v=1", LMARequestBuilder::Compression::None));
  ASSERT_TRUE(completes(*probe));
  EXPECT_EQ(outcome->calls, 1);
}

TEST_F(LMAURLConnectionTest, CancelBeforeTheStartSendsNothing) {
  std::shared_ptr<LMAURLConnection> connection;
  std::shared_ptr<Outcome> outcome;
  // On the analytics thread the start is queued behind the running task,
  // so the cancel comes first.
  platform::performOn(
      LMA::thread(),
      [&] {
        // send() runs on the analytics thread here, so the start that create() posts waits behind
        // this task.
        outcome = send(builder.requestGetUrl(kLMASecureCollectionUrl, "v=1"), &connection);
        // As the comment above says, the cancel comes first and completes the connection, so
        // start() returns at its completed_ check.
        connection->cancel();
      },
      platform::Wait::Yes);
  ASSERT_TRUE(completes(*outcome));
  EXPECT_EQ(outcome->calls, 1);
  EXPECT_FALSE(outcome->result.error);
  EXPECT_FALSE(outcome->result.response);
  // Nothing reached the server.
  EXPECT_TRUE(endpoint.requests().empty());
}

}  // namespace
}  // namespace fv
