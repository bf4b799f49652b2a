// Retries of LTKHTTPFetcher: which failures are tried again, after which
// delays (on the manual clock, the server's request count checked after
// every step of time), the one 401 refresh, conditional GETs sent again,
// and stops during a delay.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "http/HttpTestSupport.h"
#include "http/LTKHTTPFetchHistory.h"
#include "http/LTKHTTPFetcher.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/Thread.h"
#include "platform/storage/Sandbox.h"
#include "testing/LoopbackServer.h"
#include "testing/RefusedPort.h"
#include "testing/RunTogether.h"

namespace fv {
namespace {

using fvtest::answer;
using fvtest::Countdown;
using fvtest::FetcherNotifications;
using fvtest::FetchOutcome;
using fvtest::LoopbackServer;
using fvtest::ServerRequest;
using fvtest::ServerResponse;
using platform::Duration;
using platform::Error;
using platform::RunLoop;
using platform::UrlRequest;

class LTKHTTPFetcherRetryTest : public ::testing::Test {
 protected:
  void TearDown() override { LTKHTTPFetcher::setRetryRandomSource(nullptr); }

  std::shared_ptr<LTKHTTPFetcher> retryingFetcher(std::string_view path, double minimum = 1.5) {
    auto fetcher = LTKHTTPFetcher::fetcherWithURLString(server.url(path));
    fetcher->setRetryEnabled(true);
    fetcher->setMinRetryInterval(Duration(minimum));
    return fetcher;
  }
  void runUntil(const std::function<bool()>& done) { fvtest::runLoopUntil(*loop, done); }
  // Moves time on and runs what became due, without waiting for more.
  void advance(double seconds) {
    clock->advance(Duration(seconds));
    loop->runOnce(Duration(0));
  }
  std::size_t requestCount() { return server.requests().size(); }

  platform::ScopedTemporarySandbox sandbox;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scopedClock{clock};
  LoopbackServer server;
  std::shared_ptr<RunLoop> loop = RunLoop::current();
};

TEST_F(LTKHTTPFetcherRetryTest, DelaysGrowUntilTheNextWouldReachTheMaximumOrTooMuchTimeHasPassed) {
  server.route("GET", "/busy", answer("busy", 503));
  server.route("POST", "/gateway", answer("", 504));
  struct Case {
    const char* name;
    const char* path;
    double minimum;
    double factor;  // 0: as enabling sets it
    std::vector<double> requestTimes;
  };
  const Case cases[] = {
      // 60 s would be next: not below the maximum of a GET.
      {"GET, minimum 1.5 s", "/busy", 1.5, 0, {0, 1.5, 4.5, 10.5, 22.5, 46.5, 94.5}},
      {"GET, minimum 1.9 s", "/busy", 1.9, 0, {0, 1.9, 5.7, 13.3, 28.5, 58.9}},
      // A POST's maximum is 600 s: 768 s would be next.
      {"POST until the delay reaches 600 s", "/gateway", 1.5, 0,
       {0, 1.5, 4.5, 10.5, 22.5, 46.5, 94.5, 190.5, 382.5, 766.5}},
      // Delays that never grow: more than 3 x 600 s after the first request.
      {"POST until 1800 s have passed", "/gateway", 500, 1.0, {0, 500, 1000, 1500, 2000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.requests().clear();
    auto fetcher = retryingFetcher(c.path, c.minimum);
    if (c.factor > 0) fetcher->setRetryFactor(c.factor);
    if (std::string_view(c.path) == "/gateway") fetcher->setPostData(platform::toBytes("form=1"));
    FetcherNotifications notes(*fetcher);
    auto outcome = fvtest::beginRecording(*fetcher);

    runUntil([&] { return notes.delayStarts == 1; });
    EXPECT_EQ(requestCount(), 1u);
    for (std::size_t i = 1; i < c.requestTimes.size(); ++i) {
      const double gap = c.requestTimes[i] - c.requestTimes[i - 1];
      advance(gap - 0.01);
      EXPECT_EQ(requestCount(), i) << "before " << c.requestTimes[i] << " s";
      advance(0.01 + 1e-6);
      runUntil([&] { return notes.delayStarts == static_cast<int>(i + 1) || outcome->calls > 0; });
      EXPECT_EQ(requestCount(), i + 1) << "at " << c.requestTimes[i] << " s";
      EXPECT_EQ(outcome->calls, i + 1 == c.requestTimes.size() ? 1 : 0);
    }
    EXPECT_EQ(outcome->domain(), kLTKHTTPFetcherStatusDomain);
    EXPECT_EQ(outcome->code(), std::string_view(c.path) == "/busy" ? 503 : 504);
    EXPECT_EQ(fetcher->retryCount(), c.requestTimes.size() - 1);
    EXPECT_EQ(notes.delayStops, notes.delayStarts);
    EXPECT_EQ(notes.stops, notes.starts);
    EXPECT_FALSE(fetcher->isFetching());
    for (const auto& request : server.requests().entries()) {
      EXPECT_EQ(request.method, std::string_view(c.path) == "/busy" ? "GET" : "POST");
      if (request.method == "POST") {
        EXPECT_EQ(request.body, "form=1") << "every attempt sends the body";
      }
    }
  }
}

// Says whether it was asked, and answers as told.
struct RetryAnswering : LTKHTTPFetcherDelegate {
  explicit RetryAnswering(bool answer) : answer(answer) {}
  bool fetcherWillRetry(LTKHTTPFetcher&, bool suggested, const Error&) override {
    suggestions.push_back(suggested);
    return answer;
  }
  bool answer;
  std::vector<bool> suggestions;
};

TEST_F(LTKHTTPFetcherRetryTest, TransientFailuresAreRetriedOthersAreDeliveredAndCallersMayOverrule) {
  server.route("GET", "/error", answer("trouble", 500));
  server.route("GET", "/missing", answer("", 404));
  server.route("GET", "/login", answer("", 401));
  server.route("GET", "/busy", answer("", 503));
  auto& slow = server.route("GET", "/slow", answer("late")).holdReplies();
  server.route("GET", "/cut", answer(std::string(5000, 'c'))).cutNext(100);
  const fvtest::RefusedPort closed;
  const std::string refused = closed.url("/gone");

  struct Case {
    const char* name;
    std::string url;
    std::function<void(LTKHTTPFetcher&)> setUp;
    bool retried;
    std::string domain;  // of the first failure
    long code;
  };
  auto none = [](LTKHTTPFetcher&) {};
  auto shortTimeout = [](LTKHTTPFetcher& f) { f.mutableRequest()->setTimeout(Duration(0.3)); };
  auto blockSaysYes = [](LTKHTTPFetcher& f) { f.setRetryBlock([](bool, const Error&) { return true; }); };
  const std::string status = kLTKHTTPFetcherStatusDomain;
  const std::string url = platform::kUrlErrorDomain;
  const Case cases[] = {
      {"500", server.url("/error"), none, false, status, 500},
      {"404", server.url("/missing"), none, false, status, 404},
      {"401 without an authorizer", server.url("/login"), none, false, status, 401},
      {"a refused connection", refused, none, false, url, platform::UrlErrorCode::CannotConnectToHost},
      {"a request that timed out", server.url("/slow"), shortTimeout, true, url, platform::UrlErrorCode::TimedOut},
      {"a connection lost mid-body", server.url("/cut"), none, true, url,
       platform::UrlErrorCode::NetworkConnectionLost},
      {"a 500 the retry block retries", server.url("/error"), blockSaysYes, true, status, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.requests().clear();
    auto fetcher = LTKHTTPFetcher::fetcherWithURLString(c.url);
    fetcher->setRetryEnabled(true);
    fetcher->setMinRetryInterval(Duration(1.5));
    c.setUp(*fetcher);
    std::optional<Error> suggested;
    fetcher->setRetryBlock([&, block = fetcher->retryBlock()](bool suggestion, const Error& error) {
      suggested = error;
      return block ? block(suggestion, error) : suggestion;
    });
    FetcherNotifications notes(*fetcher);
    auto outcome = fvtest::beginRecording(*fetcher);
    runUntil([&] { return notes.delayStarts > 0 || outcome->calls > 0; });
    ASSERT_TRUE(suggested) << "the decision was asked";
    EXPECT_EQ(suggested->domain(), c.domain);
    EXPECT_EQ(suggested->code(), c.code);
    if (!c.retried) {
      EXPECT_EQ(outcome->calls, 1);
      EXPECT_EQ(outcome->domain(), c.domain);
      EXPECT_EQ(outcome->code(), c.code);
      EXPECT_EQ(notes.delayStarts, 0);
      continue;
    }
    EXPECT_EQ(outcome->calls, 0);
    EXPECT_TRUE(fetcher->isFetching()) << "a pending delay is fetching";
    const std::size_t sent = requestCount();
    advance(1.5);
    EXPECT_TRUE(server.requests().waitForCount(sent + 1, std::chrono::seconds(30))) << "tried again";
    EXPECT_EQ(fetcher->retryCount(), 1u);
    fetcher->stopFetching();
  }
  slow.release();

  // The delegate, when asked, may say no to what would be retried.
  auto delegate = std::make_shared<RetryAnswering>(false);
  auto vetoed = LTKHTTPFetcher::fetcherWithURLString(server.url("/busy"));
  vetoed->setRetryEnabled(true);
  vetoed->setRetrySelector(LTKRetryCall::ToDelegate);
  auto outcome = std::make_shared<FetchOutcome>();
  vetoed->setCompletionBlock([outcome](const LTKData&, const std::optional<Error>& error) {
    ++outcome->calls;
    outcome->error = error;
  });
  vetoed->beginFetchWithDelegate(delegate, LTKFinishedCall::None);
  runUntil([&] { return outcome->calls > 0; });
  EXPECT_EQ(delegate->suggestions, std::vector<bool>{true});
  EXPECT_EQ(outcome->code(), 503);
  EXPECT_EQ(vetoed->retryCount(), 0u);
}

// Signs with the current token; a refresh moves on to the next one.
class RefreshingAuthorizer final : public LTKFetcherAuthorizationProtocol {
 public:
  void authorizeRequest(const LTKMutableRequest& request, FinishedHandler finished) override {
    ++authorizations;
    request->setHeader("Authorization", "Bearer token" + std::to_string(token));
    finished(*this, request, std::nullopt);
  }
  void stopAuthorization() override {}
  void stopAuthorizationForRequest(const LTKMutableRequest&) override {}
  bool isAuthorizingRequest(const LTKMutableRequest&) override { return false; }
  bool isAuthorizedRequest(const LTKMutableRequest& request) override {
    return request->headers().contains("Authorization");
  }
  std::string userEmail() const override { return "user@example.test"; }
  bool primeForRefresh() override {
    ++primes;
    ++token;
    return true;
  }

  int token = 1;
  int authorizations = 0;
  int primes = 0;
};

TEST_F(LTKHTTPFetcherRetryTest, A401IsRetriedOnceWithRefreshedCredentialsAlsoWithRetriesOff) {
  server.route("GET", "/api", answer("expired", 401));
  for (bool retries : {false, true}) {
    SCOPED_TRACE(retries ? "retries on" : "retries off");
    server.requests().clear();
    auto authorizer = std::make_shared<RefreshingAuthorizer>();
    auto fetcher = LTKHTTPFetcher::fetcherWithURLString(server.url("/api"));
    fetcher->setAuthorizer(authorizer);
    if (retries) {
      fetcher->setRetryEnabled(true);
      fetcher->setMinRetryInterval(Duration(1.5));
    }
    FetcherNotifications notes(*fetcher);
    auto outcome = fvtest::beginRecording(*fetcher);
    runUntil([&] { return notes.delayStarts == 1; });
    // With retries never turned on, the delay is 0 s.
    if (retries) advance(1.5);
    runUntil([&] { return outcome->calls > 0; });

    EXPECT_EQ(outcome->code(), 401) << "the second 401 is delivered";
    EXPECT_EQ(outcome->body(), "expired");
    EXPECT_EQ(authorizer->primes, 1);
    EXPECT_EQ(authorizer->authorizations, 2) << "the stale header went, so the request was signed again";
    ASSERT_EQ(requestCount(), 2u);
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer token1");
    EXPECT_EQ(server.requests().at(1).header("Authorization"), "Bearer token2");
    EXPECT_EQ(fetcher->retryCount(), 1u);
  }
}

TEST_F(LTKHTTPFetcherRetryTest, EveryPassOfAConditionalGetTakesItsConditionFromTheHistoryAfresh) {
  auto& route = fvtest::etagRoute(server, {{"/r/doc", "fresh document"}});
  const std::string etag = "\"/r/doc\"";
  struct Case {
    const char* name;
    std::function<void(LTKHTTPFetcher&)> setUp;
    int firstStatus;  // of the first reply, 0: the route answers it
    int begins;
    // The condition of each request: a failed reply drops the entry, so
    // the pass after it goes unconditional.
    std::vector<std::string> conditions;
  };
  const Case cases[] = {
      {"retried after a 503",
       [](LTKHTTPFetcher& f) {
         f.setRetryEnabled(true);
         f.setMinRetryInterval(Duration(1.5));
       },
       503, 1, {etag, ""}},
      {"retried after a 401 refresh",
       [](LTKHTTPFetcher& f) { f.setAuthorizer(std::make_shared<RefreshingAuthorizer>()); }, 401, 1, {etag, ""}},
      {"begun again", [](LTKHTTPFetcher&) {}, 0, 2, {etag, etag}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto history = std::make_shared<LTKHTTPFetchHistory>(1000, LTKHTTPFetchHistory::CacheETaggedData::Yes);
    auto fetcherWithHistory = [&] {
      auto f = LTKHTTPFetcher::fetcherWithURLString(server.url("/r/doc"));
      f->setFetchHistory(history);
      return f;
    };
    // Ends one begin, through whatever delays its retries take.
    auto fetchToTheEnd = [&](LTKHTTPFetcher& f) {
      auto outcome = fvtest::beginRecording(f);
      for (;;) {
        runUntil([&] { return outcome->calls > 0 || f.isRetryDelayPending(); });
        if (outcome->calls > 0) return *outcome;
        advance(60);
      }
    };
    fetchToTheEnd(*fetcherWithHistory());
    server.requests().clear();

    if (c.firstStatus) route.failNext(1, c.firstStatus);
    auto fetcher = fetcherWithHistory();
    c.setUp(*fetcher);
    for (int i = 0; i < c.begins; ++i) {
      FetchOutcome outcome = fetchToTheEnd(*fetcher);
      EXPECT_FALSE(outcome.error) << "begin " << i << ": " << outcome.code();
      EXPECT_EQ(outcome.body(), "fresh document") << "begin " << i;
    }
    ASSERT_EQ(requestCount(), c.conditions.size());
    for (std::size_t i = 0; i < c.conditions.size(); ++i) {
      EXPECT_EQ(server.requests().at(i).header("If-None-Match"), c.conditions[i]) << "request " << i;
    }
    server.requests().clear();
    fetchToTheEnd(*fetcherWithHistory());
    EXPECT_EQ(server.requests().at(0).header("If-None-Match"), etag) << "the history kept its entry";
  }
}

TEST_F(LTKHTTPFetcherRetryTest, StoppingDuringADelaySendsNothingMoreAndCallsNothing) {
  server.route("GET", "/busy", answer("", 503));
  auto fetcher = retryingFetcher("/busy");
  FetcherNotifications notes(*fetcher);
  auto outcome = fvtest::beginRecording(*fetcher);
  runUntil([&] { return notes.delayStarts == 1; });
  EXPECT_TRUE(fetcher->isRetryDelayPending());

  fetcher->stopFetching();
  EXPECT_EQ(notes.delayStops, 1);
  EXPECT_FALSE(fetcher->isFetching());
  advance(100);
  advance(100);
  EXPECT_EQ(requestCount(), 1u);
  EXPECT_EQ(outcome->calls, 0);
  EXPECT_EQ(notes.delayStops, 1);
  EXPECT_EQ(notes.stops, 1);
  EXPECT_FALSE(fetcher->retryBlock()) << "the callbacks are released";

  // A public begin starts it afresh; the time limit still counts from the
  // very first request, 200 s ago.
  bool begun = false;
  auto again = fvtest::beginRecording(*fetcher, &begun);
  EXPECT_TRUE(begun);
  runUntil([&] { return again->calls > 0; });
  EXPECT_EQ(again->code(), 503);
  EXPECT_EQ(requestCount(), 2u);
  EXPECT_EQ(notes.delayStarts, 1);
}

TEST_F(LTKHTTPFetcherRetryTest, WithADelegateQueueTheDelayRunsOnTheMainRunLoop) {
  server.route("GET", "/busy", answer("", 503));
  auto fetcher = retryingFetcher("/busy");
  fetcher->setDelegateQueue(platform::DispatchQueue::serial("retry.test"));
  FetcherNotifications notes(*fetcher);
  auto outcome = fvtest::beginRecording(*fetcher);
  // The failure arrives on the queue, which hands the delay to this loop
  // (which has no source of its own to wait for meanwhile).
  loop->runUntil([&] { return notes.delayStarts == 1; });
  advance(1.4);
  EXPECT_EQ(requestCount(), 1u);
  advance(0.1 + 1e-6);
  EXPECT_TRUE(server.requests().waitForCount(2, std::chrono::seconds(30)));
  EXPECT_EQ(fetcher->retryCount(), 1u);
  fetcher->stopFetching();
  EXPECT_EQ(outcome->calls, 0);
}

TEST_F(LTKHTTPFetcherRetryTest, EnablingResetsTheParametersAndUnsetMaximumsSuitTheRequest) {
  auto fetcher = LTKHTTPFetcher::fetcherWithURLString("http://h.test/x");
  EXPECT_FALSE(fetcher->isRetryEnabled());
  EXPECT_EQ(fetcher->minRetryInterval(), Duration(0));
  EXPECT_EQ(fetcher->retryFactor(), 0.0);

  fetcher->setMaxRetryInterval(Duration(30));
  std::uint32_t random = 0xABCD8000;
  LTKHTTPFetcher::setRetryRandomSource([&] { return random; });
  fetcher->setRetryEnabled(true);
  EXPECT_EQ(fetcher->maxRetryInterval(), Duration(-1.0)) << "a maximum set before enabling is lost";
  EXPECT_EQ(fetcher->minRetryInterval(), Duration(1.0 + 0x8000 / 65535.0)) << "the low 16 bits";
  EXPECT_EQ(fetcher->retryFactor(), 2.0);
  EXPECT_EQ(fetcher->nextRetryInterval(), fetcher->minRetryInterval());
  for (auto [bits, minimum] : {std::pair<std::uint32_t, double>{0x12340000, 1.0}, {0xFFFF, 2.0}}) {
    random = bits;
    fetcher->setMinRetryInterval(Duration(0));
    EXPECT_EQ(fetcher->minRetryInterval(), Duration(minimum));
  }
  fetcher->setMinRetryInterval(Duration(3));
  EXPECT_EQ(fetcher->minRetryInterval(), Duration(3));

  for (double unset : {0.0, -5.0}) {
    fetcher->setMaxRetryInterval(Duration(unset));
    EXPECT_EQ(fetcher->maxRetryInterval(), Duration(-1.0));
  }
  fetcher->setMaxRetryInterval(Duration(15));
  fetcher->setRetryEnabled(false);
  fetcher->setRetryEnabled(true);
  EXPECT_EQ(fetcher->maxRetryInterval(), Duration(-1.0)) << "turned on again, from off";

  // The first begin sets an unset maximum by what the request does (the
  // server answers 404, which is not retried).
  struct Case {
    const char* name;
    const char* method;
    std::optional<std::string> override;
    bool body;
    double maximum;
  };
  const Case cases[] = {
      {"GET", "GET", std::nullopt, false, 60},
      {"HEAD", "HEAD", std::nullopt, false, 60},
      {"a GET with a body", "GET", std::nullopt, true, 600},
      {"PUT", "PUT", std::nullopt, false, 600},
      {"a POST that overrides to GET", "POST", "GET", false, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UrlRequest request(*platform::Url::parse(server.url("/any")));
    request.setMethod(c.method);
    if (c.override) request.setHeader("X-HTTP-Method-Override", *c.override);
    auto f = LTKHTTPFetcher::fetcherWithRequest(request);
    if (c.body) f->setPostData(platform::toBytes("b"));
    f->setRetryEnabled(true);
    auto outcome = fvtest::beginRecording(*f);
    EXPECT_EQ(f->maxRetryInterval(), Duration(c.maximum));
    runUntil([&] { return outcome->calls > 0; });
  }
}

// --- Threads.

TEST_F(LTKHTTPFetcherRetryTest, ADelayEndingWhileAnotherThreadStopsTheFetchNeverBeginsItAgain) {
  server.route("GET", "/busy", answer("", 503));
  platform::Thread worker("retry worker");
  worker.start();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto fetcher = retryingFetcher("/busy");
    Countdown delays;
    auto observer = platform::NotificationCenter::defaultCenter().observe(
        kLTKHTTPFetcherRetryDelayStartedNotification, fetcher.get(), [&](auto&) { delays.add(); });
    std::atomic<int> calls{0};
    platform::performOn(
        worker, [&] { fetcher->beginFetchWithCompletionHandler([&](const LTKData&, const auto&) { ++calls; }); },
        platform::Wait::Yes);
    ASSERT_TRUE(delays.waitFor(1));

    // The delay ends on the worker while this side stops the fetch.
    fvtest::runTogether({[&] { clock->advance(Duration(2)); }, [&] { fetcher->stopFetching(); }});
    platform::performOn(worker, [] {}, platform::Wait::Yes);
    EXPECT_FALSE(fetcher->isFetching());
    EXPECT_FALSE(fetcher->isRetryDelayPending());
    EXPECT_EQ(calls, 0);
  }
}

}  // namespace
}  // namespace fv
