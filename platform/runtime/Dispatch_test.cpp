#include "platform/runtime/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime/RunLoop.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Real-time limit for waits on other threads; reached only when a test fails.
constexpr Duration kPatience = 10s;

// Runs the main loop until `done`, which other threads signal by posting to
// the main queue.
bool runMainUntil(const std::function<bool()>& done) {
  return RunLoop::current()->runUntil(done, kPatience);
}

TEST(SerialQueueTest, KeepsEachProducersOrderAndRunsOneTaskAtATime) {
  auto queue = DispatchQueue::serial("test.serial");
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 300;
  std::vector<std::pair<int, int>> ran;  // unguarded on purpose: only the queue touches it
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto taskFor = [&](int producer, int seq) {
    return [&, producer, seq] {
      if (running.fetch_add(1) != 0) overlapped = true;
      ran.emplace_back(producer, seq);
      running.fetch_sub(1);
    };
  };

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Every tenth goes through sync, which must wait its turn too.
        if (i % 10 == 9) {
          queue->sync(taskFor(p, i));
        } else {
          queue->async(taskFor(p, i));
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  queue->sync([] {});  // behind everything queued before it

  EXPECT_FALSE(overlapped);
  ASSERT_EQ(ran.size(), size_t{kProducers * kPerProducer});
  std::vector<int> last(kProducers, -1);
  for (auto [producer, seq] : ran) {
    EXPECT_EQ(seq, last[producer] + 1) << "producer " << producer;
    last[producer] = seq;
  }
}

TEST(SerialQueueTest, SyncFromATaskOfTheSameQueueRunsInline) {
  auto outer = DispatchQueue::serial("test.outer");
  auto inner = DispatchQueue::serial("test.inner");
  std::vector<std::string> log;
  outer->sync([&] {
    EXPECT_TRUE(outer->isCurrent());
    outer->sync([&] { log.push_back("same queue"); });
    inner->sync([&] {
      EXPECT_TRUE(inner->isCurrent());
      outer->sync([&] { log.push_back("back to the outer queue"); });
    });
  });
  EXPECT_FALSE(outer->isCurrent());
  EXPECT_EQ(log, (std::vector<std::string>{"same queue", "back to the outer queue"}));
}

TEST(DispatchTest, SyncPassesTheTasksExceptionToTheCaller) {
  auto queue = DispatchQueue::serial("test.throws");
  EXPECT_THROW(queue->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // The queue is free again afterwards.
  bool ran = false;
  queue->sync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(MainQueueTest, TasksFromWorkersRunOnTheMainThreadInOrder) {
  auto main = DispatchQueue::main();
  std::vector<int> order;
  bool allOnMain = true;
  DispatchQueue::global()->async([&] {
    for (int i = 0; i < 3; ++i) {
      main->async([&, i] {
        allOnMain = allOnMain && RunLoop::isMainThread() && main->isCurrent();
        order.push_back(i);
      });
    }
  });
  EXPECT_TRUE(runMainUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(allOnMain);
}

TEST(MainQueueTest, SyncOnMainWorksFromMainAndFromAWorker) {
  auto main = DispatchQueue::main();
  bool inline_ = false;
  main->sync([&] { inline_ = true; });
  EXPECT_TRUE(inline_);

  bool ranOnMain = false;
  bool workerDone = false;
  DispatchQueue::global()->async([&] {
    main->sync([&] { ranOnMain = RunLoop::isMainThread(); });
    main->async([&] { workerDone = true; });
  });
  EXPECT_TRUE(runMainUntil([&] { return workerDone; }));
  EXPECT_TRUE(ranOnMain);
}

TEST(GlobalQueueTest, RunsTasksConcurrently) {
  // Two tasks that each wait for the other can only finish side by side.
  std::mutex m;
  Condition cv;
  int arrived = 0;
  int finished = 0;  // main thread only
  auto meet = [&] {
    bool met;
    {
      std::unique_lock lock(m);
      ++arrived;
      cv.notifyAll();
      met = cv.waitFor(lock, kPatience, [&] { return arrived == 2; }, *Clock::system());
    }
    // The last touch of this test's state from the worker.
    DispatchQueue::main()->async([&finished, met] { finished += met ? 1 : 0; });
  };
  DispatchQueue::global(Priority::High)->async(meet);
  DispatchQueue::global(Priority::Background)->async(meet);
  EXPECT_TRUE(runMainUntil([&] { return finished == 2; }));
}

class DispatchAfterTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock useClock{clock};
};

TEST_F(DispatchAfterTest, OnTheMainQueueFiresOnlyOnceTheClockPassesTheDelay) {
  auto loop = RunLoop::current();
  bool fired = false;
  DispatchQueue::main()->after(5s, [&] { fired = true; });
  clock->advance(4.9s);
  loop->runOnce(0s);
  EXPECT_FALSE(fired);
  clock->advance(0.1s);
  loop->runOnce(0s);
  EXPECT_TRUE(fired);
}

TEST_F(DispatchAfterTest, OnASerialQueueFiresOnlyOnceTheClockPassesTheDelay) {
  auto queue = DispatchQueue::serial("test.after");
  std::mutex m;
  Condition cv;
  bool fired = false;
  queue->after(5s, [&] {
    std::lock_guard lock(m);
    fired = true;
    cv.notifyAll();
  });

  // The timer thread sleeps on the clock; once it has seen 4.9 s and gone
  // back to sleep, anything it fired is already queued ahead of the sync.
  ASSERT_TRUE(clock->awaitSleepers(1));
  clock->advance(4.9s);
  ASSERT_TRUE(clock->awaitSleepers(1));
  queue->sync([] {});
  {
    std::lock_guard lock(m);
    EXPECT_FALSE(fired);
  }

  clock->advance(0.1s);
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.waitFor(lock, kPatience, [&] { return fired; }, *Clock::system()));
}

}  // namespace
}  // namespace platform
