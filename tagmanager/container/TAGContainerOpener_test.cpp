/*
 * Tests when TAGContainerOpener hands a container to its notifier, for both PreferNonDefault and
 * PreferFresh opens. The fixture builds on ContainerLoadWorld and packages a default for one id.
 * Each test holds or publishes server replies, moves the clock with advance, and pumps until a
 * download is held or a condition holds. Notifiers record each delivery with its container, time
 * and thread, so a test can check how many deliveries came, when and on which thread. The
 * parameterized suite feeds begin, success and failure events straight into the two waiter
 * callbacks and checks which ones deliver.
 */
#include "tagmanager/container/TAGContainerOpener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/container/TAGContainer.h"
#include "tagmanager/container/TAGContainerFuture.h"
#include "tagmanager/container/TAGManager.h"
#include "testing/tagserver/ContainerResourceBuilder.h"

namespace fv {
namespace {

using fvtest::RecordingOpenerNotifier;

class TAGContainerOpenerTest : public ::testing::Test, protected fvtest::ContainerLoadWorld {
 protected:
  // The packaged default answers "packaged" for key "m", so a test can tell a delivery of the
  // default apart from a saved or downloaded one.
  TAGContainerOpenerTest() { packageDefault(kOpenerId, R"({"m": "packaged"})"); }

  // The fixture clock's current time in seconds, compared against recorded delivery times.
  double nowSeconds() const { return clock->now().secondsSince1970; }
  // Opens kOpenerId through the static entry point and returns the notifier so the test can
  // inspect what was delivered; notifiers given the same journal record their names into it in
  // delivery order.
  std::shared_ptr<RecordingOpenerNotifier> openWith(TAGOpenType type, std::optional<double> timeout,
                                                    const std::string& name = "",
                                                    std::shared_ptr<RecordingOpenerNotifier::Journal> journal = {}) {
    auto notifier = std::make_shared<RecordingOpenerNotifier>(name, std::move(journal));
    TAGContainerOpener::openContainerWithId(kOpenerId, tags.manager(), type, timeout, notifier);
    return notifier;
  }
  // Saves a copy stamped `hours` before now whose macro "m" holds `value`, with version "3" and
  // fingerprint "fp-saved"; for example, hours 13 stamps it 13 * kHourMillis ms in the past.
  void saveCopyAged(double hours, const std::string& value) {
    saveCopy(kOpenerId, static_cast<std::int64_t>(nowMillis() - hours * kHourMillis),
             fvtest::supplementedWithMacroValue(value, "3", "fp-saved"));
  }

  static constexpr const char* kOpenerId = "CTR-OPEN";
};

// Nothing is saved and the reply is held, so only the 0.5 s time-out can end the wait: nothing is
// delivered at 0.4 s, and exactly one delivery, of the packaged default, comes at 0.5 s.
TEST_F(TAGContainerOpenerTest, WithNothingSavedAndTheServerHoldingTheTimeOutDeliversTheDefaultOnce) {
  server.publish(kOpenerId, fvtest::supplementedWithMacroValue("server", "1", "fp"));
  server.route().holdReplies();
  const double start = nowSeconds();
  auto notifier = openWith(TAGOpenType::PreferNonDefault, 0.5);
  // The timer must run while a download is actually pending, not before the request has been made.
  ASSERT_TRUE(pumpUntilDownloadHeld());
  advance(0.4);
  EXPECT_EQ(notifier->count(), 0u);
  advance(0.1);
  ASSERT_EQ(notifier->count(), 1u);
  const auto delivery = notifier->deliveries().front();
  EXPECT_DOUBLE_EQ(delivery.atSeconds, start + 0.5);
  EXPECT_TRUE(delivery.container->isDefault());
  EXPECT_EQ(delivery.container->stringForKey("m"), "packaged");

  // The download that ends later is not delivered again.
  server.route().release();
  // The container already delivered later reads the server value, so the delivery hands over the
  // live container, which is updated in place and not sent again.
  ASSERT_TRUE(fvtest::pumpUntil([&] { return delivery.container->stringForKey("m") == "server"; }));
  advance(5);
  EXPECT_EQ(notifier->count(), 1u);
}

// Under PreferFresh, a saved copy one hour old is delivered as soon as the disk load ends, while a
// 13-hour-old copy is applied but not delivered; the wait then ends on the download or on the
// time-out.
TEST_F(TAGContainerOpenerTest, PreferringFreshDeliversAYoungSavedCopyAndWaitsPastAnOldOne) {
  {
    SCOPED_TRACE("saved 1 h ago: delivered on the disk result");
    server.route().holdReplies();
    saveCopyAged(1, "saved");
    auto notifier = openWith(TAGOpenType::PreferFresh, 30);
    ASSERT_TRUE(fvtest::pumpUntil([&] { return notifier->count() == 1; }));
    EXPECT_EQ(notifier->deliveries().front().container->stringForKey("m"), "saved");
    // The delivery time equals the current time with no advance, so the disk result alone ended
    // the wait.
    EXPECT_DOUBLE_EQ(notifier->deliveries().front().atSeconds, nowSeconds());
    // Closing takes the container out of the manager, so the next scope opens the id afresh.
    tags->getContainerById(kOpenerId)->close();
    server.route().release();
  }
  {
    SCOPED_TRACE("saved 13 h ago: delivered on the download");
    saveCopyAged(13, "stale");
    server.publish(kOpenerId, fvtest::supplementedWithMacroValue("server", "1", "fp"));
    auto notifier = openWith(TAGOpenType::PreferFresh, 30);
    ASSERT_TRUE(fvtest::pumpUntil([&] { return notifier->count() == 1; }));
    EXPECT_EQ(notifier->deliveries().front().container->stringForKey("m"), "server");
    tags->getContainerById(kOpenerId)->close();
  }
  {
    SCOPED_TRACE("saved 13 h ago, the server holding: delivered at the time-out");
    saveCopyAged(13, "stale");
    server.route().holdReplies();
    auto notifier = openWith(TAGOpenType::PreferFresh, 2);
    ASSERT_TRUE(pumpUntilDownloadHeld());
    auto container = tags->getContainerById(kOpenerId);
    // A non-zero refresh time shows the stale saved copy is already in force, yet the notifier has
    // not been told.
    ASSERT_TRUE(fvtest::pumpUntil([&] { return container->lastRefreshTime() != 0; }));
    EXPECT_EQ(notifier->count(), 0u);
    advance(2);
    ASSERT_EQ(notifier->count(), 1u);
    EXPECT_EQ(notifier->deliveries().front().container->stringForKey("m"), "stale");
  }
}

// A second opener of an id that is still waiting receives the first opener's container at the
// first opener's time-out. An opener of an id that has settled is notified inside its open call.
TEST_F(TAGContainerOpenerTest, ASecondOpenerJoinsTheWaitAndAnOpenerOfASettledIdIsToldAtOnce) {
  server.route().holdReplies();
  auto journal = std::make_shared<RecordingOpenerNotifier::Journal>();
  const double start = nowSeconds();
  auto first = openWith(TAGOpenType::PreferNonDefault, 10, "first", journal);
  ASSERT_TRUE(pumpUntilDownloadHeld());
  // Its own time-out is shorter, but it arms no timer: it waits on the first.
  auto second = openWith(TAGOpenType::PreferFresh, 1, "second", journal);
  advance(1);
  EXPECT_EQ(second->count(), 0u);
  advance(9);
  ASSERT_EQ(first->count(), 1u);
  ASSERT_EQ(second->count(), 1u);
  EXPECT_EQ(first->deliveries()[0].container, second->deliveries()[0].container);
  // The second opener is delivered at start + 10, the first opener's time-out, not after its own 1
  // s.
  EXPECT_DOUBLE_EQ(second->deliveries()[0].atSeconds, start + 10);
  // The shared journal shows the first opener was notified before the second.
  EXPECT_EQ(journal->names, (std::vector<std::string>{"first", "second"}));

  auto third = openWith(TAGOpenType::PreferFresh, 10, "third");
  ASSERT_EQ(third->count(), 1u);  // inside the call
  EXPECT_EQ(third->deliveries()[0].container, first->deliveries()[0].container);
  advance(20);
  EXPECT_EQ(first->count() + second->count() + third->count(), 3u);
}

TEST_F(TAGContainerOpenerTest, AnExcessiveTimeOutIsWarnedOfAndStillUsed) {
  // No load at all, so that nothing but the time-out ends the wait (a held
  // download would fail at its own time-out, 60 s in).
  tags->setRefreshMode(TAGRefreshMode::DefaultContainer);
  // The time-out of 150 is logged as excessive, yet the delivery still comes only when the full
  // 150 s have passed.
  auto notifier = openWith(TAGOpenType::PreferNonDefault, 150);
  ASSERT_FALSE(log.warnings().empty());
  EXPECT_EQ(log.warnings().front(), "Excessive timeout detected (150.000000). Timeout should be in seconds.");
  advance(149);
  EXPECT_EQ(notifier->count(), 0u);
  advance(1);
  EXPECT_EQ(notifier->count(), 1u);

  log.clear();
  // Passing no time-out falls back to defaultTimeout, which is 2.0 s, and logs no warning.
  auto opener = TAGContainerOpener::create("CTR-OTHER", tags.manager(), std::nullopt, notifier);
  EXPECT_EQ(opener->timeout(), TAGContainerOpener::defaultTimeout());
  EXPECT_EQ(opener->timeout(), 2.0);
  EXPECT_TRUE(log.warnings().empty());
}

// Each case leaves out exactly one argument and must log exactly that one error and enter no
// container. The overload without a notifier must also return a null future.
TEST_F(TAGContainerOpenerTest, AMissingArgumentIsLoggedAndOpensNothing) {
  auto notifier = std::make_shared<RecordingOpenerNotifier>();
  const struct {
    std::string name;
    std::optional<std::string> id;
    bool manager;
    bool notifier;
    std::string error;
  } cases[] = {
      {"no id", std::nullopt, true, true, "containerId must be non-nil"},
      {"no manager", kOpenerId, false, true, "tagManager must be non-nil"},
      {"no notifier", kOpenerId, true, false, "notifier must be non-nil"},
  };
  for (const auto& c : cases) {
    log.clear();
    // The manager is null only in the "no manager" case.
    const auto manager = c.manager ? tags.manager() : nullptr;
    TAGContainerOpener::openContainerWithId(c.id, manager, TAGOpenType::PreferFresh, 1.0,
                                            c.notifier ? notifier : nullptr);
    EXPECT_EQ(log.errors(), std::vector<std::string>{c.error}) << c.name;
    EXPECT_TRUE(tags->containers().empty()) << c.name;
    if (c.notifier) {
      log.clear();
      // This overload takes no notifier and returns a future; a missing argument makes that future
      // null.
      EXPECT_EQ(TAGContainerOpener::openContainerWithId(c.id, manager, TAGOpenType::PreferFresh, 1.0), nullptr)
          << c.name;
      EXPECT_EQ(log.errors(), std::vector<std::string>{c.error}) << c.name;
    }
  }
  // Moves time on so that a timer armed by mistake would show up as a late delivery.
  advance(5);
  EXPECT_EQ(notifier->count(), 0u);
}

// A packaged resource that fails to load makes the open raise. The test then checks that the
// failed opener left no pending wait for the id and that its notifier is never told.
TEST_F(TAGContainerOpenerTest, AnOpenerWhosePackagedResourceRaisesLeavesNoWaitBehind) {
  fvtest::ContainerResourceBuilder broken;
  // A macro call with a raw property value that the load rejects, so opening the id raises.
  broken.rawCall(fvtest::ContainerResourceBuilder::CallList::Macros, {broken.rawProperty(broken.key("function"), 999)});
  const std::string binary = platform::Bundle::main().resourceDirectory() + "/" + kOpenerId;
  const auto bytes = broken.data();
  std::ofstream(binary, std::ios::binary) << std::string(bytes.begin(), bytes.end());
  auto failed = std::make_shared<RecordingOpenerNotifier>();
  EXPECT_THROW(TAGContainerOpener::openContainerWithId(kOpenerId, tags.manager(), TAGOpenType::PreferFresh, 1, failed),
               platform::Exception);

  // Opened afterwards without an opener: a new opener is told at once
  // instead of joining the wait of the one that raised.
  std::filesystem::remove(binary);
  tags->setRefreshMode(TAGRefreshMode::DefaultContainer);
  // Opens the id straight through the manager with no callback, in a mode where nothing loads, so
  // the container settles at once.
  ASSERT_NE(tags->openContainerById(kOpenerId, nullptr), nullptr);
  // The new opener is notified inside the call; a leftover wait from the failed opener would have
  // made it wait instead.
  auto later = openWith(TAGOpenType::PreferFresh, 1);
  EXPECT_EQ(later->count(), 1u);
  advance(5);
  EXPECT_EQ(failed->count(), 0u);
}

// The open runs on a worker thread that exits without running a loop, yet the time-out still fires
// on the test's thread.
TEST_F(TAGContainerOpenerTest, AnOpenerStartedOnAWorkerWhoseLoopNeverRunsStillTimesOut) {
  server.route().holdReplies();
  auto notifier = std::make_shared<RecordingOpenerNotifier>();
  std::thread([&] {
    TAGContainerOpener::openContainerWithId(kOpenerId, tags.manager(), TAGOpenType::PreferNonDefault, 0.5, notifier);
  }).join();
  ASSERT_TRUE(pumpUntilDownloadHeld());
  advance(0.5);
  ASSERT_EQ(notifier->count(), 1u);
  // The delivery comes on the thread that pumps, not on the worker that opened.
  EXPECT_EQ(notifier->deliveries()[0].thread, std::this_thread::get_id());
  EXPECT_EQ(notifier->deliveries()[0].container->stringForKey("m"), "packaged");
}

// ContainerFutureThread opens and waits on a worker. The future is not done until the 0.5 s
// time-out passes, and get then returns the manager's container for the id.
TEST_F(TAGContainerOpenerTest, GetOnAWorkerReturnsTheContainerDeliveredAtTheTimeOut) {
  server.route().holdReplies();
  fvtest::ContainerFutureThread worker(kOpenerId, tags.manager(), TAGOpenType::PreferFresh, 0.5);
  ASSERT_TRUE(worker.pumpUntilOpened());
  ASSERT_TRUE(pumpUntilDownloadHeld());
  const auto future = worker.future();
  EXPECT_FALSE(future->isDone());
  advance(0.5);
  EXPECT_TRUE(future->isDone());
  const auto got = worker.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got, tags->getContainerById(kOpenerId));
  EXPECT_EQ(future->get(), got);
}

// get called on the main thread returns a container that already holds the server value, so the
// download was applied before it returned.
TEST_F(TAGContainerOpenerTest, GetOnTheMainThreadReturnsOnceTheDownloadIsInForce) {
  server.publish(kOpenerId, fvtest::supplementedWithMacroValue("server", "1", "fp"));
  auto future = TAGContainerOpener::openContainerWithId(kOpenerId, tags.manager(), TAGOpenType::PreferFresh, 30);
  ASSERT_NE(future, nullptr);
  auto container = future->get();
  ASSERT_NE(container, nullptr);
  EXPECT_TRUE(future->isDone());
  EXPECT_EQ(container->stringForKey("m"), "server");
}

// ------------------------------------------------------------------ Waiters

enum class Waiter { NonDefault, Fresh };
// Whether the test feeds the waiter a refresh success or a refresh failure.
enum class Outcome { Success, Failure };

// One row of the waiter table: which waiter runs, which event it receives, the load type of that
// event, how old the last refresh is, and whether a delivery is expected.
struct WaiterCase {
  const char* name;
  Waiter waiter;
  Outcome outcome;
  TAGRefreshType type;
  double refreshedHoursAgo;  // 0: only the default has been in force
  bool delivers;
};

// Makes gtest print a case by its name and not by its raw bytes.
void PrintTo(const WaiterCase& c, std::ostream* out) { *out << c.name; }

class TAGContainerWaiterTest : public TAGContainerOpenerTest, public ::testing::WithParamInterface<WaiterCase> {};

TEST_P(TAGContainerWaiterTest, DeliversOrWaitsByTheLoadAndItsOutcome) {
  const auto& c = GetParam();
  // Nothing loads in this mode: the test plays the load events itself.
  tags->setRefreshMode(TAGRefreshMode::DefaultContainer);
  auto notifier = std::make_shared<RecordingOpenerNotifier>();
  // A 60 s time-out never fires here, because the test does not move the clock.
  auto opener = TAGContainerOpener::create(kOpenerId, tags.manager(), 60, notifier);
  opener->openWithRefreshType(c.waiter == Waiter::Fresh ? TAGOpenType::PreferFresh : TAGOpenType::PreferNonDefault);
  auto container = opener->container();
  ASSERT_NE(container, nullptr);
  // Backdates the last refresh time by the row's hours; a row with 0 leaves it unset, as when only
  // the default has been in force.
  if (c.refreshedHoursAgo > 0) container->setLastRefreshTime(nowMillis() - c.refreshedHoursAgo * kHourMillis);

  std::shared_ptr<TAGContainerCallback> waiter;
  if (c.waiter == Waiter::Fresh)
    waiter = std::make_shared<TAGWaitForFresh>(opener, nowMillis() - TAGContainer::refreshPeriodOnSuccess());
  else
    waiter = std::make_shared<TAGWaitForNonDefaultRefresh>(opener);
  waiter->containerRefreshBegin(container, c.type);
  EXPECT_EQ(notifier->count(), 0u);
  if (c.outcome == Outcome::Success)
    waiter->containerRefreshSuccess(container, c.type);
  else
    waiter->containerRefreshFailure(container, TAGRefreshFailure::NetworkError, c.type);
  EXPECT_EQ(notifier->count(), c.delivers ? 1u : 0u);
  EXPECT_EQ(opener->haveNotified(), c.delivers);
  if (c.delivers) {
    EXPECT_EQ(notifier->deliveries()[0].container, container);
  }
  // A download's success delivers, and only once.
  waiter->containerRefreshSuccess(container, TAGRefreshType::Network);
  EXPECT_EQ(notifier->count(), 1u);
}

// A Saved failure never delivers, because the waiter keeps waiting for the download. A Network
// failure always delivers, because nothing more will come. A Fresh waiter does not deliver on an
// old saved success.
INSTANTIATE_TEST_SUITE_P(
    Table, TAGContainerWaiterTest,
    ::testing::Values(
        WaiterCase{"NonDefaultSavedSuccess", Waiter::NonDefault, Outcome::Success, TAGRefreshType::Saved, 13, true},
        WaiterCase{"NonDefaultNetworkSuccess", Waiter::NonDefault, Outcome::Success, TAGRefreshType::Network, 0.1,
                   true},
        WaiterCase{"NonDefaultSavedFailure", Waiter::NonDefault, Outcome::Failure, TAGRefreshType::Saved, 0, false},
        WaiterCase{"NonDefaultNetworkFailure", Waiter::NonDefault, Outcome::Failure, TAGRefreshType::Network, 0, true},
        WaiterCase{"FreshSavedSuccessYoung", Waiter::Fresh, Outcome::Success, TAGRefreshType::Saved, 1, true},
        WaiterCase{"FreshSavedSuccessOld", Waiter::Fresh, Outcome::Success, TAGRefreshType::Saved, 13, false},
        WaiterCase{"FreshNetworkSuccess", Waiter::Fresh, Outcome::Success, TAGRefreshType::Network, 0.1, true},
        WaiterCase{"FreshSavedFailure", Waiter::Fresh, Outcome::Failure, TAGRefreshType::Saved, 0, false},
        WaiterCase{"FreshNetworkFailure", Waiter::Fresh, Outcome::Failure, TAGRefreshType::Network, 0, true}),
    [](const ::testing::TestParamInfo<WaiterCase>& info) { return std::string(info.param.name); });

// A container is fresh only when its refresh time is strictly after the oldest time: 999 and 1000
// are not fresh, 1001 is.
TEST_F(TAGContainerOpenerTest, FreshMeansRefreshedAfterTheOldestTime) {
  auto opener = TAGContainerOpener::create("CTR-FRESH", tags.manager(), 1, std::make_shared<RecordingOpenerNotifier>());
  const TAGWaitForFresh waiter(opener, 1000);
  auto container = tags->containerById("CTR-FRESH");
  for (const auto& [refreshed, fresh] : {std::pair{999.0, false}, {1000.0, false}, {1001.0, true}}) {
    container->setLastRefreshTime(refreshed);
    EXPECT_EQ(waiter.isFresh(*container), fresh) << refreshed;
  }
}

}  // namespace
}  // namespace fv
