/*
 * Tests LMAReachabilityChecker in three ways: the flags-to-status table directly, a fake
 * reachability source installed into platform::Reachability for the default table, and a recording
 * operation table. The recording table keeps every call in order and hands the test the callback,
 * so the test can fire it synchronously. With the default table, reports come through the main run
 * loop, and drainMainLoop decides when they arrive. The watch fixture restores the previous source
 * after each test.
 */
#include "analytics/LMAReachabilityChecker.h"

#include <gtest/gtest.h>

#include <vector>

#include "analytics/AnalyticsTestSupport.h"
#include "analytics/LMARequestBuilder.h"

namespace fv {
namespace {

namespace R = platform::ReachabilityFlag;
using platform::FakeReachabilitySource;
using platform::ReachabilityFlags;
using platform::RunLoop;
using Status = LMAReachabilityStatus;

// Keeps each status in the order the checker reports it.
class StatusRecorder final : public LMAReachabilityDelegate {
 public:
  void reachabilityStatusChanged(LMAReachabilityChecker&, LMAReachabilityStatus status) override {
    statuses.push_back(status);
  }
  std::vector<Status> statuses;
};

// Pumps the main loop until every task queued so far has run.
void drainMainLoop() {
  // The marker task runs only after the tasks posted before it. The test thread must be running
  // the main loop for it to run at all; otherwise the wait ends at the time limit.
  bool done = false;
  RunLoop::main()->post([&] { done = true; });
  RunLoop::current()->runUntil([&] { return done; }, platform::Duration(10));
}

// Worked cases: IsWWAN without Reachable is NotReachable, and InterventionRequired without
// ConnectionRequired is still Reachable.
TEST(LMAReachabilityCheckerTest, StatusForFlags) {
  struct Case {
    ReachabilityFlags flags;
    Status want;
  } cases[] = {
      {0, Status::NotReachable},
      {R::IsWWAN, Status::NotReachable},
      {R::Reachable, Status::Reachable},
      {R::Reachable | R::IsWWAN, Status::ReachableViaCellular},
      {R::Reachable | R::ConnectionRequired, Status::NotReachable},
      {R::Reachable | R::ConnectionRequired | R::ConnectionOnDemand, Status::Reachable},
      {R::Reachable | R::ConnectionRequired | R::ConnectionOnTraffic, Status::Reachable},
      {R::Reachable | R::ConnectionRequired | R::ConnectionOnDemand | R::InterventionRequired, Status::NotReachable},
      {R::Reachable | R::InterventionRequired, Status::Reachable},
      {R::Reachable | R::ConnectionRequired | R::IsWWAN, Status::NotReachable},
      {R::Reachable | R::ConnectionRequired | R::ConnectionOnTraffic | R::IsWWAN, Status::ReachableViaCellular},
      {R::Reachable | R::IsLocalAddress | R::IsDirect, Status::Reachable},
  };
  for (const auto& c : cases) {
    // On failure the flags are printed in hex.
    EXPECT_EQ(LMAReachabilityChecker::statusForFlags(c.flags), c.want) << std::hex << c.flags;
  }
}

TEST(LMAReachabilityCheckerTest, AnEmptyHostIsRefusedWithItsLogLine) {
  fvtest::AnalyticsLogRecorder log;
  auto delegate = std::make_shared<StatusRecorder>();
  EXPECT_EQ(LMAReachabilityChecker::create(delegate, ""), nullptr);
  EXPECT_TRUE(log.logged("error", "Invalid host specified."));

  // A valid host gives a checker that starts stopped, with status Unknown.
  auto checker = LMAReachabilityChecker::create(delegate, kLMACollectionHost);
  ASSERT_TRUE(checker);
  EXPECT_EQ(checker->host(), kLMACollectionHost);
  EXPECT_FALSE(checker->isActive());
  EXPECT_EQ(checker->reachabilityStatus(), Status::Unknown);
}

class LMAReachabilityCheckerWatchTest : public ::testing::Test {
 protected:
  // Puts back the source that was in place before the fake.
  void TearDown() override { platform::Reachability::setSource(previous_); }

  std::shared_ptr<FakeReachabilitySource> source_ = std::make_shared<FakeReachabilitySource>(R::Reachable);
  // Members are built in declaration order, so source_ exists before setSource installs it.
  // previous_ holds whatever source it replaced.
  std::shared_ptr<platform::ReachabilitySource> previous_ = platform::Reachability::setSource(source_);
  std::shared_ptr<StatusRecorder> delegate_ = std::make_shared<StatusRecorder>();
  std::shared_ptr<LMAReachabilityChecker> checker_ = LMAReachabilityChecker::create(delegate_, kLMACollectionHost);
};

TEST_F(LMAReachabilityCheckerWatchTest, TellsTheDelegateTheFirstStatusThenOnlyChangesOfStatus) {
  fvtest::AnalyticsLogRecorder log;
  ASSERT_TRUE(checker_->start());
  EXPECT_TRUE(checker_->isActive());
  // Scheduling only posts the first report, so nothing has arrived yet.
  EXPECT_TRUE(delegate_->statuses.empty()) << "the first report comes from the run loop, not from start()";
  drainMainLoop();
  EXPECT_EQ(delegate_->statuses, std::vector<Status>{Status::Reachable});
  EXPECT_EQ(checker_->reachabilityStatus(), Status::Reachable);
  EXPECT_TRUE(log.logged("info", "Reachability flags update: 0X000002"));

  // Two callbacks with one status: other flags, the same status.
  source_->setFlags(R::Reachable | R::IsDirect);
  drainMainLoop();
  source_->setFlags(R::Reachable);
  drainMainLoop();
  EXPECT_EQ(delegate_->statuses, std::vector<Status>{Status::Reachable});

  // No flags map to NotReachable, then Reachable | IsWWAN maps to ReachableViaCellular: two
  // changes, two reports.
  source_->setFlags(0);
  drainMainLoop();
  source_->setFlags(R::Reachable | R::IsWWAN);
  drainMainLoop();
  EXPECT_EQ(delegate_->statuses,
            (std::vector<Status>{Status::Reachable, Status::NotReachable, Status::ReachableViaCellular}));
}

TEST_F(LMAReachabilityCheckerWatchTest, StoppingForgetsTheStatusAndEndsTheCallbacks) {
  ASSERT_TRUE(checker_->start());
  // A second start() succeeds without making a second reference.
  EXPECT_TRUE(checker_->start()) << "already watching";
  drainMainLoop();
  checker_->stop();
  EXPECT_FALSE(checker_->isActive());
  EXPECT_EQ(checker_->reachabilityStatus(), Status::Unknown);
  // This flag change comes after stop(), so the delegate hears nothing.
  source_->setFlags(0);
  drainMainLoop();
  EXPECT_EQ(delegate_->statuses, std::vector<Status>{Status::Reachable});

  // Stopped before the first report arrived: none arrives.
  ASSERT_TRUE(checker_->start());
  // The posted start task finds `scheduled` false and returns before starting the notifier.
  checker_->stop();
  drainMainLoop();
  EXPECT_EQ(delegate_->statuses, std::vector<Status>{Status::Reachable});
}

TEST_F(LMAReachabilityCheckerWatchTest, AGoneDelegateIsNotCalled) {
  ASSERT_TRUE(checker_->start());
  // The checker holds the delegate weakly, so after this reset the report finds no delegate, yet
  // the status is still recorded.
  delegate_.reset();
  drainMainLoop();
  EXPECT_EQ(checker_->reachabilityStatus(), Status::Reachable);
}

TEST_F(LMAReachabilityCheckerWatchTest, AHostWhoseFlagsCannotBeReadIsNotWatched) {
  // Unreadable flags make scheduling refuse, so start() fails and releases the reference.
  source_->setFlags(std::nullopt);
  EXPECT_FALSE(checker_->start());
  EXPECT_FALSE(checker_->isActive());
}

// Records the operations in order and hands the test the callback.
class RecordingApi final : public LMAReachabilityApi {
 public:
  Reference createWithName(const std::string& host) override {
    calls.push_back("create " + host);
    // A plain base reference that the default table would refuse. The checker only passes it back
    // to this table.
    return std::make_shared<LMAReachabilityReference>();
  }
  bool setCallback(const Reference&, Callback c) override {
    calls.push_back("setCallback");
    callback = std::move(c);
    return callbackSucceeds;
  }
  bool scheduleWithRunLoop(const Reference&, const std::shared_ptr<RunLoop>& loop) override {
    calls.push_back(loop == RunLoop::main() ? "schedule main" : "schedule other");
    return scheduleSucceeds;
  }
  bool unscheduleFromRunLoop(const Reference&, const std::shared_ptr<RunLoop>& loop) override {
    calls.push_back(loop == RunLoop::main() ? "unschedule main" : "unschedule other");
    return true;
  }
  void release(Reference) override { calls.push_back("release"); }

  std::vector<std::string> calls;
  Callback callback;
  bool callbackSucceeds = true;
  bool scheduleSucceeds = true;
};

// This table schedules nothing, so the test fires the callback itself, synchronously on this
// thread.
TEST(LMAReachabilityCheckerApiTest, UsesTheTableInOrderAndStopsWhenReleased) {
  auto api = std::make_shared<RecordingApi>();
  auto delegate = std::make_shared<StatusRecorder>();
  auto checker = LMAReachabilityChecker::create(delegate, "collect.example.test");
  ASSERT_TRUE(checker->setReachabilityApi(api));
  ASSERT_TRUE(checker->start());
  // Unknown to NotReachable is a change, so the delegate hears it at once.
  api->callback(R::Reachable | R::ConnectionRequired);
  EXPECT_EQ(delegate->statuses, std::vector<Status>{Status::NotReachable});
  // Destroying the checker runs stop(), which adds the last two calls: unschedule, then release.
  checker.reset();
  EXPECT_EQ(api->calls, (std::vector<std::string>{"create collect.example.test", "setCallback", "schedule main",
                                                  "unschedule main", "release"}));
  // The callback's weak pointer has expired, so this late call does nothing.
  api->callback(R::Reachable);
  EXPECT_EQ(delegate->statuses, std::vector<Status>{Status::NotReachable}) << "a late callback finds no checker";
}

TEST(LMAReachabilityCheckerApiTest, AFailedStepReleasesTheReference) {
  // The first pass fails at setCallback, so scheduling is never tried. The second fails at
  // scheduling. Both end in release.
  for (bool callbackFails : {true, false}) {
    auto api = std::make_shared<RecordingApi>();
    api->callbackSucceeds = !callbackFails;
    api->scheduleSucceeds = callbackFails;
    auto checker = LMAReachabilityChecker::create({}, "collect.example.test");
    checker->setReachabilityApi(api);
    EXPECT_FALSE(checker->start());
    EXPECT_FALSE(checker->isActive());
    EXPECT_EQ(api->calls.back(), "release");
  }
}

TEST(LMAReachabilityCheckerApiTest, TheTableCannotChangeWhileActive) {
  fvtest::AnalyticsLogRecorder log;
  auto first = std::make_shared<RecordingApi>();
  auto checker = LMAReachabilityChecker::create({}, "collect.example.test");
  ASSERT_TRUE(checker->setReachabilityApi(first));
  ASSERT_TRUE(checker->start());
  EXPECT_FALSE(checker->setReachabilityApi(std::make_shared<RecordingApi>()));
  EXPECT_TRUE(log.logged("error", "Cannot change reachability API while reachability running; call stop first."));
  EXPECT_EQ(checker->reachabilityApi(), first);
  checker->stop();
  // nullptr puts in a new default table, so the table is no longer `first`.
  EXPECT_TRUE(checker->setReachabilityApi(nullptr));
  EXPECT_NE(checker->reachabilityApi(), first);
}

}  // namespace
}  // namespace fv
