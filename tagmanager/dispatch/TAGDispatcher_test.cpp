/*
 * Exercises TAGDispatcher against a simulated world: a fake clock, a collector that records and
 * answers pixel requests, a switchable reachability and a counting network layer. Each test starts
 * a dispatcher over a hit store file in the sandbox and drives time with advance() or settle(). It
 * then checks three things: the hits left in the store, read through a second context on the same
 * file; the queries that reached the collector; and the lines the recording logger caught. The
 * destructor settles once more while the dispatcher still lives, so its queued work ends before
 * the members are destroyed.
 */
#include "tagmanager/dispatch/TAGDispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/AnalyticsTestSupport.h"
#include "platform/storage/ObjectContext.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/dispatch/TAGModel.h"

namespace fv {
namespace {

using namespace std::chrono_literals;
using fvtest::PixelScheme;
using platform::Dictionary;
using platform::Value;

class TAGDispatcherTest : public ::testing::Test {
 protected:
  ~TAGDispatcherTest() override {
    if (dispatcher) world.settle(network);
  }

  std::string path() const { return world.sandbox.sandbox().libraryDirectory() + "/LTK.sql"; }
  std::string url(std::string_view target) const { return world.collector.url(PixelScheme::Plain, target); }

  // Each start builds a fresh counting network and a dispatcher over the store at path(), then
  // settles so opening the store and the start-up work it queues are done before the test goes on.
  void start() {
    network = fvtest::CountingNetworking::create();
    dispatcher = TAGDispatcher::create(TAGDataProvider::create(path()), network);
    settle();
  }
  // Past the first dispatch, one second after creation.
  void startIdle() {
    start();
    advance(TAGDispatcher::kInitialDispatchDelay);
  }
  void settle() { world.settle(network); }
  void advance(double seconds) { world.advance(seconds, network); }
  // Settles after every hit so the store and log checks that follow see it; the throttling test
  // calls sendHitToUrl directly instead, to queue many hits before any settle.
  void send(const std::string& hit) {
    dispatcher->sendHitToUrl(hit);
    settle();
  }

  // The store's hits, read from the file beside the dispatcher's own
  // connection, so that reading changes nothing it observes.
  std::vector<Dictionary> stored() const {
    auto context = platform::ObjectContext::open(TAGModel::model(), path());
    EXPECT_TRUE(context) << context.error().description();
    if (!context) return {};
    // A limit of 0 fetches every hit, oldest first by timestamp.
    auto hits = (*context)->fetch(TAGModel::requestHitsWithLimit(0));
    std::vector<Dictionary> out;
    if (hits)
      for (const auto& hit : *hits) out.push_back(hit.values);
    return out;
  }
  std::vector<std::string> storedUrls() const {
    std::vector<std::string> out;
    for (const auto& hit : stored()) out.push_back(hit.get("dispatchURL").asString());
    return out;
  }
  // The queries of the requests that reached the collector, in order.
  std::vector<std::string> collectedQueries() const {
    std::vector<std::string> out;
    for (const auto& hit : world.collector.hits()) out.push_back(hit.query);
    return out;
  }
  // numbered(3, 2) gives {"n=3", "n=4"}, the queries the collector records for url("/p?n=3") and
  // url("/p?n=4").
  static std::vector<std::string> numbered(int first, int count) {
    std::vector<std::string> out;
    for (int i = first; i < first + count; ++i) out.push_back("n=" + std::to_string(i));
    return out;
  }

  fvtest::PixelTestWorld world;
  std::shared_ptr<fvtest::RecordingTAGLogger> log = std::make_shared<fvtest::RecordingTAGLogger>();
  // Declared after `log` so it is built from it; tag manager logging goes to `log` for the
  // fixture's lifetime.
  fvtest::ScopedTAGLogger scopedLog{log};
  std::shared_ptr<fvtest::CountingNetworking> network;
  std::shared_ptr<TAGDispatcher> dispatcher;
};

// Sixty-one hits at once: sixty are stored and the sixty-first is refused with a single warning.
// After 1.9 seconds another hit is still refused; at the full 2 seconds one more is let in, so one
// more hit is allowed every two seconds.
TEST_F(TAGDispatcherTest, SixtyHitsPassAtOnceThenOneEveryTwoSeconds) {
  startIdle();
  for (int i = 0; i < 61; ++i) dispatcher->sendHitToUrl(url("/p?n=" + std::to_string(i)));
  settle();
  EXPECT_EQ(stored().size(), 60u);
  EXPECT_EQ(log->texts("warning"), std::vector<std::string>{"Excessive tracking detected and throttled."});
  EXPECT_EQ(log->texts("verbose").front(), "Dispatch url: " + url("/p?n=0"));

  advance(1.9);
  send(url("/p?late=1"));
  EXPECT_EQ(stored().size(), 60u);
  advance(0.1);
  send(url("/p?late=2"));
  EXPECT_EQ(stored().size(), 61u);
  EXPECT_EQ(storedUrls().back(), url("/p?late=2"));

  // With a logger of its own the warning goes there instead.
  auto own = std::make_shared<fvtest::RecordingTAGLogger>();
  // The next throttled hit warns only to `own`; `log` keeps its two warnings, for the sixty-first
  // hit and for late=1.
  dispatcher->setLogger(own);
  send(url("/p?late=3"));
  EXPECT_EQ(own->texts("warning"), std::vector<std::string>{"Excessive tracking detected and throttled."});
  EXPECT_EQ(log->texts("warning").size(), 2u);
}

// With only the wrapper URL set, "a?b=c" goes as it is and is dropped. With both set, it is stored
// as the wrapper URL plus u= and the hit percent-encoded ("?" as %3F, "=" as %3D). With the
// wrapper URL cleared, the hit passes unwrapped.
TEST_F(TAGDispatcherTest, AWrapperTakesTheHitAsAnEncodedParameterOnlyWhenBothAreSet) {
  startIdle();
  dispatcher->setWrapperUrl("https://wrap.test/w");
  send("a?b=c");
  dispatcher->setWrapperQueryParameter("u");
  send("a?b=c");
  dispatcher->setWrapperUrl("");
  send("http://h.test/a?b=c");
  EXPECT_EQ(storedUrls(), (std::vector<std::string>{"https://wrap.test/w?u=a%3Fb%3Dc", "http://h.test/a?b=c"}));
  // Alone, "a?b=c" is no URL that could be fetched.
  EXPECT_EQ(log->texts("warning"), std::vector<std::string>{"Dropping hit with an unsupported URL: a?b=c"});
}

// Every refused hit, including an http URL without a host, gives one warning and none is stored;
// the scheme check ignores case, and the accepted hit is stored exactly as written.
TEST_F(TAGDispatcherTest, OnlyHttpAndHttpsHitsAreStored) {
  startIdle();
  const std::vector<std::string> refused = {"ftp://files.test/x", "file:///etc/passwd", "javascript:alert(1)",
                                            "http:///no-host", "not a url"};
  for (const auto& hit : refused) send(hit);
  send("HTTPS://pixel.test/p");
  EXPECT_EQ(storedUrls(), std::vector<std::string>{"HTTPS://pixel.test/p"});
  EXPECT_EQ(log->texts("warning").size(), refused.size());
}

// Forty-five hits left in the store wait until one second after start. The first pass sends forty
// in timestamp order, the tick one default interval later sends the other five, and once the store
// is empty the timer stops.
TEST_F(TAGDispatcherTest, StoredHitsGoOneSecondAfterStartAndInPassesOfForty) {
  {
    // Left by an earlier run.
    auto store = TAGDataProvider::create(path());
    store->setMaxHitCount(0);
    for (int i = 0; i < 45; ++i) {
      store->addHitWithURLString(url("/p?n=" + std::to_string(i)));
      // Each add runs on the tag thread; draining before the clock moves gives every hit its own
      // timestamp, which fixes the order they are sent in.
      fvtest::drainTagThread();
      world.clock->advance(platform::Duration(1));
    }
    fvtest::drainTagThread();
  }
  start();
  advance(0.9);
  EXPECT_TRUE(world.collector.hits().empty());
  advance(0.1);
  EXPECT_EQ(collectedQueries(), numbered(0, 40));
  EXPECT_EQ(stored().size(), 5u);
  EXPECT_EQ(log->texts("verbose").front(), "Successfully sent hit: " + url("/p?n=0"));

  advance(TAGDispatcher::kDefaultDispatchInterval);
  EXPECT_EQ(collectedQueries(), numbered(0, 45));
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(dispatcher->timerInterval(), 0) << "no timer once the store is empty";
}

// A hit answered with 500 stays stored, with dispatchTime set to its first failure. Five hours
// later it has been tried once more and then dropped with its own log line; it is never logged as
// sent.
TEST_F(TAGDispatcherTest, AFailedHitIsRetriedAndDroppedWithItsOwnLineAfterFourHours) {
  world.collector.answerWith("/fail", 500);
  startIdle();
  // The first attempt comes at the next tick, one default interval from now, and that is the
  // dispatchTime expected.
  const platform::Date firstFailure = world.clock->now().addingSeconds(TAGDispatcher::kDefaultDispatchInterval);
  send(url("/fail?n=1"));
  advance(TAGDispatcher::kDefaultDispatchInterval);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].get("dispatchTime"), Value(firstFailure));
  EXPECT_EQ(log->texts("verbose").back(), "Failed to send hit: " + url("/fail?n=1"));

  advance(5 * 3600);
  EXPECT_EQ(world.collector.hits().size(), 2u);
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(log->texts("verbose").back(), "Dropping hit after repeated failures: " + url("/fail?n=1"));
  for (const auto& line : log->texts("verbose")) EXPECT_FALSE(line.starts_with("Successfully sent hit: "));
}

// Holding the collector's replies keeps the first request of a two-hit pass outstanding, so both
// operations are queued. A second tick meanwhile adds no operation and the started count stays at
// 2. On release both hits go and the operation count drains to zero.
TEST_F(TAGDispatcherTest, ATickDuringABatchStartsNothing) {
  startIdle();
  send(url("/p?n=0"));
  send(url("/p?n=1"));
  auto& route = world.collector.route(PixelScheme::Plain);
  route.holdReplies();
  world.clock->advance(platform::Duration(TAGDispatcher::kDefaultDispatchInterval));
  ASSERT_TRUE(route.waitUntilHeld(1, 10s));
  EXPECT_EQ(dispatcher->operationCount(), 2u);

  world.clock->advance(platform::Duration(TAGDispatcher::kDefaultDispatchInterval));
  fvtest::drainTagThread();
  EXPECT_EQ(dispatcher->operationCount(), 2u);
  EXPECT_EQ(network->counts()->started(), 2);

  route.release();
  settle();
  EXPECT_EQ(collectedQueries(), numbered(0, 2));
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(dispatcher->operationCount(), 0u);
}

// With interval 0 the dispatcher can still dispatch but cannot schedule, so ten minutes pass with
// nothing sent. Setting 60 starts a timer whose first tick comes a full 60 seconds later.
TEST_F(TAGDispatcherTest, IntervalZeroStopsSendingAndSixtyRestartsIt) {
  startIdle();
  dispatcher->setDispatchInterval(0);
  send(url("/p?n=0"));
  EXPECT_EQ(dispatcher->timerInterval(), 0);
  EXPECT_FALSE(dispatcher->canScheduleDispatch());
  EXPECT_TRUE(dispatcher->canDispatch());
  advance(600);
  EXPECT_TRUE(world.collector.hits().empty());

  dispatcher->setDispatchInterval(60);
  settle();
  EXPECT_EQ(dispatcher->timerInterval(), 60);
  advance(59);
  EXPECT_TRUE(world.collector.hits().empty());
  advance(1);
  EXPECT_EQ(collectedQueries(), numbered(0, 1));
}

// While unreachable the timer is off and nothing goes out, however long the clock runs. Once
// reachable, the timer returns at the default interval. A 500 that arrives after the network
// dropped again leaves dispatchTime null and logs no failure line.
TEST_F(TAGDispatcherTest, WhileUnreachableNothingIsSentAndAFailureLeavesTheHitAlone) {
  startIdle();
  world.setReachable(false);
  settle();
  send(url("/fail?n=0"));
  EXPECT_FALSE(dispatcher->canDispatch());
  EXPECT_EQ(dispatcher->timerInterval(), 0);
  advance(600);
  EXPECT_TRUE(world.collector.hits().empty());

  // Reachable again: the pass starts, and the network goes while the
  // request is out; its failure is not the hit's.
  world.collector.answerWith("/fail", 500);
  auto& route = world.collector.route(PixelScheme::Plain);
  route.holdReplies();
  world.setReachable(true);
  world.settle();
  EXPECT_EQ(dispatcher->timerInterval(), TAGDispatcher::kDefaultDispatchInterval);
  world.clock->advance(platform::Duration(TAGDispatcher::kDefaultDispatchInterval));
  ASSERT_TRUE(route.waitUntilHeld(1, 10s));
  world.setReachable(false);
  world.settle();
  route.release();
  settle();
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_TRUE(stored()[0].get("dispatchTime").isNull());
  for (const auto& line : log->texts("verbose")) EXPECT_FALSE(line.starts_with("Failed to send hit: ")) << line;
}

// Hits written straight into the store with URLs that cannot be fetched are deleted in the first
// pass, with one warning each in store order, and nothing reaches the collector.
TEST_F(TAGDispatcherTest, AStoredHitThatCannotBeFetchedIsDeletedNotRetried) {
  {
    auto context = platform::ObjectContext::open(TAGModel::model(), path());
    ASSERT_TRUE(context);
    for (const char* hit : {"file:///etc/passwd", "%%%"}) {
      ASSERT_TRUE((*context)->insert(TAGModel::kHitEntity,
                                     Dictionary{{"dispatchURL", hit}, {"timestamp", world.clock->now()}}));
    }
    ASSERT_TRUE((*context)->save());
  }
  startIdle();
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(world.collector.hits().empty());
  EXPECT_EQ(log->texts("warning"),
            (std::vector<std::string>{"Deleting a stored hit with an unsupported URL: file:///etc/passwd",
                                      "Deleting a stored hit with an unsupported URL: %%%"}));
}

// Releasing the last owner while the first tick and the repeating timer are pending destroys the
// dispatcher. Later ticks send nothing, and the hit stays in the store for a later run.
TEST_F(TAGDispatcherTest, ItsTimersDoNotKeepADroppedDispatcherAlive) {
  start();
  send(url("/p?n=0"));
  EXPECT_EQ(dispatcher->timerInterval(), TAGDispatcher::kDefaultDispatchInterval);
  // The first tick and the repeating timer are both pending here.
  std::weak_ptr<TAGDispatcher> weak = dispatcher;
  dispatcher.reset();
  settle();
  EXPECT_TRUE(weak.expired());
  advance(2 * TAGDispatcher::kDefaultDispatchInterval);
  EXPECT_TRUE(world.collector.hits().empty());
  EXPECT_EQ(storedUrls(), std::vector<std::string>{url("/p?n=0")});
}

}  // namespace
}  // namespace fv
