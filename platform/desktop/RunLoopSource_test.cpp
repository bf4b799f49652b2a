#include "platform/desktop/RunLoopSource.h"

#include <gtest/gtest.h>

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
