/*
 * Drives LMABatchingDispatcher end to end against a local collection endpoint, with a manual
 * clock, a fake reachability source and a temporary sandbox holding the hit store. Tests move the
 * clock to fire the dispatcher's timers, then call settle(), which alternates between the
 * analytics thread and the main run loop until nothing is queued and no request is in flight. A
 * wrapped connection factory counts requests started, in flight and finished, and a second store
 * on the same files shows what was committed to disk. The second test class feeds chooseBatch and
 * its split helpers synthetic hits with exact payload sizes, times and session controls.
 */
#include "analytics/LMABatchingDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>

#include "analytics/AnalyticsTestSupport.h"
#include "analytics/LMA.h"
#include "analytics/LMAHitUtil.h"
#include "platform/core/Clock.h"
#include "platform/net/Reachability.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Thread.h"
#include "platform/storage/Sandbox.h"
#include "testing/collection/CollectionEndpoint.h"

namespace fv {
namespace {

using namespace std::chrono_literals;
using fvtest::CollectionScheme;
using platform::Date;
using platform::Dictionary;
using platform::RunLoop;
using platform::Value;

// Tests tell hits apart by this label, read back from a collected request as the hit's "el" pair.
Dictionary event(std::string_view label) { return Dictionary{{"&t", "event"}, {"&el", Value(label)}}; }

class LMABatchingDispatcherTest : public ::testing::Test {
 protected:
  // Settling first lets every completion, which captures this object, run before the counters go;
  // resetting the dispatcher and flushing lets the hops its destructor queued finish. The opt-out
  // property is global, so it is turned back off, and the reachability source in place before this
  // test is put back.
  ~LMABatchingDispatcherTest() override {
    settle();
    dispatcher_.reset();
    flushAnalytics();
    LMA::optOutProperty().set(false);
    platform::Reachability::setSource(previousSource_);
  }

  // A dispatcher on a new store, sending to the endpoint; every request it
  // starts is counted until its completion has run.
  void start() {
    // The store lives in this test's sandbox; both endpoints point at the local servers.
    dispatcher_ = LMABatchingDispatcher::create(LMADataStore::dataStore(),
                                                LMACollectionEndpoints{endpoint_.secureUrl(), endpoint_.plainUrl()});
    // Requests still go through LMAURLConnection::create, only counted around it. inFlight_ drops
    // after the dispatcher's own handler returns, so once it reaches 0 that handler's hop is
    // already queued and settle()'s next pass runs it.
    dispatcher_->setUrlConnectionFactory([this](platform::UrlRequest request,
                                                std::shared_ptr<platform::DispatchQueue> queue,
                                                LMAURLConnection::CompletionHandler done) {
      ++started_;
      ++inFlight_;
      return LMAURLConnection::create(std::move(request), std::move(queue),
                                      [this, done](platform::UrlLoadResult result) {
                                        done(std::move(result));
                                        --inFlight_;
                                        ++finished_;
                                      });
    });
    // Runs whatever create() queued on the analytics thread and the main loop before the test goes
    // on.
    settle();
  }
  // Past the first dispatch, which finds the store empty.
  void startIdle() {
    start();
    // The first dispatch fires exactly one second after creation; it finds the store empty, logs
    // "No pending hits." and, with no hits pending, leaves no periodic timer.
    advance(1);
  }

  // A no-op run with Wait::Yes is a barrier: it returns once the analytics thread has reached it,
  // after the work queued there before it.
  static void flushAnalytics() {
    platform::performOn(
        LMA::thread(), [] {}, platform::Wait::Yes);
  }

  // Runs the main loop and the analytics thread until nothing is left to do
  // at this time: no task queued on either, no request in flight.
  void settle() {
    auto main = RunLoop::main();
    // Each pass drains the analytics thread, then runs one main-loop item without blocking;
    // Handled means that item may have queued more, so the pass repeats. With the main loop idle
    // but a request in flight, it blocks until the last completion has run, then loops to pick up
    // its hop and any request it started.
    for (;;) {
      flushAnalytics();
      if (main->runOnce(platform::Duration(0)) == RunLoop::RunResult::Handled) continue;
      if (inFlight_ == 0) return;
      main->runUntil([&] { return inFlight_ == 0; });
    }
  }
  void advance(double seconds) {
    // The dispatcher's timers run through the installed clock, so moving it makes due timers fire;
    // settle() then carries out the dispatches they start.
    clock_->advance(platform::Duration(seconds));
    settle();
  }
  void queue(Dictionary hit) {
    // queueDispatch hops without waiting, so only the settle guarantees the hit is stored before
    // the next step.
    dispatcher_->queueDispatch(std::move(hit));
    settle();
  }
  void dispatchNow() {
    dispatcher_->dispatch();
    settle();
  }
  // The dispatcher's own store already reflects deletions not yet committed.
  std::int64_t stored() { return *dispatcher_->dataStore()->hitCount(); }
  // What a restart would find: a second store on the same files sees only
  // what was saved.
  static std::int64_t storedOnDisk() {
    // -1 for a failed count keeps a read error from matching any expected count.
    auto count = LMADataStore::dataStore()->hitCount();
    return count ? *count : -1;
  }
  std::vector<fvtest::CollectedRequest> requests() const { return endpoint_.requests(); }
  std::size_t logCount(std::string_view kind, std::string_view text) const {
    std::size_t n = 0;
    // Matching the ending lets "hit(s) sent" count every send message, whatever its number.
    for (const auto& t : log_.texts(kind)) n += t.ends_with(text);
    return n;
  }

  // A hit whose payload is `size` bytes when sent at the time it is queued.
  Dictionary hitWithPayloadSize(std::size_t size) {
    // The payload is measured with a one-byte "&x", which is then widened by size - one bytes; if
    // one were 60 and size 2000, "&x" gets 1941 characters and the payload is exactly 2000. size
    // must be at least one - 1.
    Dictionary parameters{{"&t", "event"}, {"&x", "p"}};
    const auto one = LMARequestBuilder()
                         .parametersForHit(Dictionary{{"timestamp", clock_->now()}, {"parameters", parameters}})
                         .size();
    parameters.set("&x", std::string(size - one + 1, 'p'));
    return parameters;
  }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(Date::fromSeconds(1.7e9));
  platform::ScopedClock scopedClock_{clock_};
  // Each test gets fresh store files, and storedOnDisk()'s second store opens the same ones.
  platform::ScopedTemporarySandbox sandbox_;
  fvtest::AnalyticsLogRecorder log_;
  // Declared before previousSource_, so it exists when that initializer installs it; setSource
  // returns the source it replaced.
  std::shared_ptr<platform::FakeReachabilitySource> reachability_ =
      std::make_shared<platform::FakeReachabilitySource>();
  std::shared_ptr<platform::ReachabilitySource> previousSource_ = platform::Reachability::setSource(reachability_);
  fvtest::CollectionEndpoint endpoint_;
  // The factory bumps these on the analytics thread while the test thread reads them.
  std::atomic<int> started_{0};
  std::atomic<int> inFlight_{0};
  std::atomic<int> finished_{0};
  std::shared_ptr<LMABatchingDispatcher> dispatcher_;
};

TEST_F(LMABatchingDispatcherTest, AnEmptyStartDispatchesOnceAfterASecondAndTheFirstHitWaitsAFullPeriod) {
  start();
  // 0.999 s in, the first dispatch has not fired; the next millisecond fires it.
  advance(0.999);
  EXPECT_EQ(logCount("info", "No pending hits."), 0u);
  advance(0.001);
  EXPECT_EQ(logCount("info", "No pending hits."), 1u);
  // With nothing pending no timer exists, so 600 idle seconds add no dispatch.
  EXPECT_FALSE(dispatcher_->hasTimer());
  advance(600);
  EXPECT_EQ(logCount("info", "No pending hits."), 1u);

  // The hit turns "hits pending" on, which creates the timer with its phase starting here, so it
  // fires 120 s later.
  queue(event("first"));
  EXPECT_TRUE(dispatcher_->hasTimer());
  EXPECT_TRUE(log_.loggedContaining("verbose", "Saved hit: "));
  advance(119);
  EXPECT_TRUE(requests().empty());
  advance(1);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].scheme, CollectionScheme::Secure);
  ASSERT_EQ(sent[0].hits.size(), 1u);
  EXPECT_EQ(fvtest::hitPair(sent[0].hits[0], "el"), "first");
  // The hit waited 120 s, sent as a queue time of 120000 ms.
  EXPECT_EQ(fvtest::hitPair(sent[0].hits[0], "qt"), "120000");
  EXPECT_EQ(stored(), 0);
  // The answer empties the store, "hits pending" goes off and the timer is removed.
  EXPECT_FALSE(dispatcher_->hasTimer());
}

TEST_F(LMABatchingDispatcherTest, PendingHitsGoOutBackToBackOldestFirst) {
  startIdle();
  for (const char* label : {"a", "b", "c"}) {
    queue(event(label));
    clock_->advance(1s);
  }
  std::atomic<int> announced{0};
  // Posted once per request with the dispatcher as sender, three times here.
  auto observer = platform::NotificationCenter::defaultCenter().observe(
      "LMAWillDispatchNotification", dispatcher_.get(), [&](const platform::Notification&) { ++announced; });
  // The timer started with "a" and the loop already moved the clock 3 s, so 117 more reach 120 s;
  // "a" goes, and each answer starts the next request at once.
  advance(117);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(fvtest::hitPair(sent[i].hits.at(0), "el"), std::string(1, char('a' + i)));
  EXPECT_EQ(announced, 3);
  EXPECT_EQ(logCount("info", "1 hit(s) sent"), 3u);
  EXPECT_EQ(stored(), 0);
}

TEST_F(LMABatchingDispatcherTest, AShortSingleHitGoesByGetAndALongerOneByPost) {
  startIdle();
  const struct {
    std::size_t payload;
    const char* method;
  } cases[] = {{1999, "GET"}, {2000, "POST"}, {8192, "POST"}};
  // 1999 is under kMaxGetPayload and goes by GET; 2000 is not, and goes by POST, as does 8192,
  // equal to the default maxHitSize.
  for (const auto& c : cases) queue(hitWithPayloadSize(c.payload));
  // One dispatch sends all three, since each answer starts the next request.
  dispatchNow();
  auto sent = requests();
  ASSERT_EQ(sent.size(), std::size(cases));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].method, cases[i].method) << cases[i].payload;
    EXPECT_EQ(sent[i].payload.size(), cases[i].payload);
    EXPECT_EQ(sent[i].hits.size(), 1u);
  }
  EXPECT_EQ(sent[0].target, "/collect?" + sent[0].payload);
  EXPECT_EQ(sent[1].header("Content-Length"), "2000");
  EXPECT_EQ(stored(), 0);
}

TEST_F(LMABatchingDispatcherTest, EachHitGoesToTheEndpointItsUseSecureNames) {
  startIdle();
  const struct {
    Value useSecure;
    CollectionScheme scheme;
  } cases[] = {
      {Value("0"), CollectionScheme::Plain},
      {Value("1"), CollectionScheme::Secure},
      {Value(), CollectionScheme::Secure},
      {Value(0), CollectionScheme::Secure},  // only the text "0" counts
  };
  // Only cases with a value set useSecure, so the third hit has no such key.
  for (const auto& c : cases) {
    Dictionary hit = event("h");
    if (!c.useSecure.isNull()) hit.set("useSecure", c.useSecure);
    queue(hit);
  }
  dispatchNow();
  auto sent = requests();
  ASSERT_EQ(sent.size(), std::size(cases));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].scheme, cases[i].scheme) << i;
    // The routing key is removed from the parameters before sending.
    EXPECT_EQ(fvtest::hitPair(sent[i].hits.at(0), "useSecure"), "<absent>");
  }
}

// 8193 bytes exceed the default maxHitSize of 8192: the request carries no payload, and its answer
// still deletes the hit.
TEST_F(LMABatchingDispatcherTest, AHitTooLargeToSendGoesAsAnEmptyGetAndTheAnswerDeletesIt) {
  startIdle();
  queue(hitWithPayloadSize(8193));
  dispatchNow();
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/collect?");
  EXPECT_EQ(stored(), 0);
}

TEST_F(LMABatchingDispatcherTest, AnyHttpAnswerDeletesTheHit) {
  startIdle();
  // Each status gets its own hit and dispatch; 500 and 404 delete the hit just as 200 does.
  for (int status : {500, 404, 200}) {
    endpoint_.answerWith(status);
    queue(event(std::to_string(status)));
    dispatchNow();
    EXPECT_EQ(stored(), 0) << status;
    EXPECT_TRUE(log_.logged("info", "Hit(s) dispatched: HTTP status " + std::to_string(status)));
  }
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(LMABatchingDispatcherTest, ARequestWithoutAnswerKeepsTheHitUntilTheNextPeriod) {
  startIdle();
  // With the secure server stopped the request gets no answer: the hit stays and no follow-up
  // request starts.
  endpoint_.server(CollectionScheme::Secure).stop();
  queue(event("unanswered"));
  advance(120);
  EXPECT_EQ(started_, 1);
  EXPECT_EQ(stored(), 1);
  EXPECT_TRUE(log_.loggedContaining("info", "Dispatch error: "));
  // A reachable host and a pending hit keep the timer, so the retry waits for the next period, at
  // 240 s.
  advance(119);
  EXPECT_EQ(started_, 1);
  EXPECT_TRUE(dispatcher_->hasTimer());
  advance(1);
  EXPECT_EQ(started_, 2);
  EXPECT_EQ(stored(), 1);
}

TEST_F(LMABatchingDispatcherTest, AHitThirtyDaysOldIsDeletedUnsent) {
  startIdle();
  queue(event("stale"));
  clock_->advance(1s);
  queue(event("fresh"));
  // "stale" was queued at T, "fresh" at T + 1; the clock now reads T + maxHitAge, so "stale" is
  // exactly maxHitAge old and already too old, while "fresh" is one second younger.
  clock_->setDate(clock_->now().addingSeconds(LMABatchingDispatcher::kDefaultMaxHitAge - 1));
  dispatchNow();
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(fvtest::hitPair(sent[0].hits.at(0), "el"), "fresh");
  EXPECT_EQ(stored(), 0);
}

TEST_F(LMABatchingDispatcherTest, SamplingKeepsAllOrNoneOfAClientsHitsAndIgnoresARateThatIsNoNumber) {
  startIdle();
  // Interval 0 removes the timer, so the hits stay stored for inspection.
  dispatcher_->setDispatchInterval(0);
  std::map<std::string, bool> kept;
  for (int i = 0; i < 40; ++i) {
    const std::string cid = "client-" + std::to_string(i);
    // The expectation for rate 50: kept when the client id's hash modulo 10000 is below 5000.
    kept[cid] = LMAHitUtil::gaHash(cid) % 10000 < 5000;
    // " 50.0 ", with spaces and a decimal, must sample like "50", so a client has both or neither.
    for (const char* rate : {"50", " 50.0 "}) queue(Dictionary{{"&t", "event"}, {"&cid", Value(cid)}, {"&sf", rate}});
  }
  for (int i = 0; i < 5; ++i) {
    queue(Dictionary{{"&t", "event"}, {"&cid", "client-" + std::to_string(i)}, {"&sf", "abc"}});
    queue(Dictionary{{"&t", "event"}, {"&cid", "client-" + std::to_string(i)}, {"&sf", "50x"}});
  }
  // The final count relies on this reading every stored hit.
  auto hits = dispatcher_->dataStore()->fetchHitsWithLimit(0);
  ASSERT_TRUE(hits);
  std::map<std::string, int> perClient;
  for (const auto& hit : *hits) {
    const auto& parameters = hit.get("parameters");
    // Picks out the "50" and " 50.0 " hits: "abc" has no '5' and "50x" is excluded by name.
    if (parameters["&sf"].asString().find('5') != std::string::npos && parameters["&sf"].asString() != "50x") {
      perClient[parameters["&cid"].asString()] += 1;
    }
  }
  int keptClients = 0;
  for (const auto& [cid, keep] : kept) {
    EXPECT_EQ(perClient[cid], keep ? 2 : 0) << cid;
    keptClients += keep;
  }
  // Makes sure the hash really splits the 40 clients both ways.
  EXPECT_GT(keptClients, 5);
  EXPECT_LT(keptClients, 35);
  EXPECT_EQ(static_cast<int>(hits->size()) - 2 * keptClients, 10);  // "abc" and "50x" are all kept
}

TEST_F(LMABatchingDispatcherTest, OptingOutDeletesEverythingAndIgnoresHitsUntilTurnedOff) {
  startIdle();
  dispatcher_->setDispatchInterval(0);
  queue(event("a"));
  queue(event("b"));
  ASSERT_EQ(stored(), 2);
  LMA::optOutProperty().set(true);
  // The opt-out change reaches the dispatcher through its observation; settling runs it before
  // counting.
  settle();
  EXPECT_EQ(stored(), 0);
  queue(event("ignored"));
  EXPECT_EQ(stored(), 0);
  LMA::optOutProperty().set(false);
  settle();
  queue(event("kept"));
  EXPECT_EQ(stored(), 1);
}

TEST_F(LMABatchingDispatcherTest, QueuedHitsAndEveryDeletionReachTheDisk) {
  startIdle();
  for (const char* label : {"a", "b"}) queue(event(label));
  // These counts come from a second store, so they show only what was committed.
  EXPECT_EQ(storedOnDisk(), 2) << "queued";
  dispatchNow();
  ASSERT_EQ(requests().size(), 2u);
  // Both deletions are committed when dispatching stops with nothing left.
  EXPECT_EQ(storedOnDisk(), 0) << "delivered";

  queue(event("stale"));
  // Aged exactly maxHitAge, the hit is deleted unsent and that deletion committed too.
  clock_->setDate(clock_->now().addingSeconds(LMABatchingDispatcher::kDefaultMaxHitAge));
  dispatchNow();
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(storedOnDisk(), 0) << "too old to send";

  queue(event("c"));
  LMA::optOutProperty().set(true);
  settle();
  EXPECT_EQ(storedOnDisk(), 0) << "opted out";
}

// Hits sent one by one are read several at a time; a change in the store
// while one is in flight decides what goes next, as if read afresh.
TEST_F(LMABatchingDispatcherTest, AHitQueuedOrPrunedDuringABatchIsSeenByTheNextRequest) {
  startIdle();
  dispatcher_->setDispatchInterval(0);
  auto& route = endpoint_.route(CollectionScheme::Secure, "GET");
  auto labels = [&] {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(fvtest::hitPair(r.hits.at(0), "el"));
    return out;
  };
  // While the first of two is in flight, a hit dated earlier than the
  // second (the clock was set back) arrives: it goes before the second.
  for (const char* label : {"a", "b"}) queue(event(label));
  // With "a"'s reply held, the store changes while "a" is in flight; "b" was read together with
  // "a".
  route.holdReplies();
  dispatcher_->dispatch();
  ASSERT_TRUE(route.waitUntilHeld(1, 10s));
  // Setting the clock back 10 s dates "earlier" before "b", and the store hands hits out oldest
  // first.
  clock_->setDate(clock_->now().addingSeconds(-10));
  dispatcher_->queueDispatch(event("earlier"));
  // "earlier" is stored before "a"'s answer is released, so the next request reads the store
  // afresh instead of sending "b" from the earlier read.
  flushAnalytics();
  route.release();
  settle();
  EXPECT_EQ(labels(), (std::vector<std::string>{"a", "earlier", "b"}));

  // While the first of three is in flight, a save prunes the store to the
  // newest hit: the two pruned ones never go.
  for (const char* label : {"c", "d", "e"}) queue(event(label));
  route.holdReplies();
  dispatcher_->dispatch();
  ASSERT_TRUE(route.waitUntilHeld(1, 10s));
  // Capped at one hit, the save that stores "newest" keeps only it, so "d" and "e" are gone before
  // "c"'s answer.
  dispatcher_->dataStore()->setMaxHitCount(1);
  dispatcher_->queueDispatch(event("newest"));
  flushAnalytics();
  route.release();
  settle();
  EXPECT_EQ(labels(), (std::vector<std::string>{"a", "earlier", "b", "c", "newest"}));
  EXPECT_EQ(stored(), 0);
}

// Deleting sent hits is committed once per read of the store; a request
// that ends without an answer still leaves the hits sent before it deleted
// on disk, and itself kept.
TEST_F(LMABatchingDispatcherTest, HitsSentBeforeARequestThatEndsUnansweredStayDeletedOnDisk) {
  enum class Ending { TimedOut, DispatcherGone };
  // Both passes share one sandbox; each ends by emptying and saving the store so the next starts
  // from nothing on disk.
  for (Ending ending : {Ending::TimedOut, Ending::DispatcherGone}) {
    SCOPED_TRACE(ending == Ending::TimedOut ? "timed out" : "dispatcher gone");
    startIdle();
    dispatcher_->setDispatchInterval(0);
    // "a" is answered; "b", for the plain endpoint, is held.
    auto& held = endpoint_.route(CollectionScheme::Plain, "GET").holdReplies();
    Dictionary plain = event("b");
    plain.set("useSecure", "0");
    for (const Dictionary& hit : {event("a"), plain, event("c")}) queue(hit);
    // Waiting for no request in flight could miss the moment between "a"'s
    // answer and "b"'s start, and then wait for "b", held, to time out.
    const int finishedBefore = finished_;
    dispatcher_->dispatch();
    flushAnalytics();
    RunLoop::main()->runUntil([&] { return finished_ > finishedBefore; });  // "a" answered
    flushAnalytics();                                                        // "b" sent
    ASSERT_TRUE(held.waitUntilHeld(1, 10s));
    if (ending == Ending::TimedOut) {
      // Moving the clock by the default request timeout ends the held request unanswered.
      clock_->advance(LMARequestBuilder::kDefaultTimeout);
      settle();
      EXPECT_TRUE(log_.loggedContaining("info", "Dispatch error: "));
    } else {
      // Destroying the dispatcher ends the request in flight and commits the deletion it held.
      dispatcher_.reset();
      flushAnalytics();
      settle();
    }
    // "a"'s deletion was committed and "b" and "c" are kept, whichever way the request ended.
    EXPECT_EQ(storedOnDisk(), 2);
    held.release();
    settle();
    dispatcher_.reset();
    flushAnalytics();
    auto store = LMADataStore::dataStore();
    ASSERT_TRUE(store->deleteAllHits());
    ASSERT_TRUE(store->save());
  }
}

TEST_F(LMABatchingDispatcherTest, AModelIsBuiltOnTheAnalyticsThreadAndNotAtAllWhileOptedOut) {
  // builtOn stays empty unless buildDictionary runs, and then names its thread.
  struct Model final : LMAHitModel {
    Dictionary buildDictionary() override {
      builtOn = platform::Thread::currentName();
      return event("from a model");
    }
    std::string builtOn;
  };
  startIdle();
  auto ignored = std::make_shared<Model>();
  LMA::optOutProperty().set(true);
  // Opted out, the model is dropped without building its dictionary.
  dispatcher_->queueModel(ignored);
  settle();
  EXPECT_EQ(ignored->builtOn, "");
  LMA::optOutProperty().set(false);
  auto model = std::make_shared<Model>();
  dispatcher_->queueModel(model);
  settle();
  EXPECT_EQ(model->builtOn, "LMAThread");
  EXPECT_EQ(stored(), 1);
}

TEST_F(LMABatchingDispatcherTest, TheSameIntervalKeepsTheTimersPhaseAndANewOneRestartsIt) {
  startIdle();
  queue(event("a"));  // the timer's phase starts here
  advance(60);
  // Equal to the current 120, so the timer stays and still fires 120 s after "a" was queued.
  dispatcher_->setDispatchInterval(120);
  advance(60);
  EXPECT_EQ(requests().size(), 1u);

  // Sending "a" emptied the store and removed the timer; "b" makes a new one from here.
  queue(event("b"));
  advance(60);
  // A new interval makes a new timer from now, so "b" goes 100 s after this call.
  dispatcher_->setDispatchInterval(100);
  EXPECT_EQ(dispatcher_->dispatchInterval(), 100);
  advance(60);
  // The old phase would have fired here, 120 s after "b" was queued; nothing did.
  EXPECT_EQ(requests().size(), 1u);
  advance(40);
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(LMABatchingDispatcherTest, LosingTheHostRemovesTheTimerAndRegainingItMakesANewOneWithoutADispatch) {
  startIdle();
  queue(event("a"));
  advance(60);
  // Flags 0 read as not reachable: the timer goes although a hit is pending.
  reachability_->setFlags(0);
  settle();
  EXPECT_FALSE(dispatcher_->hasTimer());
  advance(40);
  // Regaining the host makes a timer started now and sends nothing at once.
  reachability_->setFlags(platform::ReachabilityFlag::Reachable);
  settle();
  EXPECT_TRUE(dispatcher_->hasTimer());
  EXPECT_TRUE(requests().empty());
  advance(119);
  EXPECT_TRUE(requests().empty());
  advance(1);
  // 120 s after regaining the host, not after "a" was queued.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(LMABatchingDispatcherTest, OnlyOneRequestIsInFlightWhateverAsksForDispatches) {
  startIdle();
  auto& held = endpoint_.route(CollectionScheme::Secure, "GET").holdReplies();
  for (const char* label : {"a", "b", "c"}) queue(event(label));
  // While "a" is held, ten dispatch calls and a drop and return of the host start no second
  // request.
  for (int i = 0; i < 5; ++i) dispatcher_->dispatch();
  reachability_->setFlags(0);
  reachability_->setFlags(platform::ReachabilityFlag::Reachable);
  for (int i = 0; i < 5; ++i) dispatcher_->dispatch();
  ASSERT_TRUE(held.waitUntilHeld(1, 10s));
  flushAnalytics();
  EXPECT_EQ(started_, 1);
  held.release();
  settle();
  // Released, each answer starts the next request, so exactly three go out.
  EXPECT_EQ(started_, 3);
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_EQ(stored(), 0);
}

TEST_F(LMABatchingDispatcherTest, SeveralHitsOfABatchAreJoinedByLineFeedsInOnePost) {
  startIdle();
  // With the default 8192-byte body limit all three small hits fit; compression 2 is gzip.
  dispatcher_->setBatchingStrategy(1);
  dispatcher_->setCompressionStrategy(2);
  for (const char* label : {"a", "b", "c"}) queue(event(label));
  dispatchNow();
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Content-Encoding"), "gzip");
  ASSERT_EQ(sent[0].hits.size(), 3u);
  EXPECT_EQ(fvtest::hitPair(sent[0].hits[2], "el"), "c");
  // Three hits joined by two line feeds, none after the last.
  EXPECT_EQ(std::count(sent[0].payload.begin(), sent[0].payload.end(), '\n'), 2);
  EXPECT_EQ(logCount("info", "3 hit(s) sent"), 1u);
  EXPECT_EQ(stored(), 0);
}

TEST_F(LMABatchingDispatcherTest, TimersAndAnswersThatOutliveTheDispatcherDoNothing) {
  start();
  // Gone before its one-second first dispatch, whose timer then does nothing.
  dispatcher_.reset();
  advance(1);
  EXPECT_EQ(logCount("info", "No pending hits."), 0u);

  startIdle();
  auto& held = endpoint_.route(CollectionScheme::Secure, "GET").holdReplies();
  queue(event("in flight"));
  dispatcher_->dispatch();
  ASSERT_TRUE(held.waitUntilHeld(1, 10s));
  // Kept alive past the dispatcher to count what the late answer leaves.
  auto store = dispatcher_->dataStore();
  dispatcher_.reset();
  held.release();
  settle();
  EXPECT_EQ(*store->hitCount(), 1);
  EXPECT_EQ(logCount("info", "hit(s) sent"), 0u);
}

// --- Choosing a batch.

struct BatchCase {
  const char* name;
  unsigned strategy;
  unsigned maxBodySize;
  std::vector<std::size_t> sizes;    // payload bytes of each hit
  std::vector<double> seconds;       // each hit's time; empty: all at one time
  std::vector<const char*> control;  // each hit's "&sc"; empty: none
  std::vector<std::size_t> want;     // the indexes of the hits in the batch
};

class LMABatchChoiceTest : public ::testing::Test {
 protected:
  // Each hit is dated seconds[i] from now, with "i" holding its index for indexes(); "&x" is
  // widened after "i" and "&sc" are set, so their bytes count toward the size.
  std::vector<Dictionary> hits(const BatchCase& c) {
    std::vector<Dictionary> out;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const Date at = clock_->now().addingSeconds(c.seconds.empty() ? 0 : c.seconds[i]);
      Dictionary parameters{{"&t", "event"}, {"&x", "p"}, {"i", Value(i)}};
      if (!c.control.empty() && c.control[i]) parameters.set("&sc", c.control[i]);
      const std::size_t one =
          builder_.parametersForHit(Dictionary{{"timestamp", at}, {"parameters", parameters}}).size();
      parameters.set("&x", std::string(c.sizes[i] - one + 1, 'p'));
      out.push_back(Dictionary{{"timestamp", at}, {"parameters", parameters}});
    }
    return out;
  }
  static std::vector<std::size_t> indexes(const std::vector<Dictionary>& batch) {
    std::vector<std::size_t> out;
    for (const auto& hit : batch) out.push_back(static_cast<std::size_t>(hit.get("parameters")["i"].asInt()));
    return out;
  }

  // Hits dated in the future carry no queue time, so their sizes are exact.
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(Date::fromSeconds(1.7e9));
  platform::ScopedClock scopedClock_{clock_};
  LMARequestBuilder builder_;
  fvtest::AnalyticsLogRecorder log_;
};

TEST_F(LMABatchChoiceTest, StrategiesCutThePendingHitsAsTheySay) {
  // Worked cases with 100-byte hits: under 250 two fit, so strategy 1 takes two; under 350 three
  // fit, and strategy 2 with times 0, 1, 5 sees gaps 1 and 4 and cuts before index 2; under 450
  // four fit, and strategy 5 cuts at a "start" at index 2 or just past an "end" at index 1.
  const BatchCase cases[] = {
      {"0: the oldest alone", 0, 8192, {100, 100}, {}, {}, {0}},
      {"1: all that fit", 1, 8192, {100, 100, 100}, {}, {}, {0, 1, 2}},
      {"1: as many as fit", 1, 250, {100, 100, 100}, {}, {}, {0, 1}},
      {"1: no limit", 1, 0, {5000, 5000}, {}, {}, {0, 1}},
      {"2: after the largest gap", 2, 350, {100, 100, 100, 100}, {0, 1, 5, 6}, {}, {0, 1}},
      {"2: a tie goes to the later gap", 2, 350, {100, 100, 100, 100}, {0, 2, 4, 5}, {}, {0, 1}},
      {"2: a hit dated before its predecessor is skipped", 2, 350, {100, 100, 100, 100}, {0, -5, 10, 11}, {}, {0, 1}},
      {"3: half the bytes", 3, 300, {100, 100, 100, 100}, {}, {}, {0, 1}},
      {"3: twice the limit or more takes what fits", 3, 300, {100, 100, 100, 100, 100, 100}, {}, {}, {0, 1, 2}},
      {"4: at most half the hits", 4, 500, {100, 100, 100, 100, 100, 100}, {}, {}, {0, 1, 2}},
      {"5: before a new session",
       5,
       450,
       {100, 100, 100, 100, 100},
       {},
       {nullptr, nullptr, "start", nullptr, nullptr},
       {0, 1}},
      {"5: through a session's end",
       5,
       450,
       {100, 100, 100, 100, 100},
       {},
       {nullptr, "end", nullptr, nullptr, nullptr},
       {0, 1}},
      {"5: no session control", 5, 450, {100, 100, 100, 100, 100}, {}, {}, {0, 1, 2, 3}},
  };
  // For strategy 3, four hits make 400 bytes, under twice 300, so the cut falls after two; six
  // make 600, twice the limit, so the three that fit go. For strategy 4 under 500, five would fit
  // yet three go.
  for (const auto& c : cases) {
    auto batch = LMABatchingDispatcher::chooseBatch(hits(c), c.strategy, c.maxBodySize, builder_);
    EXPECT_EQ(indexes(batch), c.want) << c.name;
  }
}

TEST_F(LMABatchChoiceTest, ABatchHoldsOnlyHitsForTheFirstHitsEndpoint) {
  // Three secure hits; the middle one is then marked for the plain endpoint.
  auto pending = hits(BatchCase{"", 1, 0, {100, 100, 100}, {}, {}, {}});
  pending[1].set("parameters", [&] {
    Dictionary p = pending[1].get("parameters").asDictionary();
    p.set("useSecure", "0");
    return Value(p);
  }());
  // The plain hit is skipped, not a cut: the third hit still joins the first.
  EXPECT_EQ(indexes(LMABatchingDispatcher::chooseBatch(pending, 1, 0, builder_)), (std::vector<std::size_t>{0, 2}));
}

TEST_F(LMABatchChoiceTest, AnUnknownStrategySendsTheOldestHitAloneAndSaysSo) {
  auto batch = LMABatchingDispatcher::chooseBatch(hits(BatchCase{"", 7, 0, {100, 100}, {}, {}, {}}), 7, 0, builder_);
  EXPECT_EQ(indexes(batch), std::vector<std::size_t>{0});
  EXPECT_TRUE(log_.logged("error", "unexpected batch strategy: 7"));
}

TEST_F(LMABatchChoiceTest, GapAndSessionSplitsAtTheirEdges) {
  // With no hits the result is 0, not maxHits.
  EXPECT_EQ(LMABatchingDispatcher::batchByTimeGap({}, 5), 0u);
  const auto two = hits(BatchCase{"", 2, 0, {100, 100}, {0, 1}, {}, {}});
  // Only one hit is considered, so no pair exists and the result is maxHits, 1.
  EXPECT_EQ(LMABatchingDispatcher::batchByTimeGap(two, 1), 1u);
  auto undated = two;
  for (auto& hit : undated) hit.remove("timestamp");
  // Without timestamps no pair is usable, so the result is maxHits.
  EXPECT_EQ(LMABatchingDispatcher::batchByTimeGap(undated, 2), 2u);
  // A "start" at index 0 does not split: the batch would be empty.
  const auto first = hits(BatchCase{"", 5, 0, {100, 100}, {}, {"start", nullptr}, {}});
  EXPECT_EQ(LMABatchingDispatcher::batchBySessionSplit(first, 2), 2u);
}

}  // namespace
}  // namespace fv
