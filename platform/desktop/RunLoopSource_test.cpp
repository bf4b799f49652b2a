#include "platform/desktop/RunLoopSource.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// The main thread's loop inside a context of its own, iterated here as a
// toolkit would iterate it; a watchdog timeout in the same context bounds
// every wait.
class RunLoopSourceTest : public ::testing::Test {
 protected:
  RunLoopSourceTest() {
    while (loop->runOnce(0s) == RunLoop::RunResult::Handled) {
    }
  }
  ~RunLoopSourceTest() override {
    source.reset();
    g_main_context_unref(context);
  }
  // Iterates the context, sleeping as GLib chooses, until `done` or 10 s.
  // Answers how many iterations it took.
  int iterateUntil(const std::function<bool()>& done) {
    bool expired = false;
    GSource* watchdog = g_timeout_source_new(10'000);
    g_source_set_callback(
        watchdog, [](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &expired, nullptr);
    g_source_attach(watchdog, context);
    int iterations = 0;
    while (!done() && !expired) {
      g_main_context_iteration(context, TRUE);
      ++iterations;
    }
    g_source_destroy(watchdog);
    g_source_unref(watchdog);
    EXPECT_FALSE(expired) << "the loop's work never came through the context";
    return iterations;
  }

  std::shared_ptr<RunLoop> loop = RunLoop::current();
  GMainContext* context = g_main_context_new();
  std::vector<RunLoop::RunResult> results;
  std::unique_ptr<RunLoopSource> source =
      std::make_unique<RunLoopSource>(loop, context, [this](RunLoop::RunResult r) { results.push_back(r); });
};

TEST_F(RunLoopSourceTest, APostFromAnotherThreadWakesTheContextAndRunsOnTheLoopsThread) {
  bool ranHere = false;
  std::thread([&] { loop->post([&] { ranHere = loop->isCurrent(); }); }).join();
  iterateUntil([&] { return ranHere; });
  EXPECT_TRUE(ranHere);
}

TEST_F(RunLoopSourceTest, ATimerFiresThroughTheContextWhichSleepsUntilThenInsteadOfPolling) {
  EXPECT_EQ(source->millisToNextWork(), -1) << "nothing to do: GLib may sleep for as long as it likes";
  auto far = loop->schedule(3600s, [] {});
  EXPECT_GT(source->millisToNextWork(), 3'500'000);
  far->invalidate();

  bool fired = false;
  loop->schedule(0.15s, [&] { fired = true; });
  const int iterations = iterateUntil([&] { return fired; });
  EXPECT_TRUE(fired);
  EXPECT_LE(iterations, 5) << "the context slept until the timer rather than spinning";
}

// Work that comes from another thread while GLib already sleeps in poll()
// (with nothing of the loop's to wait for) must wake it: a lost wake-up
// leaves the window still until some unrelated event comes.
class RunLoopSourceAsleepTest : public RunLoopSourceTest {
 protected:
  RunLoopSourceAsleepTest() {
    asleep_ = this;
    g_main_context_set_poll_func(context, &RunLoopSourceAsleepTest::watchedPoll);
  }
  ~RunLoopSourceAsleepTest() override { asleep_ = nullptr; }

  // Waits (at most 10 s) until the context sleeps, from its next sleep on,
  // with nothing due for a second or more: only the watchdog is left to
  // wake it.
  void forgetEarlierSleeps() {
    std::lock_guard lock(mutex_);
    sleepingLong_ = false;
  }
  bool waitUntilAsleep() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return sleepingLong_; });
  }

 private:
  static gint watchedPoll(GPollFD* fds, guint count, gint timeout) {
    auto* self = asleep_;
    {
      std::lock_guard lock(self->mutex_);
      self->sleepingLong_ = timeout < 0 || timeout >= 1000;
    }
    self->changed_.notify_all();
    return g_poll(fds, count, timeout);
  }

  static inline RunLoopSourceAsleepTest* asleep_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool sleepingLong_ = false;
};

TEST_F(RunLoopSourceAsleepTest, WorkFromAnotherThreadWakesAContextAlreadyAsleep) {
  const struct {
    const char* what;
    std::function<void(RunLoop&, bool& ran)> add;
  } cases[] = {
      {"a post", [](RunLoop& loop, bool& ran) { loop.post([&ran] { ran = true; }); }},
      {"a timer sooner than the sleep's end", [](RunLoop& loop, bool& ran) { loop.schedule(0.05s, [&ran] { ran = true; }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool ran = false;
    bool wasAsleep = false;
    forgetEarlierSleeps();
    std::thread other([&] {
      wasAsleep = waitUntilAsleep();
      c.add(*loop, ran);
    });
    iterateUntil([&] { return ran; });
    other.join();
    EXPECT_TRUE(wasAsleep) << "the context never slept";
    EXPECT_TRUE(ran);
  }
}

TEST_F(RunLoopSourceTest, StopIsReportedAndNothingQueuedIsLost) {
  bool ran = false;
  loop->post([&] { ran = true; });
  loop->stop();
  iterateUntil([&] { return !results.empty(); });
  EXPECT_EQ(results.front(), RunLoop::RunResult::Stopped) << "a stop ends the run as it does under run()";
  iterateUntil([&] { return ran; });
  EXPECT_TRUE(ran) << "work queued before the stop runs on the next wake";
}

}  // namespace
}  // namespace platform
