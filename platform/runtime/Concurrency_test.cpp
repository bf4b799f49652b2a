// The run loop, its timers, observable properties and the notification
// center used from many threads at once: writers (posts, schedules,
// invalidations, sets, observers coming and going) beside readers (validity,
// values, deliveries). Run under the race detector by the tsan preset; the
// checks hold in any build.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Value.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "testing/RunTogether.h"

namespace platform {
namespace {

using fvtest::Countdown;

TEST(RuntimeConcurrencyTest, PostsTimersAndInvalidationsFromOtherThreadsMeetTheLoopsOwnRuns) {
  constexpr int kPosters = 3;
  constexpr int kTasks = 300;
  constexpr int kTimers = 100;
  Thread loopThread("concurrency loop");
  loopThread.start();
  const std::shared_ptr<RunLoop> loop = loopThread.runLoop();

  std::vector<std::vector<int>> ran(kPosters);  // on the loop's thread only
  Countdown tasksRan, timersFired;
  std::atomic<int> invalidatedFired = 0;
  std::atomic<int> repeatingFired = 0;
  const auto repeating = loop->scheduleRepeating(Duration(0.0005), [&] { ++repeatingFired; });
  std::vector<std::shared_ptr<Timer>> farTimers;
  std::mutex farMutex;

  std::vector<std::function<void()>> roles;
  for (int p = 0; p < kPosters; ++p) {
    roles.push_back([&, p] {
      for (int i = 0; i < kTasks; ++i) {
        loop->post([&, p, i] {
          EXPECT_TRUE(loop->isCurrent());
          ran[p].push_back(i);
          tasksRan.add();
        });
      }
    });
  }
  roles.push_back([&] {  // schedules timers that fire, and far ones it invalidates at once
    for (int i = 0; i < kTimers; ++i) {
      loop->schedule(Duration(0.0), [&] { timersFired.add(); });
      auto far = loop->schedule(Duration(3600.0), [&] { ++invalidatedFired; });
      far->invalidate();
      std::lock_guard lock(farMutex);
      farTimers.push_back(far);
    }
  });
  roles.push_back([&] {  // reads timers while the loop fires and re-arms them, then stops one
    bool sawValid = false;
    for (int i = 0; i < 2000; ++i) {
      sawValid |= repeating->isValid();
      EXPECT_EQ(repeating->interval(), Duration(0.0005));
      EXPECT_FALSE(loop->isCurrent());
      std::lock_guard lock(farMutex);
      for (const auto& far : farTimers) EXPECT_FALSE(far->isValid());
    }
    EXPECT_TRUE(sawValid);
    repeating->invalidate();
  });
  fvtest::runTogether(roles);

  ASSERT_TRUE(tasksRan.waitFor(kPosters * kTasks));
  ASSERT_TRUE(timersFired.waitFor(kTimers));
  // Everything posted so far has run once this task has.
  performOn(loopThread, [] {}, Wait::Yes);
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(ran[p].size(), static_cast<std::size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(ran[p][i], i) << "poster " << p;
  }
  const int firedWhenStopped = repeatingFired;
  performOn(loopThread, [] {}, Wait::Yes);
  EXPECT_LE(repeatingFired.load(), firedWhenStopped + 1) << "a call under way may finish, no more";
  EXPECT_FALSE(repeating->isValid());
  EXPECT_EQ(invalidatedFired.load(), 0);
  loopThread.stop();
  loopThread.join();
}

TEST(RuntimeConcurrencyTest, ObservablesAndNotificationsKeepTheirObserversWhileOthersComeAndGo) {
  constexpr int kSets = 400;
  constexpr int kPosts = 400;
  Observable<std::string> property("v-1");
  NotificationCenter center;

  std::vector<std::string> seenByObserver;  // written by the setter's thread only
  auto keep = property.onDidChange([&](const std::string& oldValue, const std::string& newValue) {
    EXPECT_NE(oldValue, newValue);
    seenByObserver.push_back(newValue);
  });
  std::atomic<int> delivered = 0;
  auto stays = center.observe("tick", [&](const Notification& n) {
    EXPECT_TRUE(n.userInfo.isInt());
    ++delivered;
  });

  fvtest::runTogether({
      [&] {  // the one setter
        for (int i = 0; i < kSets; ++i) property.set("v" + std::to_string(i));
      },
      [&] {  // readers of the value
        for (int i = 0; i < kSets; ++i) EXPECT_EQ(property.get().front(), 'v');
      },
      [&] {  // observers that come and go while the setter notifies
        for (int i = 0; i < kSets / 4; ++i) {
          auto passing = property.onWillChange([](const std::string&, const std::string& newValue) {
            EXPECT_FALSE(newValue.empty());
          });
          auto other = center.observe("tick", [](const Notification&) {});
        }
      },
      [&] {
        for (int i = 0; i < kPosts / 2; ++i) center.post("tick", nullptr, Value(i));
      },
      [&] {
        for (int i = 0; i < kPosts / 2; ++i) center.post("tick", &center, Value(i));
      },
  });

  ASSERT_EQ(seenByObserver.size(), static_cast<std::size_t>(kSets));
  for (int i = 0; i < kSets; ++i) EXPECT_EQ(seenByObserver[i], "v" + std::to_string(i));
  EXPECT_EQ(property.get(), "v" + std::to_string(kSets - 1));
  EXPECT_EQ(delivered.load(), kPosts);
}

// Values' shared blocks come from per-thread pools: trees built on some
// threads are read and freed on others, while every thread reads one shared
// dictionary.
TEST(RuntimeConcurrencyTest, ValuesBuiltOnSomeThreadsAreReadAndFreedOnOthers) {
  constexpr int kBuilders = 2;
  constexpr int kTrees = 2000;
  const Value shared = Value::dictionary({{"name", "shared"}, {"items", Value::array({1, 2, 3})}});
  std::mutex mutex;
  std::vector<Value> queue;  // guarded by mutex
  std::atomic<int> built = 0;
  std::atomic<int> freed = 0;
  auto builder = [&](int id) {
    for (int i = 0; i < kTrees; ++i) {
      Value tree = Value::dictionary({{"builder", id},
                                      {"i", i},
                                      {"items", Value::array({Value::dictionary({{"x", i}}), shared})}});
      std::lock_guard lock(mutex);
      queue.push_back(std::move(tree));
      ++built;
    }
  };
  auto freer = [&] {
    while (freed.load() < kBuilders * kTrees) {
      std::vector<Value> taken;
      {
        std::lock_guard lock(mutex);
        taken.swap(queue);
      }
      for (const Value& tree : taken) {
        EXPECT_EQ(tree["items"][0]["x"].asInt(), tree["i"].asInt());
        EXPECT_EQ(tree["items"][1]["name"].asString(), "shared");
      }
      freed += static_cast<int>(taken.size());
      if (taken.empty()) std::this_thread::yield();
    }
  };
  fvtest::runTogether({[&] { builder(0); }, [&] { builder(1); }, freer});
  EXPECT_EQ(built.load(), kBuilders * kTrees);
  EXPECT_EQ(shared["items"].count(), 3u);
}

}  // namespace
}  // namespace platform
