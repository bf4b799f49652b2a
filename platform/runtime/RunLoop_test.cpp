/*
 * Tests RunLoop on the test's own thread. Most tests install a ManualClock and pump the loop with
 * runOnce, so timer order, repeating re-arm, invalidation, weak callbacks and nested runs are
 * checked without real waiting. RunLoop::current() answers the same loop for every test on this
 * thread, so each test leaves no live timer behind for the next one. The thread tests use the real
 * clock and check posts from other threads, the wake descriptor and loops whose thread has ended.
 */
#include "platform/runtime/RunLoop.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/Weak.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Result = RunLoop::RunResult;

class RunLoopTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Declared after `clock` so it is built from it, and before `loop`, so Clock::current() answers
  // the manual clock for the whole test.
  ScopedClock useClock{clock};
  std::shared_ptr<RunLoop> loop = RunLoop::current();
  std::vector<std::string> log;

  auto record(std::string what) {
    return [this, what] { log.push_back(what); };
  }
  // Moves the clock and gives the loop one slice, as a test does to let
  // time pass.
  void advanceAndPump(Duration step) {
    clock->advance(step);
    loop->runOnce(0s);
  }
};

TEST_F(RunLoopTest, TimersFireInDeadlineOrderAndEqualDeadlinesInSchedulingOrder) {
  loop->schedule(3s, record("3s"));
  loop->schedule(1s, record("1s first"));
  loop->schedule(2s, record("2s"));
  loop->schedule(1s, record("1s second"));
  loop->schedule(500ms, record("0.5s"));

  // Pending timers count as something to wait for, so this is TimedOut rather than NoSources.
  EXPECT_EQ(loop->runOnce(0s), Result::TimedOut);
  EXPECT_TRUE(log.empty());

  // At 1 s the timers due at 0.5 s, 1 s and 1 s are due; the two 1 s timers keep the order they
  // were scheduled in.
  advanceAndPump(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"0.5s", "1s first", "1s second"}));
  advanceAndPump(5s);
  EXPECT_EQ(log, (std::vector<std::string>{"0.5s", "1s first", "1s second", "2s", "3s"}));
  // Each one-shot timer has fired and been released, and no source is attached.
  EXPECT_EQ(loop->runOnce(0s), Result::NoSources);
}

TEST_F(RunLoopTest, RepeatingTimerRearmsFromItsDueTimeUntilInvalidated) {
  std::vector<double> firedAt;
  MonoTime start = clock->monotonicNow();
  auto timer = loop->scheduleRepeating(1s, [&] { firedAt.push_back((clock->monotonicNow() - start).count()); });

  // Fired late at 1.5 s, it stays due at 2 s, not 2.5 s. Jumping from 2 s
  // to 5.5 s fires once and skips the missed periods: next due at 6 s.
  for (double step : {1.5, 0.4, 0.1, 3.5, 0.4, 0.1}) advanceAndPump(Duration(step));
  EXPECT_EQ(firedAt, (std::vector<double>{1.5, 2.0, 5.5, 6.0}));
  EXPECT_TRUE(timer->isValid());

  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  // Ten seconds pass after invalidate and the count stays at the four fires from before.
  advanceAndPump(10s);
  EXPECT_EQ(firedAt.size(), 4u);
}

TEST_F(RunLoopTest, TimerInvalidatedFromItsOwnCallbackStops) {
  int fired = 0;
  std::shared_ptr<Timer> timer;
  timer = loop->scheduleRepeating(1s, [&] {
    // `timer` is already assigned here, because callbacks run only inside runOnce, after schedule
    // has returned.
    if (++fired == 2) timer->invalidate();
  });
  for (int i = 0; i < 5; ++i) advanceAndPump(1s);
  // The second pump fires it for the second time and it invalidates itself; the last three pumps
  // fire nothing.
  EXPECT_EQ(fired, 2);
}

TEST_F(RunLoopTest, OneShotTimerIsInvalidAfterFiringOrWhenInvalidatedEarly) {
  auto fires = loop->schedule(1s, record("fires"));
  auto cancelled = loop->schedule(1s, record("cancelled"));
  cancelled->invalidate();
  advanceAndPump(1s);
  EXPECT_EQ(log, std::vector<std::string>{"fires"});
  EXPECT_FALSE(fires->isValid());
  EXPECT_FALSE(cancelled->isValid());
}

TEST_F(RunLoopTest, WeaklyBoundCallbackDoesNothingOnceItsTargetIsGone) {
  auto target = std::make_shared<int>(0);
  loop->schedule(1s, bindWeak(target, [](int& n) { ++n; }));
  loop->schedule(2s, bindWeak(target, [](int& n) { ++n; }));
  advanceAndPump(1s);
  EXPECT_EQ(*target, 1);
  std::weak_ptr<int> watch = target;
  target.reset();
  // The loop still keeps the 2 s timer, and its callback holds the target only weakly.
  EXPECT_TRUE(watch.expired()) << "a pending timer must not keep its target alive";
  // The 2 s timer fires now and does nothing, since its target is gone.
  advanceAndPump(1s);
}

TEST_F(RunLoopTest, RunOnceTellsWhetherTheLoopHasAnythingToWaitFor) {
  // Returns at once despite the 1 s wait: nothing could ever wake the loop.
  EXPECT_EQ(loop->runOnce(1s), Result::NoSources);
  {
    auto source = loop->attachSource();
    EXPECT_EQ(loop->runOnce(0s), Result::TimedOut);
  }
  // The source was detached when it left the block above.
  EXPECT_EQ(loop->runOnce(0s), Result::NoSources);
  loop->post(record("task"));
  EXPECT_EQ(loop->runOnce(0s), Result::Handled);
  EXPECT_EQ(log, std::vector<std::string>{"task"});
}

TEST_F(RunLoopTest, RunUntilAnswersFalseWhenTheClockPassesItsDeadline) {
  loop->schedule(3s, record("3s"));
  auto late = loop->schedule(7s, record("7s"));
  // Another thread moves time once this loop is asleep on the clock. The
  // deadline is fixed before it starts: were it to move time first, the
  // loop would still end at it rather than wait for a move that never comes.
  const MonoTime start = clock->monotonicNow();
  std::thread driver([&] {
    ASSERT_TRUE(clock->awaitSleepers(1));
    clock->advance(5s);
  });
  EXPECT_FALSE(loop->runUntil([] { return false; }, start + 5s));
  driver.join();
  // The loop waited on the clock and never moved it; only the driver did.
  EXPECT_EQ(clock->monotonicNow() - start, 5s);
  EXPECT_EQ(log, std::vector<std::string>{"3s"});
  // The loop is shared with later tests, so the unfired timer must not stay on it.
  late->invalidate();
}

TEST_F(RunLoopTest, TaskCanRunTheLoopAgainInside) {
  bool innerDone = false;
  loop->post([&] {
    log.push_back("outer start");
    loop->schedule(0s, record("timer in nested run"));
    EXPECT_TRUE(loop->runUntil([&] { return innerDone; }, 1s));
    log.push_back("outer end");
  });
  loop->post([&] {
    log.push_back("queued behind outer");
    innerDone = true;
  });
  loop->runOnce(0s);
  // The nested run ran the due timer before the task queued behind the outer one, and that task's
  // flag ended it.
  EXPECT_EQ(log, (std::vector<std::string>{"outer start", "timer in nested run", "queued behind outer", "outer end"}));
}

TEST_F(RunLoopTest, StopEndsOnlyTheInnermostRun) {
  loop->post([&] {
    loop->post([&] { loop->stop(); });
    loop->run();  // ended by the stop above
    log.push_back("inner returned");
  });
  loop->post(record("more work"));
  // "more work" was queued before the stop task, so the inner run handles it first; the stop ends
  // only that run, and the outer run goes on until both entries are logged.
  EXPECT_TRUE(loop->runUntil([&] { return log.size() == 2; }, 1s)) << "the outer run goes on";
  EXPECT_EQ(log, (std::vector<std::string>{"more work", "inner returned"}));
}

TEST(RunLoopThreadsTest, PostFromAnotherThreadRunsOnTheLoopsThread) {
  auto loop = RunLoop::current();
  EXPECT_TRUE(loop->isCurrent());
  // The test body runs on the process's main thread.
  EXPECT_EQ(loop, RunLoop::main());
  std::atomic<bool> ranHere{false};
  std::thread poster([&] {
    EXPECT_FALSE(loop->isCurrent());
    loop->post([&] { ranHere = loop->isCurrent(); });
    loop->post([&] { loop->stop(); });
  });
  loop->run();
  poster.join();
  EXPECT_TRUE(ranHere);
}

// A foreign event loop sleeps on the wake descriptor, so it must become
// readable for work from any thread and quiet again once drained.
TEST(RunLoopThreadsTest, WakeDescriptorIsReadableWhileWorkWaitsAndQuietOnceDrained) {
  auto loop = RunLoop::current();
  auto readable = [&](int timeoutMs) {
    pollfd entry{loop->wakeDescriptor(), POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs) == 1;
  };
  // Runs leftover work from earlier tests so that the descriptor starts out quiet.
  while (loop->runOnce(0s) == Result::Handled) {
  }
  loop->drainWakeDescriptor();
  EXPECT_FALSE(readable(0));
  bool ran = false;
  std::thread([&] { loop->post([&] { ran = true; }); }).join();
  EXPECT_TRUE(loop->hasQueuedTasks());
  // The posting thread has already been joined; the timeout only bounds a failure.
  EXPECT_TRUE(readable(5000));
  loop->drainWakeDescriptor();
  EXPECT_FALSE(readable(0));
  EXPECT_EQ(loop->runOnce(0s), Result::Handled);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(loop->hasQueuedTasks());

  EXPECT_FALSE(loop->nextTimerDeadline());
  const MonoTime before = Clock::current()->monotonicNow();
  auto timer = loop->schedule(30s, [] {});
  EXPECT_TRUE(readable(0)) << "a new timer may be due sooner than the wait the other loop chose";
  ASSERT_TRUE(loop->nextTimerDeadline());
  // The real clock runs here, so the deadline is bounded from below rather than compared exactly.
  EXPECT_GE(*loop->nextTimerDeadline(), before + 30s);
  timer->invalidate();
  EXPECT_FALSE(loop->nextTimerDeadline());
  // Leaves the descriptor quiet for later tests.
  loop->drainWakeDescriptor();
}

TEST(RunLoopThreadsTest, PostsToTheLoopOfAnEndedThreadAreDropped) {
  std::shared_ptr<RunLoop> other;
  std::thread([&] { other = RunLoop::current(); }).join();
  auto payload = std::make_shared<int>(1);
  other->post([payload] {});
  auto timer = other->schedule(1s, [payload] {});
  // Only `payload` itself still holds it, so the closures of both the task and the timer were
  // destroyed.
  EXPECT_EQ(payload.use_count(), 1) << "dropped task and timer must release what they hold";
  EXPECT_FALSE(timer->isValid());
}

#ifndef NDEBUG
TEST(RunLoopDeathTest, RunningAnotherThreadsLoopIsCaughtInDebugBuilds) {
  // The threadsafe style re-runs the test binary, because this test starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::shared_ptr<RunLoop> other;
  std::thread([&] { other = RunLoop::current(); }).join();
  EXPECT_DEATH(other->runOnce(0s), "own thread");
}
#endif

}  // namespace
}  // namespace platform
