/*
 * Tests the notification center through its public calls: which observers a post reaches by name
 * and sender, that a cancelled or ended subscription stops delivery even in the middle of a post,
 * that a subscription may be cancelled after its center is gone, and that observing and posting
 * from several threads at once loses no delivery a thread is owed.
 */
#include "platform/runtime/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(NotificationCenterTest, DeliversToObserversWhoseNameAndSenderMatch) {
  NotificationCenter center;
  int senderA = 0, senderB = 0;
  struct Case {
    const char* observer;
    std::string name;
    const void* sender;
    std::vector<std::string> expected;  // "name/sender/info" of each delivery
  };
  // An empty name matches every name and a null sender any sender; "pong from B" hears nothing,
  // since "pong" is posted with a null sender.
  const std::vector<Case> cases = {
      {"any ping", "ping", nullptr, {"ping/A/1", "ping/B/2"}},
      {"ping from A", "ping", &senderA, {"ping/A/1"}},
      {"everything", "", nullptr, {"ping/A/1", "ping/B/2", "pong/-/3", "other/A/0"}},
      {"pong from B", "pong", &senderB, {}},
  };
  std::map<std::string, std::vector<std::string>> got;
  std::vector<Subscription> subscriptions;
  for (const auto& c : cases) {
    // `who` is copied into each observer, so every delivery is logged under the case that
    // registered it.
    subscriptions.push_back(center.observe(c.name, c.sender, [&, who = c.observer](const Notification& n) {
      std::string from = n.sender == &senderA ? "A" : n.sender == &senderB ? "B" : "-";
      got[who].push_back(n.name + "/" + from + "/" + std::to_string(n.userInfo["n"].asInt()));
    }));
  }

  center.post("ping", &senderA, Value::dictionary({{"n", 1}}));
  center.post("ping", &senderB, Value::dictionary({{"n", 2}}));
  center.post("pong", nullptr, Value::dictionary({{"n", 3}}));
  // Posted without userInfo; the expected "other/A/0" shows that reading "n" from it yields 0.
  center.post("other", &senderA);

  for (const auto& c : cases) EXPECT_EQ(got[c.observer], c.expected) << c.observer;
}

TEST(NotificationCenterTest, RemovedObserversAreNotCalledEvenMidDelivery) {
  NotificationCenter center;
  std::vector<std::string> calls;
  Subscription second;
  Subscription first = center.observe("n", [&](const Notification&) {
    calls.push_back("first");
    // Cancels an observer that has not yet been called in this post.
    second.cancel();  // removed while this post is being delivered
  });
  second = center.observe("n", [&](const Notification&) { calls.push_back("second"); });
  {
    // This subscription ends at the closing brace, before any post, so "scoped" is never called.
    Subscription scoped = center.observe("n", [&](const Notification&) { calls.push_back("scoped"); });
  }
  center.post("n");
  first.cancel();
  EXPECT_FALSE(first.isActive());
  center.post("n");
  // Only one call: "second" was cancelled before its turn in the first post, and "first" before
  // the second post.
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
}

TEST(NotificationCenterTest, SubscriptionMayOutliveItsCenter) {
  Subscription survivor;
  {
    NotificationCenter center;
    survivor = center.observe("n", [](const Notification&) {});
  }
  // The subscription holds only a weak reference to the list's core, so once the center is
  // destroyed, cancelling finds nothing to remove.
  survivor.cancel();
  EXPECT_FALSE(survivor.isActive());
}

TEST(NotificationCenterTest, ObserversComeAndGoWhileOtherThreadsPost) {
  NotificationCenter center;
  std::atomic<int> delivered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        // The observer is added before this thread's post, so that post always reaches it; it is
        // removed when `s` ends each round.
        auto s = center.observe("tick", [&](const Notification&) { ++delivered; });
        center.post("tick");
      }
    });
  }
  std::thread poster([&] {
    while (!stop) center.post("tick");
  });
  for (auto& t : threads) t.join();
  stop = true;
  poster.join();
  // Each thread's own post reached at least its own observer.
  EXPECT_GE(delivered, 4 * 200);
}

}  // namespace
}  // namespace platform
