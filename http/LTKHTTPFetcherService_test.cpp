// LTKHTTPFetcherService: settings handed to its fetchers, at most so many
// running fetchers a host with the rest waiting by priority, and the
// service's tables staying whole while fetchers stop on other threads.

#include "http/LTKHTTPFetcherService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "http/HttpTestSupport.h"
#include "platform/net/NetworkSettings.h"
#include "platform/runtime/Thread.h"
#include "platform/storage/Sandbox.h"
#include "testing/LoopbackServer.h"
#include "testing/RunTogether.h"

namespace fv {
namespace {

using fvtest::answer;
using fvtest::Countdown;
using fvtest::FetchOutcome;
using fvtest::LoopbackServer;
using platform::Duration;
using platform::Error;
using platform::RunLoop;
using platform::Url;
using platform::UrlRequest;
using Fetchers = std::vector<std::shared_ptr<LTKHTTPFetcher>>;

constexpr auto kHeld = std::chrono::seconds(30);

class LTKHTTPFetcherServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A second host name on the same server.
    platform::NetworkSettings::addConnectOverride({"second.test", server.port(), "127.0.0.1", server.port()});
  }
  void TearDown() override {
    service->stopAllFetchers();
    platform::NetworkSettings::clearConnectOverrides();
    LTKHTTPFetcher::setConnectionClass(nullptr);
  }

  std::shared_ptr<LTKHTTPFetcher> fetcherFor(std::string_view path) { return service->fetcherWithURLString(server.url(path)); }
  std::shared_ptr<FetchOutcome> start(const std::shared_ptr<LTKHTTPFetcher>& fetcher) {
    bool begun = false;
    auto outcome = fvtest::beginRecording(*fetcher, &begun);
    EXPECT_TRUE(begun) << "a held-back fetcher begins too";
    return outcome;
  }
  void runUntil(const std::function<bool()>& done) { fvtest::runLoopUntil(*loop, done); }
  // A limit of one fetcher a host, its place taken by a fetch of "/first"
  // that the server holds until released; "/quick" answers at once.
  struct Occupied {
    fvtest::Route& first;
    std::shared_ptr<FetchOutcome> outcome;
  };
  Occupied occupyTheOnlyPlace() {
    auto& first = server.route("GET", "/first", answer("")).holdReplies();
    server.route("GET", "/quick", answer("quick"));
    service->setMaxRunningFetchersPerHost(1);
    auto outcome = start(fetcherFor("/first"));
    EXPECT_TRUE(first.waitUntilHeld(1, kHeld));
    return {first, outcome};
  }
  std::vector<std::string> requestedPaths() {
    std::vector<std::string> paths;
    for (const auto& request : server.requests().entries()) paths.push_back(request.path);
    return paths;
  }

  platform::ScopedTemporarySandbox sandbox;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scopedClock{clock};
  LoopbackServer server;
  std::shared_ptr<RunLoop> loop = RunLoop::current();
  std::shared_ptr<LTKHTTPFetcherService> service = LTKHTTPFetcherService::create();
};

TEST_F(LTKHTTPFetcherServiceTest, TheEleventhFetcherOfAHostWaitsForOneOfTheTenAndAnotherHostGoesAtOnce) {
  // Two servers on one host: the service counts them together, while the
  // platform's own limit of connections a server stays out of the way.
  LoopbackServer sameHost;
  auto& first = server.route("GET", "/first", answer("first")).holdReplies();
  auto& held = server.route("GET", "/held", answer("held")).holdReplies();
  auto& heldThere = sameHost.route("GET", "/held", answer("held")).holdReplies();
  server.route("GET", "/other", answer("other"));
  EXPECT_EQ(service->maxRunningFetchersPerHost(), 10u);

  auto firstFetcher = fetcherFor("/first");
  auto firstOutcome = start(firstFetcher);
  for (int i = 0; i < 4; ++i) start(fetcherFor("/held"));
  for (int i = 0; i < 5; ++i) start(service->fetcherWithURLString(sameHost.url("/held")));
  auto eleventh = fetcherFor("/held");
  start(eleventh);
  ASSERT_TRUE(first.waitUntilHeld(1, kHeld));
  ASSERT_TRUE(held.waitUntilHeld(4, kHeld));
  ASSERT_TRUE(heldThere.waitUntilHeld(5, kHeld));
  EXPECT_EQ(service->numberOfRunningFetchers(), 10u);
  EXPECT_EQ(service->numberOfDelayedFetchers(), 1u);
  EXPECT_TRUE(service->isDelayingFetcher(eleventh));
  EXPECT_TRUE(eleventh->isFetching());

  auto other = service->fetcherWithURLString("http://second.test:" + std::to_string(server.port()) + "/other");
  auto otherOutcome = start(other);
  runUntil([&] { return otherOutcome->calls > 0; });
  EXPECT_EQ(otherOutcome->body(), "other");
  EXPECT_EQ(server.requests().size(), 6u) << "all but the eleventh";

  first.release();
  runUntil([&] { return firstOutcome->calls > 0; });
  EXPECT_TRUE(held.waitUntilHeld(5, kHeld)) << "the eleventh went once the first had finished";
  EXPECT_EQ(service->numberOfRunningFetchers(), 10u);
  EXPECT_EQ(service->numberOfDelayedFetchers(), 0u);
  EXPECT_EQ(service->runningHosts().count("second.test"), 0u) << "an emptied host is dropped";
  service->stopAllFetchers();
  held.release();
  heldThere.release();
}

TEST_F(LTKHTTPFetcherServiceTest, WaitingFetchersStartByLowestPriorityThenByArrival) {
  server.route("GET", fvtest::PathMatch::prefix("/q/"), answer("ok"));
  auto [first, firstOutcome] = occupyTheOnlyPlace();
  std::vector<std::shared_ptr<FetchOutcome>> outcomes;
  for (auto [path, priority] : {std::pair{"/q/5", 5}, {"/q/-1a", -1}, {"/q/-1b", -1}, {"/q/0", 0}}) {
    auto fetcher = fetcherFor(path);
    fetcher->setServicePriority(priority);
    outcomes.push_back(start(fetcher));
  }
  EXPECT_EQ(service->numberOfDelayedFetchers(), 4u);

  first.release();
  runUntil([&] { return std::all_of(outcomes.begin(), outcomes.end(), [](auto& o) { return o->calls > 0; }); });
  EXPECT_EQ(requestedPaths(), (std::vector<std::string>{"/first", "/q/-1a", "/q/-1b", "/q/0", "/q/5"}));
  EXPECT_EQ(service->numberOfFetchers(), 0u);
  EXPECT_TRUE(service->runningHosts().empty());
  EXPECT_TRUE(service->delayedHosts().empty());
}

TEST_F(LTKHTTPFetcherServiceTest, StoppingAWaitingFetcherOrAllOfThemPromotesNobody) {
  auto [first, runningOutcome] = occupyTheOnlyPlace();
  auto running = service->runningHosts().at("127.0.0.1").front();
  auto stopped = fetcherFor("/quick");
  auto waiting = fetcherFor("/quick");
  auto stoppedOutcome = start(stopped);
  auto waitingOutcome = start(waiting);

  stopped->stopFetching();
  EXPECT_FALSE(stopped->isFetching());
  EXPECT_EQ(service->numberOfRunningFetchers(), 1u);
  EXPECT_EQ(service->numberOfDelayedFetchers(), 1u);
  EXPECT_TRUE(service->isDelayingFetcher(waiting));

  service->stopAllFetchers();
  EXPECT_EQ(service->numberOfFetchers(), 0u);
  first.release();
  // A fetch of another service on the same loop has ended: whatever the
  // stopped ones could still have done has happened.
  auto probe = LTKHTTPFetcher::fetcherWithURLString(server.url("/quick"));
  auto probeOutcome = start(probe);
  runUntil([&] { return probeOutcome->calls > 0; });
  EXPECT_EQ(requestedPaths(), (std::vector<std::string>{"/first", "/quick"})) << "the probe's only";
  EXPECT_FALSE(waiting->isFetching());
  EXPECT_FALSE(running->isFetching());
  EXPECT_EQ(runningOutcome->calls + stoppedOutcome->calls + waitingOutcome->calls, 0);
}

TEST_F(LTKHTTPFetcherServiceTest, AdmissionTracksFetchersOnceByTheHostOfTheirURL) {
  auto& held = server.route("GET", "/held", answer("")).holdReplies();
  auto running = fetcherFor("/held");
  start(running);
  ASSERT_TRUE(held.waitUntilHeld(1, kHeld));
  EXPECT_EQ(running->serviceHost(), "127.0.0.1");
  EXPECT_EQ(running->thread(), loop);
  EXPECT_TRUE(service->fetcherShouldBeginFetching(running)) << "admitted again";
  EXPECT_EQ(service->numberOfRunningFetchers(), 1u) << "but not twice";

  service->setMaxRunningFetchersPerHost(1);
  auto file = service->fetcherWithURLString("file:///tmp/report.txt");
  EXPECT_TRUE(service->fetcherShouldBeginFetching(file));
  EXPECT_EQ(file->serviceHost(), "localhost");
  ASSERT_EQ(service->runningHosts().count("localhost"), 1u);
  service->fetcherDidStop(file);
  EXPECT_FALSE(file->serviceHost());
  EXPECT_FALSE(file->thread());
  EXPECT_EQ(service->runningHosts().count("localhost"), 0u);

  for (int i = 0; i < 2; ++i) {
    auto hostless = service->fetcherWithURLString("urn:example:thing");
    EXPECT_TRUE(service->fetcherShouldBeginFetching(hostless)) << "never held back";
    EXPECT_FALSE(hostless->serviceHost());
  }
  EXPECT_EQ(service->numberOfFetchers(), 1u);
  service->stopAllFetchers();
  held.release();
}

TEST_F(LTKHTTPFetcherServiceTest, LoweringTheLimitToZeroLetsEveryWaitingFetcherStart) {
  auto [first, firstOutcome] = occupyTheOnlyPlace();
  auto b = start(fetcherFor("/quick"));
  auto c = start(fetcherFor("/quick"));
  EXPECT_EQ(service->numberOfDelayedFetchers(), 2u);

  service->setMaxRunningFetchersPerHost(0);
  first.release();
  runUntil([&] { return firstOutcome->calls > 0; });
  EXPECT_EQ(service->numberOfDelayedFetchers(), 0u) << "both started when the first stopped";
  runUntil([&] { return b->calls > 0 && c->calls > 0; });
  EXPECT_EQ(b->body(), "quick");
  EXPECT_EQ(c->body(), "quick");
}

// Keeps the service it is given without keeping it alive.
class ServiceKeepingAuthorizer final : public LTKFetcherAuthorizationProtocol {
 public:
  void authorizeRequest(const LTKMutableRequest& request, FinishedHandler finished) override {
    finished(*this, request, std::nullopt);
  }
  void stopAuthorization() override {}
  void stopAuthorizationForRequest(const LTKMutableRequest&) override {}
  bool isAuthorizingRequest(const LTKMutableRequest&) override { return false; }
  bool isAuthorizedRequest(const LTKMutableRequest&) override { return true; }
  std::string userEmail() const override { return ""; }
  std::shared_ptr<LTKHTTPFetcherServiceProtocol> fetcherService() const override { return service_.lock(); }
  void setFetcherService(const std::shared_ptr<LTKHTTPFetcherServiceProtocol>& service) override { service_ = service; }

 private:
  std::weak_ptr<LTKHTTPFetcherServiceProtocol> service_;
};

class TaggedFetcher : public LTKHTTPFetcher {
 public:
  static std::shared_ptr<TaggedFetcher> fetcherWithRequest(std::optional<UrlRequest> request) {
    return std::shared_ptr<TaggedFetcher>(new TaggedFetcher(std::move(request)));
  }

 private:
  using LTKHTTPFetcher::LTKHTTPFetcher;
};

TEST_F(LTKHTTPFetcherServiceTest, FetchersTakeTheServicesSettingsButKeepTheirOwnUserAgentAndTimeout) {
  EXPECT_EQ(service->cookieStorageMethod(), LTKCookieStorageMethod::FetchHistory);
  ASSERT_TRUE(service->fetchHistory());
  EXPECT_EQ(service->timeout(), Duration(0));
  EXPECT_FALSE(service->userAgent());

  auto queue = platform::DispatchQueue::serial("service.test");
  auto authorizer = std::make_shared<ServiceKeepingAuthorizer>();
  service->setUserAgent("service-agent/1");
  service->setDelegateQueue(queue);
  service->setCredential(platform::UrlCredential{"user", "password"});
  service->setProxyCredential(platform::UrlCredential{"proxy", "secret"});
  service->setCookieStorageMethod(LTKCookieStorageMethod::None);
  service->setShouldFetchInBackground(true);
  service->setAuthorizer(authorizer);

  UrlRequest own(*Url::parse("http://h.test/own"));
  own.setHeader("User-Agent", "own-agent/2");
  own.setTimeout(Duration(7));
  auto kept = service->fetcherWithRequest(own);
  EXPECT_EQ(kept->mutableRequest()->header("User-Agent"), "own-agent/2");
  EXPECT_EQ(kept->mutableRequest()->timeout(), Duration(7)) << "a service timeout of 0 leaves it";

  service->setTimeout(Duration(30));
  auto given = service->fetcherOfClassWithRequest<TaggedFetcher>(UrlRequest(*Url::parse("http://h.test/given")));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->mutableRequest()->header("User-Agent"), "service-agent/1");
  EXPECT_EQ(given->mutableRequest()->timeout(), Duration(30));
  EXPECT_EQ(given->fetchHistory(), service->fetchHistory());
  EXPECT_EQ(given->cookieStorageMethod(), LTKCookieStorageMethod::None) << "the service's method, not the history's";
  EXPECT_EQ(given->delegateQueue(), queue);
  EXPECT_EQ(given->credential()->user, "user");
  EXPECT_EQ(given->proxyCredential()->user, "proxy");
  EXPECT_TRUE(given->shouldFetchInBackground());
  EXPECT_EQ(given->authorizer(), authorizer);
  EXPECT_EQ(given->service(), service);

  // The history's settings go through the service.
  service->setShouldCacheETaggedData(true);
  EXPECT_TRUE(service->fetchHistory()->shouldCacheETaggedData());
  EXPECT_TRUE(service->shouldRememberETags());
  service->setETaggedDataCacheCapacity(4096);
  EXPECT_EQ(service->fetchHistory()->memoryCapacity(), 4096u);
  platform::HttpCookie cookie;
  cookie.name = "session";
  cookie.value = "1";
  cookie.domain = "h.test";
  service->fetchHistory()->ownCookieStorage()->setCookies({cookie});
  service->clearHistory();
  EXPECT_TRUE(service->fetchHistory()->ownCookieStorage()->cookies().empty());

  // The authorizer makes its own fetchers through the service it was given.
  EXPECT_EQ(authorizer->fetcherService(), service);
  auto next = std::make_shared<ServiceKeepingAuthorizer>();
  service->setAuthorizer(next);
  EXPECT_FALSE(authorizer->fetcherService()) << "the replaced one is let go";
  EXPECT_EQ(next->fetcherService(), service);
  kept.reset();
  given.reset();
  service.reset();
  EXPECT_FALSE(next->fetcherService());
  service = LTKHTTPFetcherService::create();
}

TEST_F(LTKHTTPFetcherServiceTest, IssuedFetchersAreFoundByTheirWholeURLRunningOnesFirst) {
  auto& held = server.route("GET", "/doc", answer("")).holdReplies();
  service->setMaxRunningFetchersPerHost(2);
  auto one = fetcherFor("/doc?x=1");
  auto two = fetcherFor("/doc?x=2");
  auto oneAgain = fetcherFor("/doc?x=1");
  for (const auto& f : {oneAgain, one, two}) start(f);
  ASSERT_TRUE(held.waitUntilHeld(2, kHeld));

  EXPECT_EQ(service->issuedFetchersWithRequestURL(*Url::parse(server.url("/doc?x=1"))), (Fetchers{oneAgain, one}));
  EXPECT_EQ(service->issuedFetchersWithRequestURL(*Url::parse(server.url("/doc?x=2"))), (Fetchers{two}));
  EXPECT_TRUE(service->issuedFetchersWithRequestURL(*Url::parse(server.url("/doc?x=3"))).empty());
  EXPECT_TRUE(service->issuedFetchersWithRequestURL(*Url::parse("urn:example:doc")).empty());
  service->stopAllFetchers();
  held.release();
}

TEST_F(LTKHTTPFetcherServiceTest, WaitingForAllFetchersRunsTheLoopUntilNoneIsTrackedOrTimeIsUp) {
  service->waitForCompletionOfAllFetchersWithTimeout(Duration(60));  // none: at once

  server.route("GET", "/quick", answer("quick"));
  auto outcome = start(fetcherFor("/quick"));
  service->waitForCompletionOfAllFetchersWithTimeout(Duration(60));
  EXPECT_EQ(outcome->calls, 1);
  EXPECT_EQ(service->numberOfFetchers(), 0u);

  auto& held = server.route("GET", "/held", answer("")).holdReplies();
  auto late = start(fetcherFor("/held"));
  std::thread ticker([&] {
    held.waitUntilHeld(1, kHeld);
    clock->awaitSleepers(1);
    clock->advance(Duration(5));
  });
  service->waitForCompletionOfAllFetchersWithTimeout(Duration(5));
  ticker.join();
  EXPECT_EQ(late->calls, 0);
  EXPECT_EQ(service->numberOfFetchers(), 1u);
  service->stopAllFetchers();
  held.release();
}

// --- Fetchers that cannot start when their turn comes.

TEST_F(LTKHTTPFetcherServiceTest, PromotionsThatFailAtOnceOnOtherThreadsLeaveTheTablesWhole) {
  // Connections to "/fail" cannot be made: their begin fails at once.
  LTKHTTPFetcher::setConnectionClass([](UrlRequest request, std::weak_ptr<platform::UrlConnectionDelegate> delegate,
                                        const LTKConnectionTarget& target) -> std::shared_ptr<platform::UrlConnection> {
    if (request.url().path() == "/fail") return nullptr;
    return platform::UrlConnection::start(std::move(request), std::move(delegate), target.queue);
  });
  auto& held = server.route("GET", "/held", answer("held")).holdReplies();
  service->setDelegateQueue(platform::DispatchQueue::global());
  service->setMaxRunningFetchersPerHost(1);

  constexpr int kWaiting = 9;
  Countdown finished;
  std::mutex mutex;
  std::vector<long> codes;  // guarded by `mutex`
  auto begin = [&](const std::string& path) {
    auto fetcher = fetcherFor(path);
    fetcher->beginFetchWithCompletionHandler([&](const LTKData&, const std::optional<Error>& error) {
      {
        std::lock_guard lock(mutex);
        codes.push_back(error ? error->code() : 0);
      }
      finished.add();
    });
  };
  begin("/held");
  ASSERT_TRUE(held.waitUntilHeld(1, kHeld));
  std::vector<std::function<void()>> beginners(3, [&] {
    for (int i = 0; i < kWaiting / 3; ++i) begin("/fail");
  });
  fvtest::runTogether(beginners);
  EXPECT_EQ(service->numberOfDelayedFetchers(), static_cast<std::size_t>(kWaiting));

  // Each failure stops its fetcher on a queue thread, which promotes the
  // next, while another thread reads the tables.
  std::atomic<bool> overLimit{false};
  fvtest::runTogether({[&] { held.release(); },
                       [&] {
                         while (finished.count() < kWaiting + 1) {
                           if (service->numberOfRunningFetchers() > 1) overLimit = true;
                           for (const auto& [host, fetchers] : service->runningHosts()) {
                             if (fetchers.empty()) overLimit = true;
                           }
                           std::this_thread::yield();
                         }
                       }});
  ASSERT_TRUE(finished.waitFor(kWaiting + 1));
  EXPECT_FALSE(overLimit);
  service->waitForCompletionOfAllFetchersWithTimeout(Duration(60));
  EXPECT_EQ(service->numberOfFetchers(), 0u);
  EXPECT_TRUE(service->runningHosts().empty());
  EXPECT_TRUE(service->delayedHosts().empty());
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), static_cast<long>(LTKHTTPFetcherErrorCode::DownloadFailed)),
            kWaiting);
}

TEST_F(LTKHTTPFetcherServiceTest, AFetcherWaitingForAThreadThatHasEndedFailsAndFreesItsPlace) {
  auto [first, firstOutcome] = occupyTheOnlyPlace();
  std::shared_ptr<FetchOutcome> orphaned;
  {
    platform::Thread worker("service worker");
    worker.start();
    platform::performOn(worker, [&] { orphaned = start(fetcherFor("/quick")); }, platform::Wait::Yes);
  }  // the worker's thread ends with its fetcher still waiting
  auto next = start(fetcherFor("/quick"));
  EXPECT_EQ(service->numberOfDelayedFetchers(), 2u);

  first.release();
  runUntil([&] { return firstOutcome->calls > 0 && orphaned->calls > 0 && next->calls > 0; });
  EXPECT_EQ(orphaned->domain(), kLTKHTTPFetcherErrorDomain);
  EXPECT_EQ(orphaned->code(), static_cast<long>(LTKHTTPFetcherErrorCode::DownloadFailed));
  EXPECT_EQ(next->body(), "quick") << "the place was freed for the next";
  EXPECT_EQ(service->numberOfFetchers(), 0u);
  EXPECT_EQ(requestedPaths(), (std::vector<std::string>{"/first", "/quick"}));
}

}  // namespace
}  // namespace fv
