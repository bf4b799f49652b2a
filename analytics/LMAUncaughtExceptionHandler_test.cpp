/*
 * Tests the analytics uncaught-exception handler: it sends one fatal exception hit, waits five
 * seconds on the fixture's manual clock, and only then hands the exception to the handler
 * installed before it. The fixture points the global gPreviousRecord at its own record and
 * installs a recording handler. It then turns tracking on, so LMA remembers that recording handler
 * as the previous one, and starts a worker on which failOnWorker calls the analytics handler.
 * Tests move the clock only after awaitHandlerWaiting shows the handler is waiting, then check the
 * previous handler's calls and reasons. A death test runs the same path in a child process that
 * aborts.
 */
#include "analytics/LMAUncaughtExceptionHandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analytics/AnalyticsTestSupport.h"
#include "analytics/LMA.h"
#include "analytics/LMATracker.h"
#include "platform/runtime/Thread.h"
#include "testing/RunTogether.h"

namespace fv {
namespace {

using fvtest::hitPair;
using namespace std::chrono_literals;

// What the handler installed before the analytics one was given.
struct PreviousHandlerRecord {
  // Guards `reasons`, which the previous handler fills on the worker while the test thread reads
  // it.
  std::mutex mutex;
  std::vector<std::string> reasons;
  fvtest::Countdown calls;
};
PreviousHandlerRecord* gPreviousRecord = nullptr;

// Stores the reason under the lock before bumping `calls`, so a test woken by the new count
// already finds the reason. It does nothing when no fixture is live.
void recordingPreviousHandler(const platform::Exception& e) {
  if (!gPreviousRecord) return;
  {
    std::lock_guard lock(gPreviousRecord->mutex);
    gPreviousRecord->reasons.push_back(e.reason());
  }
  gPreviousRecord->calls.add();
}

// Used only for its address, as a handler installed over the analytics one.
void otherHandler(const platform::Exception&) {}

class LMAUncaughtExceptionHandlerTest : public ::testing::Test {
 protected:
  // Order matters: the recording handler must be installed before tracking is turned on, or LMA
  // would remember some other handler as the previous one.
  LMAUncaughtExceptionHandlerTest() {
    gPreviousRecord = &record_;
    lmaResetUncaughtExceptionHandlingForTesting();
    platform::setUncaughtExceptionHandler(&recordingPreviousHandler);
    LMA::sharedInstance().setTrackUncaughtExceptions(true);
    worker_.start();
  }
  ~LMAUncaughtExceptionHandlerTest() override {
    // Lets a handler still waiting (a failed test) finish before the
    // worker is joined.
    analytics_.clock().advance(platform::Duration(5));
    // The worker's loop must be stopped before the join can return.
    worker_.stop();
    worker_.join();
    LMA::sharedInstance().setTrackUncaughtExceptions(false);
    platform::setUncaughtExceptionHandler(nullptr);
    lmaResetUncaughtExceptionHandlingForTesting();
    // Cleared last, so a handler finishing during the join above still finds the record.
    gPreviousRecord = nullptr;
  }

  // Calls the handler on the worker thread, as the terminate hook would.
  void failOnWorker(const platform::Exception& exception) {
    // The exception is captured by value because Wait::No returns before the task runs.
    platform::performOn(worker_, [exception] { LMAUncaughtExceptionHandler(exception); }, platform::Wait::No);
  }
  // Returns once the handler is running the worker's loop, its waiting
  // time noted: a task on that loop runs only then.
  void awaitHandlerWaiting() { platform::performOn(worker_, [] {}, platform::Wait::Yes); }
  int previousCalls() { return record_.calls.count(); }
  std::vector<std::string> previousReasons() {
    std::lock_guard lock(record_.mutex);
    return record_.reasons;
  }

  // Declared first, so its clock, log and endpoint are built before the worker thread and
  // destroyed after it.
  fvtest::ScopedAnalytics analytics_;
  PreviousHandlerRecord record_;
  platform::Thread worker_{"FailingWorker"};
};

TEST_F(LMAUncaughtExceptionHandlerTest, SendsOneFatalHitThenWaitsFiveSecondsBeforeThePreviousHandler) {
  ASSERT_TRUE(LMA::sharedInstance().trackerWithTrackingId(fvtest::ScopedAnalytics::kTrackingId));
  failOnWorker(platform::Exception("NSRangeException", "index 3 beyond bounds"));

  ASSERT_TRUE(analytics_.endpoint().waitForRequests(1, 10s));
  awaitHandlerWaiting();
  // One tenth short of five seconds, so the previous handler must not have run yet.
  analytics_.clock().advance(platform::Duration(4.9));
  awaitHandlerWaiting();
  EXPECT_EQ(previousCalls(), 0);

  // The total is now exactly 5.0, which ends the wait and lets the previous handler run once.
  analytics_.clock().advance(platform::Duration(0.1));
  ASSERT_TRUE(record_.calls.waitFor(1));
  awaitHandlerWaiting();  // the handler has returned
  EXPECT_EQ(previousReasons(), std::vector<std::string>{"index 3 beyond bounds"});

  analytics_.settle();
  const auto hits = analytics_.collectedHits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hitPair(hits[0], "t"), "exception");
  // The hit is marked fatal, and its description starts with the exception's name and is capped at
  // 150 characters.
  EXPECT_EQ(hitPair(hits[0], "exf"), "1");
  EXPECT_TRUE(hitPair(hits[0], "exd").starts_with("NSRangeException\nTrace:\n")) << hitPair(hits[0], "exd");
  EXPECT_LE(hitPair(hits[0], "exd").size(), 150u);
  EXPECT_TRUE(analytics_.log().logged("warning", "Uncaught exception: index 3 beyond bounds"));
}

TEST_F(LMAUncaughtExceptionHandlerTest, ASecondExceptionWhileTheFirstIsHandledIsLoggedAndDropped) {
  failOnWorker(platform::Exception("NSRangeException", "first failure"));
  awaitHandlerWaiting();

  // A plain thread joined at once: the second call must return without waiting, or this join would
  // block until the clock moves.
  std::thread([] { LMAUncaughtExceptionHandler(platform::Exception("NSGenericException", "second failure")); })
      .join();
  EXPECT_TRUE(analytics_.log().logged("warning", "Bailing on multiple uncaught exceptions: second failure"));

  analytics_.clock().advance(platform::Duration(5));
  ASSERT_TRUE(record_.calls.waitFor(1));
  awaitHandlerWaiting();
  EXPECT_EQ(previousReasons(), std::vector<std::string>{"first failure"});
}

TEST_F(LMAUncaughtExceptionHandlerTest, WithoutADefaultTrackerNothingIsSentButThePreviousHandlerStillRuns) {
  failOnWorker(platform::Exception("NSRangeException", "no tracker yet"));
  awaitHandlerWaiting();
  analytics_.clock().advance(platform::Duration(5));
  ASSERT_TRUE(record_.calls.waitFor(1));
  awaitHandlerWaiting();

  EXPECT_TRUE(analytics_.log().logged("warning", "Uncaught exception: no tracker yet"));
  // With no default tracker, nothing is stored or requested, yet the five-second wait and the
  // previous handler still happen.
  EXPECT_TRUE(analytics_.storedHits().empty());
  EXPECT_TRUE(analytics_.endpoint().requests().empty());
  EXPECT_EQ(previousCalls(), 1);
}

// A tracker whose sending fails, and a logger that fails on warnings: the
// two places a handler's own work can throw.
class ThrowingTracker final : public LMATracker {
 public:
  void set(std::string_view, const platform::OptionalText&) override {}
  platform::OptionalText get(std::string_view) override { return std::nullopt; }
  // The two send paths throw different exception kinds, std::runtime_error here and
  // platform::Exception below, so either one is exercised.
  void send(const platform::Dictionary&) override { throw std::runtime_error("send failed"); }
  std::string name() const override { return "throwing"; }
  void lma_set(std::string_view, const platform::OptionalText&) override {}
  platform::OptionalText lma_get(std::string_view) override { return std::nullopt; }
  void lma_send(const platform::Dictionary&) override {
    throw platform::Exception("NSInternalInconsistencyException", "send failed");
  }
};

class ThrowingLogger final : public LMALogger {
 public:
  void verbose(std::string_view) override {}
  void info(std::string_view) override {}
  // The handler logs a warning first, so this makes its very first step throw.
  void warning(std::string_view) override { throw std::runtime_error("log failed"); }
  void error(std::string_view) override {}
  unsigned logLevel() const override { return LMALogLevel::Verbose; }
  void setLogLevel(unsigned) override {}
};

TEST_F(LMAUncaughtExceptionHandlerTest, WhateverFailsInsideThePreviousHandlerRunsExactlyOnce) {
  LMA::sharedInstance().setDefaultTracker(std::make_shared<ThrowingTracker>());
  for (const bool failingLogger : {false, true}) {
    SCOPED_TRACE(failingLogger ? "tracker and logger throw" : "tracker throws");
    // Each pass needs fresh handling state: without it, the second pass would count as a second
    // exception and be dropped.
    lmaResetUncaughtExceptionHandlingForTesting();
    const int before = previousCalls();
    std::optional<fvtest::ScopedLMALogger> logger;
    if (failingLogger) logger.emplace(std::make_shared<ThrowingLogger>());

    failOnWorker(platform::Exception("NSRangeException", "while reporting"));
    awaitHandlerWaiting();
    analytics_.clock().advance(platform::Duration(5));
    // `before` carries the previous pass's call, so each pass expects exactly one more.
    ASSERT_TRUE(record_.calls.waitFor(before + 1));
    awaitHandlerWaiting();
    EXPECT_EQ(previousCalls(), before + 1);
  }
}

TEST_F(LMAUncaughtExceptionHandlerTest, InstallingTwiceKeepsTheFirstRememberedHandler) {
  LMA& lma = LMA::sharedInstance();  // installed once by the fixture
  // The fixture already installed the analytics handler. Turning tracking on again must not
  // replace the handler it remembers, so turning it off restores the recording one.
  EXPECT_EQ(platform::uncaughtExceptionHandler(), &LMAUncaughtExceptionHandler);
  lma.setTrackUncaughtExceptions(true);
  lma.setTrackUncaughtExceptions(false);
  EXPECT_EQ(platform::uncaughtExceptionHandler(), &recordingPreviousHandler);
}

TEST_F(LMAUncaughtExceptionHandlerTest, RemovingLeavesAHandlerInstalledOverItInPlace) {
  LMA& lma = LMA::sharedInstance();  // installed by the fixture
  platform::setUncaughtExceptionHandler(&otherHandler);
  lma.setTrackUncaughtExceptions(false);
  // A handler installed over the analytics one stays in place, while the tracking flag still goes
  // off.
  EXPECT_EQ(platform::uncaughtExceptionHandler(), &otherHandler);
  EXPECT_FALSE(lma.trackUncaughtExceptions());
}

// The whole path in a process that really dies: a named exception escapes a
// worker Thread's task, the terminate hook hands it to the analytics
// handler, the hit reaches the endpoint, and only then, once a helper has
// moved the manual clock on, the previous handler runs and the process
// aborts.
void printPreviousHandlerMarker(const platform::Exception& e) {
  // Printed to stderr, where EXPECT_DEATH matches it after the endpoint line.
  std::fprintf(stderr, "previous handler got %s\n", e.reason().c_str());
}

TEST(LMAUncaughtExceptionDeath, AnExceptionEscapingAThreadIsSentBeforeThePreviousHandlerRuns) {
  // The threadsafe style re-runs the test binary for the child, which suits a process with several
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        fvtest::ScopedAnalytics analytics;
        LMA::sharedInstance().trackerWithTrackingId(fvtest::ScopedAnalytics::kTrackingId);
        platform::setUncaughtExceptionHandler(&printPreviousHandlerMarker);
        LMA::sharedInstance().setTrackUncaughtExceptions(true);
        std::thread advancer([&analytics] {
          // Ends the child without the expected output, so a missing request fails the death test
          // instead of hanging it.
          if (!analytics.endpoint().waitForRequests(1, 10s)) std::_Exit(3);
          const auto hits = analytics.collectedHits();
          std::fprintf(stderr, "endpoint logged t=%s exf=%s\n", hitPair(hits.at(0), "t").c_str(),
                       hitPair(hits.at(0), "exf").c_str());
          // Releases the handler's five-second wait once the hit has been seen; the thread is
          // detached because the process dies before it could be joined.
          analytics.clock().advance(platform::Duration(5));
        });
        advancer.detach();
        platform::Thread worker("FailingWorker");
        worker.start();
        platform::performOn(
            worker, [] { throw platform::Exception("NSRangeException", "escaped the worker"); }, platform::Wait::No);
        worker.join();
      },
      "endpoint logged t=exception exf=1.*previous handler got escaped the worker");
}

}  // namespace
}  // namespace fv
