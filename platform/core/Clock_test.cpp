/*
 * Tests the clock layer: a ManualClock whose wall and monotonic time move only on advance or
 * setDate, a ScopedClock that swaps the current clock for one scope, and Condition waits whose
 * deadlines are measured on a given clock. The threaded tests call awaitSleepers or awaitWaiters
 * before advancing time. This makes each advance reach a thread that is already blocked, rather
 * than racing the thread's start.
 */
#include "platform/core/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, MovesOnlyWhenTold) {
  ManualClock clock(Date::fromSeconds(1000));
  MonoTime start = clock.monotonicNow();

  struct Step {
    const char* what;
    void (*apply)(ManualClock&);
    double wall;
    double mono;
  };
  // The steps run in order on one clock, so the expected values add up: setDate(50) resets wall
  // time to 50 while monotonic time stays at 2.5, and the next 1 s gives 51 and 3.5.
  const Step steps[] = {
      {"nothing", [](ManualClock&) {}, 1000, 0},
      {"advance 2.5 s", [](ManualClock& c) { c.advance(2.5s); }, 1002.5, 2.5},
      {"negative advance is ignored", [](ManualClock& c) { c.advance(-5s); }, 1002.5, 2.5},
      {"setDate moves wall time only", [](ManualClock& c) { c.setDate(Date::fromSeconds(50)); }, 50, 2.5},
      {"advance after setDate", [](ManualClock& c) { c.advance(1s); }, 51, 3.5},
  };
  for (const auto& step : steps) {
    step.apply(clock);
    EXPECT_DOUBLE_EQ(clock.now().secondsSince1970, step.wall) << step.what;
    EXPECT_DOUBLE_EQ((clock.monotonicNow() - start).count(), step.mono) << step.what;
  }
}

TEST(ClockTest, ScopedClockReplacesAndRestoresTheCurrentClock) {
  auto before = Clock::current();
  // Outside any ScopedClock, the current clock is expected to be the system clock.
  EXPECT_EQ(before, Clock::system());
  {
    auto manual = std::make_shared<ManualClock>();
    ScopedClock use(manual);
    EXPECT_EQ(Clock::current(), manual);
  }
  EXPECT_EQ(Clock::current(), before);
}

TEST(ConditionTest, TimedWaitOnManualClockEndsOnlyWhenTimePassesTheDeadline) {
  auto clock = std::make_shared<ManualClock>();
  std::mutex m;
  Condition cv;
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    std::unique_lock lock(m);
    // The predicate never holds, so only the deadline can end this wait; result stays -1 until
    // waitFor returns, and 0 means it returned false.
    result = cv.waitFor(lock, 10s, [] { return false; }, *clock);
  });

  // Time is advanced only once the waiter is asleep, so the advance cannot pass before the wait
  // has begun.
  ASSERT_TRUE(clock->awaitSleepers(1));
  clock->advance(9.5s);
  // The waiter has woken, seen 9.5 s and gone back to sleep.
  ASSERT_TRUE(clock->awaitSleepers(1));
  EXPECT_EQ(result, -1);

  // The last 0.5 s brings elapsed time to exactly the 10 s deadline, which is enough to end the
  // wait.
  clock->advance(0.5s);
  waiter.join();
  EXPECT_EQ(result, 0);
}

// Only a wait with a deadline is a sleeper a test can advance for: a thread
// asleep without one (an idle loop) is not counted, so that a test waiting
// for its own thread to sleep does not take the other for it.
TEST(ConditionTest, AWaitWithoutDeadlineIsNoSleeperToAdvanceFor) {
  auto clock = std::make_shared<ManualClock>();
  std::mutex m;
  std::condition_variable_any idleWake, timedWake;
  bool over = false;
  std::thread idle([&] {
    std::unique_lock lock(m);
    while (!over) clock->blockUntil(idleWake, lock, MonoTime::max());
  });
  // The short limit expects false: the idle thread waits until MonoTime::max(), which is no
  // deadline.
  EXPECT_FALSE(clock->awaitSleepers(1, Duration(0.2)));
  EXPECT_TRUE(clock->awaitWaiters(1)) << "counted where waits without deadline are asked for";
  std::thread timed([&] {
    std::unique_lock lock(m);
    clock->blockUntil(timedWake, lock, clock->monotonicNow() + 10s);
  });
  EXPECT_TRUE(clock->awaitSleepers(1));
  EXPECT_FALSE(clock->awaitSleepers(2, Duration(0.2)));
  EXPECT_TRUE(clock->awaitWaiters(2));
  // This advance meets the timed thread's deadline; the idle thread ends only when over is set
  // under the lock and it is notified.
  clock->advance(10s);
  timed.join();
  {
    std::lock_guard lock(m);
    over = true;
  }
  idleWake.notify_all();
  idle.join();
}

TEST(ConditionTest, NotifyEndsATimedWaitBeforeItsDeadline) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock use(clock);
  std::mutex m;
  Condition cv;
  bool ready = false;
  std::thread waiter([&] {
    std::unique_lock lock(m);
    // This waitFor takes no clock, so it runs on the scoped manual clock, which never advances;
    // only the notify after ready is set can end it, with true.
    EXPECT_TRUE(cv.waitFor(lock, 60s, [&] { return ready; }));
  });
  ASSERT_TRUE(clock->awaitSleepers(1));
  {
    std::lock_guard lock(m);
    ready = true;
  }
  cv.notifyAll();
  waiter.join();
}

TEST(ClockTest, SystemClockTimedWaitReturnsAtItsDeadline) {
  auto& clock = *Clock::system();
  std::mutex m;
  std::unique_lock lock(m);
  Condition cv;
  MonoTime start = clock.monotonicNow();
  EXPECT_FALSE(cv.waitFor(lock, 5ms, [] { return false; }, clock));
  // This runs in real time, so the wait must not return before 5 ms have passed.
  EXPECT_GE(clock.monotonicNow() - start, 5ms);
  // A deadline already passed, and one too far to convert, do not hang or overflow.
  EXPECT_FALSE(cv.waitUntil(lock, start, [] { return false; }, clock));
  EXPECT_TRUE(cv.waitUntil(lock, MonoTime::max(), [] { return true; }, clock));
}

}  // namespace
}  // namespace platform
