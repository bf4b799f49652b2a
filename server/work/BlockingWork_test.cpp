// BlockingWork against a real io_context run on the test's thread (the
// loop) and workers blocked on a gate the test opens: where work and
// completions run, what a full queue and a stop do, and on which thread what
// a completion holds is let go.

#include "server/work/BlockingWork.h"
#include "server/work/Faults.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"

namespace fvserver {
namespace {

// A gate the workers wait at until the test opens it; it counts who waits.
class Gate {
 public:
  void pass() {
    platform::MutexLock lock(mutex_);
    ++waiting_;
    changed_.notifyAll();
    while (!open_) changed_.wait(mutex_);
  }
  void open() {
    platform::MutexLock lock(mutex_);
    open_ = true;
    changed_.notifyAll();
  }
  // Waits (10 s at most) until `count` workers wait at the gate.
  bool awaitWaiting(int count) {
    const auto deadline = platform::Clock::current()->monotonicNow() + platform::Duration(10);
    platform::MutexLock lock(mutex_);
    while (waiting_ < count && changed_.waitUntil(mutex_, deadline)) {
    }
    return waiting_ >= count;
  }

 private:
  platform::Mutex mutex_;
  platform::Condition changed_;
  bool open_ GUARDED_BY(mutex_) = false;
  int waiting_ GUARDED_BY(mutex_) = 0;
};

// Records the thread that destroys it.
struct Witness {
  explicit Witness(std::atomic<std::thread::id>& destroyedOn) : destroyedOn(destroyedOn) {}
  ~Witness() { destroyedOn = std::this_thread::get_id(); }
  std::atomic<std::thread::id>& destroyedOn;
};

class BlockingWorkTest : public testing::Test {
 protected:
  // Runs the loop until `done`, for at most 10 s.
  void runUntil(const std::function<bool()>& done) {
    auto busy = boost::asio::make_work_guard(loop_);
    loop_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) loop_.run_one_for(std::chrono::milliseconds(50));
  }

  boost::asio::io_context loop_;
  // Time moves only when a test advances it.
  ManualServerEnv env_;
};

TEST_F(BlockingWorkTest, WorkRunsOnAWorkerAndItsCompletionOnTheLoopWithTheResult) {
  BlockingWork work(loop_, env_, "test", 2, 8);
  std::thread::id workedOn;
  std::thread::id completedOn;
  int result = 0;
  ASSERT_TRUE(work.tryRun(
      [&] {
        workedOn = std::this_thread::get_id();
        return 42;
      },
      [&](int value) {
        completedOn = std::this_thread::get_id();
        result = value;
      }));
  runUntil([&] { return result != 0; });
  EXPECT_EQ(result, 42);
  EXPECT_NE(workedOn, std::this_thread::get_id());
  EXPECT_EQ(completedOn, std::this_thread::get_id());
}

TEST_F(BlockingWorkTest, AFullQueueRefusesAtOnceAndWorkQueuedPastItStillRuns) {
  BlockingWork work(loop_, env_, "test", 1, 2);
  Gate gate;
  int completed = 0;
  auto blocked = [&] { gate.pass(); };
  auto count = [&] { ++completed; };
  ASSERT_TRUE(work.tryRun(blocked, count));
  ASSERT_TRUE(gate.awaitWaiting(1));
  // The one worker is held: two may wait, a third is refused.
  EXPECT_TRUE(work.tryRun(blocked, count));
  EXPECT_TRUE(work.tryRun(blocked, count));
  EXPECT_FALSE(work.tryRun(blocked, count));
  EXPECT_EQ(work.waiting(), 2u);
  // What something admitted must finish is queued whatever the queue holds.
  work.run(blocked, count);
  EXPECT_EQ(work.waiting(), 3u);
  gate.open();
  runUntil([&] { return completed == 4; });
  EXPECT_EQ(completed, 4);
}

TEST_F(BlockingWorkTest, ABlockedWorkerHoldsUpNeitherTheLoopNorTheOtherWorkers) {
  BlockingWork work(loop_, env_, "test", 2, 8);
  Gate gate;
  bool stuckDone = false;
  bool quickDone = false;
  ASSERT_TRUE(work.tryRun([&] { gate.pass(); }, [&] { stuckDone = true; }));
  ASSERT_TRUE(gate.awaitWaiting(1));
  ASSERT_TRUE(work.tryRun([] {}, [&] { quickDone = true; }));
  runUntil([&] { return quickDone; });
  EXPECT_TRUE(quickDone);
  EXPECT_FALSE(stuckDone);
  gate.open();
  runUntil([&] { return stuckDone; });
  EXPECT_TRUE(stuckDone);
}

TEST_F(BlockingWorkTest, WhatACompletionHoldsIsLetGoOnTheLoopNeverOnAWorker) {
  std::atomic<std::thread::id> destroyedOn;
  {
    BlockingWork work(loop_, env_, "test", 2, 8);
    bool done = false;
    auto witness = std::make_shared<Witness>(destroyedOn);
    ASSERT_TRUE(work.tryRun([] { return 1; }, [&done, witness = std::move(witness)](int) { done = true; }));
    runUntil([&] { return done; });
    ASSERT_TRUE(done);
    // A worker that let go of its share after the loop let go of its own
    // would destroy the witness there.
    runUntil([&] { return destroyedOn.load() != std::thread::id(); });
  }
  EXPECT_EQ(destroyedOn.load(), std::this_thread::get_id());
}

TEST_F(BlockingWorkTest, StopLetsRunningWorkEndDropsWaitingWorkAndRefusesMore) {
  auto work = std::make_unique<BlockingWork>(loop_, env_, "test", 1, 8);
  Gate gate;
  std::atomic<bool> ranFirst = false;
  std::atomic<bool> ranSecond = false;
  std::atomic<std::thread::id> droppedOn;
  ASSERT_TRUE(work->tryRun(
      [&] {
        gate.pass();
        ranFirst = true;
      },
      [] {}));
  ASSERT_TRUE(gate.awaitWaiting(1));
  ASSERT_TRUE(work->tryRun([&] { ranSecond = true; }, [witness = std::make_shared<Witness>(droppedOn)] {}));
  // The gate opens once stop() has taken the waiting job away.
  std::thread opener([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (work->waiting() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    gate.open();
  });
  work->stop();
  opener.join();
  EXPECT_TRUE(ranFirst);
  EXPECT_FALSE(ranSecond);
  EXPECT_EQ(droppedOn.load(), std::this_thread::get_id()) << "dropped on the stopping thread";
  EXPECT_FALSE(work->tryRun([] {}, [] {}));
}

// With every worker held, a job given a late answer gets it on the loop
// once it has waited its longest, and neither its work nor its completion
// runs; a job a worker takes up in time never hears of it.
TEST_F(BlockingWorkTest, AJobNoWorkerTakesUpInTimeIsAnsweredLateOnTheLoopAndNeverRuns) {
  BlockingWork work(loop_, env_, "test", 1, 8, std::chrono::seconds(5));
  Gate gate;
  std::atomic<bool> held = false;
  bool heldLate = false;
  ASSERT_TRUE(work.tryRun([&] { gate.pass(); }, [&] { held = true; }, [&] { heldLate = true; }));
  ASSERT_TRUE(gate.awaitWaiting(1));
  std::atomic<bool> ran = false;
  bool completed = false;
  std::thread::id lateOn;
  bool queuedAlways = false;
  ASSERT_TRUE(work.tryRun([&] { ran = true; }, [&] { completed = true; }, [&] { lateOn = std::this_thread::get_id(); }));
  // Work that must finish waits as long as it takes.
  work.run([] {}, [&] { queuedAlways = true; });
  ASSERT_TRUE(env_.awaitTimers(std::chrono::seconds(5)));
  env_.advance(std::chrono::milliseconds(4999));
  loop_.restart();
  loop_.poll();
  EXPECT_EQ(lateOn, std::thread::id()) << "not late before its longest wait";
  env_.advance(std::chrono::milliseconds(1));
  runUntil([&] { return lateOn != std::thread::id(); });
  EXPECT_EQ(lateOn, std::this_thread::get_id()) << "answered late, on the loop";
  EXPECT_EQ(work.waiting(), 1u) << "the late job left the queue";
  gate.open();
  runUntil([&] { return held && queuedAlways; });
  EXPECT_TRUE(held);
  EXPECT_TRUE(queuedAlways);
  EXPECT_FALSE(heldLate) << "taken up in time";
  EXPECT_FALSE(ran);
  EXPECT_FALSE(completed);
}

TEST_F(BlockingWorkTest, WorkThatThrowsIsNotedAsAFaultAndLeavesItsWorkerServing) {
  BlockingWork work(loop_, env_, "test", 1, 8);
  const uint64_t faultsBefore = faultsNoted();
  bool later = false;
  work.run([]() -> int { throw std::runtime_error("work failed"); }, [](int) { ADD_FAILURE() << "no completion"; });
  ASSERT_TRUE(work.tryRun([] {}, [&] { later = true; }));
  runUntil([&] { return later; });
  EXPECT_TRUE(later);
  EXPECT_EQ(faultsNoted(), faultsBefore + 1);
}

}  // namespace
}  // namespace fvserver
