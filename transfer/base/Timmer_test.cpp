// The countdown on the manual clock. Its loop runs on a background queue, so
// each step moves the clock and then waits (in real time, with a deadline)
// until the loop has looked at the new time and is asleep again. Wake-ups
// come a whole second after the loop fell asleep and the comparisons are
// strict, so the steps go a little past each second. The clock is the
// process's only while a countdown starts (the loop keeps the clock it
// started with): threads left by earlier tests in the same process then
// never sleep on it, so the one sleeper the steps wait for is the loop.

#include "transfer/base/Timmer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/core/Clock.h"
#include "platform/runtime/RunLoop.h"

namespace fv {
namespace {

using namespace std::chrono_literals;

class CountdownRecorder : public TimmerDelegate {
 public:
  void TimmerTictoc() override {
    std::lock_guard lock(mutex_);
    ++ticks_;
    onMainThread_ = onMainThread_ || platform::RunLoop::isMainThread();
  }
  void TimmerOnExpired() override {
    std::lock_guard lock(mutex_);
    ++expiries_;
    onMainThread_ = onMainThread_ || platform::RunLoop::isMainThread();
    changed_.notify_all();
  }

  int ticks() const {
    std::lock_guard lock(mutex_);
    return ticks_;
  }
  int expiries() const {
    std::lock_guard lock(mutex_);
    return expiries_;
  }
  bool anyOnMainThread() const {
    std::lock_guard lock(mutex_);
    return onMainThread_;
  }
  // Waits (real time) for the expiry to be told.
  bool awaitExpiry() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return expiries_ > 0; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int ticks_ = 0;
  int expiries_ = 0;
  bool onMainThread_ = false;
};

class TimmerTest : public ::testing::Test {
 protected:
  ~TimmerTest() override {
    // No loop outlives the test's clock.
    timer->stop();
  }

  void start(double timeout, const std::shared_ptr<CountdownRecorder>& delegate) {
    platform::ScopedClock countdownClock{clock};
    timer->startInBackground(timeout, delegate);
  }
  void advance(double seconds) { clock->advance(platform::Duration(seconds)); }
  // The loop is asleep, having seen the clock's latest time.
  void awaitLoopAsleep() { ASSERT_TRUE(clock->awaitSleepers(1)) << "the countdown's loop is not asleep"; }
  // Moves the clock on and waits until the loop, still counting, is asleep
  // again.
  void step(double seconds) {
    advance(seconds);
    awaitLoopAsleep();
  }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<Timmer> timer = Timmer::create();
  std::shared_ptr<CountdownRecorder> recorder = std::make_shared<CountdownRecorder>();
};

TEST_F(TimmerTest, ATimeoutOfZeroExpiresAtOnceWithoutATick) {
  start(0, recorder);
  ASSERT_TRUE(recorder->awaitExpiry());
  EXPECT_EQ(recorder->ticks(), 0);
  EXPECT_TRUE(timer->isFinished());
}

TEST_F(TimmerTest, ThreeSecondsTickAtOneAndTwoAndExpireAtTheWakeUpAfterThree) {
  start(3.0, recorder);
  EXPECT_EQ(timer->getRemaindTime(), 3.0);
  awaitLoopAsleep();
  EXPECT_EQ(recorder->ticks(), 0);

  step(1.01);
  EXPECT_EQ(recorder->ticks(), 1);
  EXPECT_NEAR(timer->getRemaindTime(), 1.99, 1e-9);
  step(1.0);
  EXPECT_EQ(recorder->ticks(), 2);
  EXPECT_EQ(recorder->expiries(), 0);
  EXPECT_FALSE(timer->isFinished());

  advance(1.0);
  ASSERT_TRUE(recorder->awaitExpiry());
  EXPECT_EQ(recorder->ticks(), 2);
  EXPECT_EQ(recorder->expiries(), 1);
  EXPECT_TRUE(timer->isFinished());
  EXPECT_NEAR(timer->getRemaindTime(), -0.01, 1e-9);
  EXPECT_FALSE(recorder->anyOnMainThread());
}

TEST_F(TimmerTest, StopWakesTheLoopWhichEndsWithoutATickOrAnExpiry) {
  std::weak_ptr<Timmer> counting = timer;
  start(3.0, recorder);
  awaitLoopAsleep();
  timer->stop();
  EXPECT_TRUE(timer->isFinished());
  // Only the loop holds the countdown now: it ends without the clock moving.
  timer.reset();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!counting.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(counting.expired()) << "the stopped loop still waits out its second";

  advance(10);
  EXPECT_EQ(recorder->ticks(), 0);
  EXPECT_EQ(recorder->expiries(), 0);
  timer = Timmer::create();
}

TEST_F(TimmerTest, SettingTheDevicesTimeChangesNothing) {
  start(3.0, recorder);
  awaitLoopAsleep();
  clock->setDate(clock->now().addingSeconds(86400));
  step(1.01);
  EXPECT_EQ(recorder->ticks(), 1);
  EXPECT_EQ(recorder->expiries(), 0);
  EXPECT_NEAR(timer->getRemaindTime(), 1.99, 1e-9);
}

TEST_F(TimmerTest, ASecondStartEndsTheFirstLoopSoTicksStayOneASecond) {
  auto first = std::make_shared<CountdownRecorder>();
  start(10, first);
  awaitLoopAsleep();
  step(1.01);
  ASSERT_EQ(first->ticks(), 1);

  start(10, recorder);
  EXPECT_EQ(timer->getRemaindTime(), 10);
  for (int second = 1; second <= 3; ++second) {
    step(1.01);
    EXPECT_EQ(recorder->ticks(), second);
  }
  EXPECT_EQ(first->ticks(), 1);
  EXPECT_EQ(recorder->expiries() + first->expiries(), 0);
}

}  // namespace
}  // namespace fv
