/*
 * Checks that a started Thread runs handed work in order on its own named thread, that performOn
 * runs inline on that thread, rethrows a task's exception when waiting, and returns when the
 * thread has ended.
 */
#include "platform/runtime/Thread.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(ThreadTest, RunsHandedWorkOnItsOwnNamedThreadInOrder) {
  Thread worker("test.worker");
  worker.start();
  ASSERT_NE(worker.runLoop(), nullptr);
  EXPECT_FALSE(worker.isCurrent());

  std::vector<std::string> seen;  // touched only on the worker
  for (int i = 0; i < 3; ++i) {
    performOn(worker, [&, i] { seen.push_back(Thread::currentName() + " " + std::to_string(i)); }, Wait::No);
  }
  // Tasks run in posting order, so when this waiting call returns the three earlier tasks have run
  // too, and `seen` can be read here.
  performOn(worker, [&] { seen.push_back(worker.isCurrent() ? "on worker" : "elsewhere"); }, Wait::Yes);
  EXPECT_EQ(seen, (std::vector<std::string>{"test.worker 0", "test.worker 1", "test.worker 2", "on worker"}));
}

TEST(ThreadTest, PerformOnTheCurrentThreadRunsInlineEvenWithoutWaiting) {
  Thread worker("test.inline");
  worker.start();
  std::vector<std::string> order;
  performOn(worker, [&] {
    order.push_back("outer");
    // Already on the worker, so it runs now, not after the outer task.
    performOn(worker, [&] { order.push_back("inline"); }, Wait::No);
    order.push_back("after");
  }, Wait::Yes);
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inline", "after"}));
}

TEST(ThreadTest, WaitingPerformRethrowsTheTasksException) {
  Thread worker("test.throws");
  worker.start();
  EXPECT_THROW(performOn(worker, [] { throw std::runtime_error("boom"); }, Wait::Yes), std::runtime_error);
  bool stillRuns = false;
  // The worker's loop survived the exception, because performOn caught it inside the task.
  performOn(worker, [&] { stillRuns = true; }, Wait::Yes);
  EXPECT_TRUE(stillRuns);
}

TEST(ThreadTest, WaitingPerformOnAStoppedThreadReturnsWithoutRunning) {
  Thread worker("test.stopped");
  worker.start();
  auto loop = worker.runLoop();
  worker.stop();
  worker.join();
  bool ran = false;
  // The ended thread's loop drops the task, and destroying it releases the wait.
  performOn(*loop, [&] { ran = true; }, Wait::Yes);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace platform
