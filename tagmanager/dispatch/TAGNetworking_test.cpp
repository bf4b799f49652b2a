/*
 * Drives TAGNetworking against the local pixel collector of fvtest::PixelTestWorld, checking the
 * shape of a request, the one-at-a-time order of the queue, cancellation, which redirects are
 * followed, endless bodies, time-outs and reachability reporting. Completions is the recorder
 * these tests share: each completion it hands out appends a Call under its mutex and wakes
 * waitFor, which the test thread blocks on before reading calls(). Its watched operation lets a
 * completion note whether a later operation had already begun. Checks of a finished operation's
 * response and error run inside TAGDispatchUtil::background with Wait::Yes, so the test goes on
 * only after that block has run.
 */
#include "tagmanager/dispatch/TAGNetworking.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/net/UrlError.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/dispatch/TAGDispatchUtil.h"

namespace fv {
namespace {

using namespace std::chrono_literals;
using fvtest::PixelScheme;
namespace R = platform::ReachabilityFlag;

// What completions were called with, and on which thread. Any thread.
class Completions {
 public:
  // One recorded completion; the shared_ptr keeps the operation alive here, so tests can read its
  // state after the queue has let it go.
  struct Call {
    std::shared_ptr<TAGNetOperation> operation;
    std::string thread;
    // Whether the watched operation had started when this one ended.
    bool watchedStarted = false;
  };

  // The returned completion captures this, not a copy; the fixture declares completions before
  // network, so network is destroyed first and the recorder outlives it.
  TAGNetOperation::Completion record() {
    return [this](const std::shared_ptr<TAGNetOperation>& operation) {
      std::lock_guard lock(mutex_);
      // watchedStarted is sampled when the completion runs: in OperationsRunOneAfterTheOther the
      // first operation's completion must see the second neither executing nor finished.
      calls_.push_back({operation, platform::Thread::currentName(),
                        watched_ && (watched_->isExecuting() || watched_->isFinished())});
      changed_.notify_all();
    };
  }
  // Taken under the mutex because the completion reads watched_ on TAGThread while the test thread
  // sets it.
  void watch(std::shared_ptr<TAGNetOperation> operation) {
    std::lock_guard lock(mutex_);
    watched_ = std::move(operation);
  }
  // The predicate form returns at once if enough calls were already recorded and ignores spurious
  // wake-ups; it gives false after the timeout, 20 s by default, which the tests' ASSERT_TRUE
  // turns into a failure.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
  }
  // A copy taken under the lock, so the test can index it while later completions keep appending.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::shared_ptr<TAGNetOperation> watched_;
};

class TAGNetworkingTest : public ::testing::Test {
 protected:
  platform::Url url(PixelScheme scheme, std::string_view target) {
    // Dereferences the parse result directly: the collector's URLs are expected to parse.
    return *platform::Url::parse(world.collector.url(scheme, target));
  }
  // The response status of a finished operation; 0 without a response.
  static int statusOf(const Completions::Call& call) {
    // Example: a cancelled or timed-out operation has no response, so this gives 0 rather than a
    // status.
    return call.operation->response() ? call.operation->response()->statusCode() : 0;
  }

  fvtest::PixelTestWorld world;
  Completions completions;
  // Made after world, whose configured host the reachability test expects create() to be watching.
  std::shared_ptr<TAGNetworking> network = TAGNetworking::create();
};

TEST_F(TAGNetworkingTest, ARequestIsAnUncachedGetWithTheUserAgentAndATimeout) {
  // The request is only built here, not sent; 30 s is kRequestTimeout, since nothing has shortened
  // it on this fresh network.
  const auto request = network->requestWithURL(url(PixelScheme::Plain, "/p?a=1"));
  EXPECT_EQ(request.method(), "GET");
  EXPECT_EQ(request.cachePolicy(), platform::UrlCachePolicy::ReloadIgnoringLocalAndRemoteCacheData);
  EXPECT_EQ(request.timeout(), platform::Duration(30));
  EXPECT_EQ(request.header("User-Agent"), TAGDispatchUtil::userAgentString());

  // Then a real send over the secure route: the completion must arrive on TAGThread with the
  // operation finished and no longer executing.
  network->sendURL(url(PixelScheme::Secure, "/p?a=1"), completions.record());
  ASSERT_TRUE(completions.waitFor(1));
  auto call = completions.calls().front();
  EXPECT_EQ(call.thread, "TAGThread");
  EXPECT_EQ(statusOf(call), 200);
  EXPECT_TRUE(call.operation->isFinished());
  EXPECT_FALSE(call.operation->isExecuting());
  // The collector must have seen exactly one hit, carrying the same User-Agent and the query
  // unchanged.
  ASSERT_EQ(world.collector.hits().size(), 1u);
  EXPECT_EQ(world.collector.hits()[0].userAgent, TAGDispatchUtil::userAgentString());
  EXPECT_EQ(world.collector.hits()[0].query, "a=1");
}

TEST_F(TAGNetworkingTest, OperationsRunOneAfterTheOther) {
  // Holding replies keeps the first operation running; draining TAGThread gives a queue that would
  // start the second early the chance to do so before the checks.
  world.collector.route(PixelScheme::Plain).holdReplies();
  auto first = network->sendURL(url(PixelScheme::Plain, "/first"), completions.record());
  auto second = network->sendURL(url(PixelScheme::Plain, "/second"), completions.record());
  completions.watch(second);
  ASSERT_TRUE(world.collector.route(PixelScheme::Plain).waitUntilHeld(1, 10s));
  fvtest::drainTagThread();
  EXPECT_TRUE(first->isExecuting());
  EXPECT_FALSE(second->isExecuting());
  EXPECT_EQ(world.collector.server(PixelScheme::Plain).requests().size(), 1u);

  // Released, the first finishes and then the second runs; the completion order and watchedStarted
  // show the second did not start early.
  world.collector.route(PixelScheme::Plain).release();
  ASSERT_TRUE(completions.waitFor(2));
  auto calls = completions.calls();
  EXPECT_EQ(calls[0].operation, first);
  EXPECT_FALSE(calls[0].watchedStarted) << "the second started before the first had finished";
  EXPECT_EQ(calls[1].operation, second);
  EXPECT_EQ(statusOf(calls[1]), 200);
}

TEST_F(TAGNetworkingTest, CancellingARunningOperationCompletesItOnceWithoutAResponse) {
  world.collector.route(PixelScheme::Plain).holdReplies();
  auto operation = network->sendURL(url(PixelScheme::Plain, "/held"), completions.record());
  ASSERT_TRUE(world.collector.route(PixelScheme::Plain).waitUntilHeld(1, 10s));
  // Cancelling twice must still yield a single completion, which the exact count of two calls
  // below confirms.
  operation->cancel();
  operation->cancel();
  ASSERT_TRUE(completions.waitFor(1));
  // Released only after the cancelled completion, so the held reply cannot reach the operation
  // first.
  world.collector.route(PixelScheme::Plain).release();
  // A later operation still runs: the queue moved on.
  network->sendURL(url(PixelScheme::Plain, "/after"), completions.record());
  ASSERT_TRUE(completions.waitFor(2));
  auto calls = completions.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, operation);
  EXPECT_TRUE(operation->isCancelled());
  EXPECT_TRUE(operation->isFinished());
  // Drained first so TAGThread has settled the cancelled operation before its response and error
  // are read.
  fvtest::drainTagThread();
  TAGDispatchUtil::background(
      [&] {
        EXPECT_FALSE(operation->response());
        EXPECT_FALSE(operation->error());
      },
      platform::Wait::Yes);
  EXPECT_EQ(statusOf(calls[1]), 200);
}

TEST_F(TAGNetworkingTest, RedirectsAreFollowedOnlyToHttpOrHttpsAndNeverDownToPlainHttp) {
  auto& collector = world.collector;
  // Three routes: a secure hop to a final answering 204, a redirect to a file URL, and a
  // secure-to-plain downgrade whose target query marks any request that gets through.
  collector.answerWith("/final", 204);
  collector.redirect("/hop", collector.url(PixelScheme::Secure, "/final?x=1"));
  collector.redirect("/file", "file:///etc/hostname");
  collector.redirect("/down", collector.url(PixelScheme::Plain, "/final?leaked=1"));

  network->sendURL(url(PixelScheme::Secure, "/hop"), completions.record());
  network->sendURL(url(PixelScheme::Plain, "/file"), completions.record());
  network->sendURL(url(PixelScheme::Secure, "/down"), completions.record());
  ASSERT_TRUE(completions.waitFor(3));
  auto calls = completions.calls();
  fvtest::drainTagThread();
  TAGDispatchUtil::background(
      [&] {
        // Followed: the final response is the one reported.
        EXPECT_EQ(statusOf(calls[0]), 204);
        EXPECT_EQ(calls[0].operation->response()->url().query(), "x=1");
        // To file: the load fails; nothing of the file is read.
        EXPECT_FALSE(calls[1].operation->response());
        ASSERT_TRUE(calls[1].operation->error());
        EXPECT_EQ(calls[1].operation->error()->code(), platform::UrlErrorCode::UnsupportedUrl);
        // From https to http: refused, so the redirect itself is the answer.
        EXPECT_EQ(statusOf(calls[2]), 302);
      },
      platform::Wait::Yes);
  // No hit carries the marker, so the downgraded target was never requested.
  for (const auto& hit : collector.hits()) EXPECT_EQ(hit.query.find("leaked"), std::string::npos);
}

TEST_F(TAGNetworkingTest, AnEndlessBodyIsNotWaitedFor) {
  world.collector.sendEndlessBody("/endless");
  network->sendURL(url(PixelScheme::Plain, "/endless"), completions.record());
  ASSERT_TRUE(completions.waitFor(1));
  auto call = completions.calls().front();
  EXPECT_EQ(statusOf(call), 200);
  // The server stops once the connection is gone; far less than the body
  // buffers of a connection that kept reading.
  EXPECT_LT(world.collector.endlessBytesSent(), 64u << 20);
}

TEST_F(TAGNetworkingTest, AHeldRequestFailsAtItsTimeOut) {
  // Shortened to 0.3 s so the held reply outlasts it quickly.
  network->setRequestTimeout(platform::Duration(0.3));
  world.collector.route(PixelScheme::Plain).holdReplies();
  network->sendURL(url(PixelScheme::Plain, "/held"), completions.record());
  ASSERT_TRUE(completions.waitFor(1));
  // Released after the completion, so the late reply cannot turn the failure into a response.
  world.collector.route(PixelScheme::Plain).release();
  auto call = completions.calls().front();
  TAGDispatchUtil::background(
      [&] {
        EXPECT_FALSE(call.operation->response());
        ASSERT_TRUE(call.operation->error());
        EXPECT_EQ(call.operation->error()->code(), platform::UrlErrorCode::TimedOut);
      },
      platform::Wait::Yes);
}

TEST(TAGNetReachabilityTest, FlagsBecomeStatuses) {
  const struct {
    platform::ReachabilityFlags flags;
    int status;
  } rows[] = {
      {0, 1},
      {R::IsWWAN, 1},
      {R::Reachable, 2},
      {R::Reachable | R::IsWWAN, 3},
      {R::Reachable | R::ConnectionRequired, 1},
      {R::Reachable | R::ConnectionRequired | R::ConnectionOnTraffic, 2},
      {R::Reachable | R::ConnectionRequired | R::ConnectionOnDemand, 2},
      {R::Reachable | R::ConnectionRequired | R::ConnectionOnDemand | R::InterventionRequired, 1},
  };
  // Each row's flags must map to its status, and the flags are printed when one fails; the rows
  // pair no flags, WWAN alone, a required connection alone and one needing intervention with the
  // same status.
  for (const auto& row : rows) EXPECT_EQ(TAGNetReachability::statusForFlags(row.flags), row.status) << row.flags;
}

TEST_F(TAGNetworkingTest, ReachabilityReportsReachIsReachableOnTagThreadAndOnlyChangesCount) {
  // create() has already started watching the configured host, so starting again returns false.
  ASSERT_TRUE(network->reachability());
  EXPECT_EQ(network->reachability()->host(), fvtest::PixelTestWorld::kReachabilityHost);
  EXPECT_FALSE(network->reachability()->start()) << "already started";
  std::vector<std::pair<bool, std::string>> seen;  // written on "TAGThread"
  // The observer records each new value with the thread it ran on; settle() is awaited before seen
  // is read.
  auto observation = network->isReachable().onDidChange(
      [&](const bool&, const bool& reachable) { seen.emplace_back(reachable, platform::Thread::currentName()); });
  world.settle();
  EXPECT_TRUE(network->isReachable().get());
  EXPECT_EQ(network->reachability()->reachabilityStatus(), TAGNetReachability::ReachableViaWiFi);

  world.setReachable(false);
  world.settle();
  // A trigger that leaves the status as it was must produce no report, so seen gains nothing from
  // it.
  world.reachability->triggerChange();  // the same status again: no report
  world.settle();
  world.setReachable(true);
  world.settle();
  // The first report (unknown to reachable), then the two changes.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, std::string>>{
                      {true, "TAGThread"}, {false, "TAGThread"}, {true, "TAGThread"}}));

  int told = 0;
  // A separate watcher for host h that is never started: setting the same status twice must notify
  // the handler only once.
  auto watcher = TAGNetReachability::initWithHostName("h");
  watcher->setStatusChange([&](int) { ++told; });
  watcher->setReachabilityStatus(1);
  watcher->setReachabilityStatus(1);
  EXPECT_EQ(told, 1);
}

TEST(TAGNetworkingWithoutHostTest, WithoutAConfiguredHostTheNetworkCountsAsReachable) {
  // An empty information dictionary means no reachability host, so create() makes no watcher and
  // isReachable keeps its initial true.
  platform::Bundle::main().setInfoDictionary({});
  auto network = TAGNetworking::create();
  EXPECT_FALSE(network->reachability());
  EXPECT_TRUE(network->isReachable().get());
}

}  // namespace
}  // namespace fv
