#include "server/KeyBudgets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fvserver {
namespace {

using Clock = KeyBudgets::Clock;

// Settings whose per-device and per-address budgets of each kind are `uses`.
ServerSettings budgetsOf(int uses) {
  ServerSettings settings;
  settings.lookupsPerMinute = uses;
  settings.keyCreationsPerMinute = uses;
  settings.registrationsPerHour = uses;
  settings.loginsPerHour = uses;
  settings.nearbySearchesPerMinute = uses;
  return settings;
}

// Store workers call at once: however their calls interleave, a budget of
// five allows five uses, never more (each call checks every budget it
// needs and spends from them in one step).
TEST(KeyBudgets, ConcurrentCallsNeverSpendMoreThanTheBudget) {
  constexpr int kUses = 5;
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 3;
  constexpr int kRounds = 300;
  struct Case {
    const char* what;
    std::function<int(KeyBudgets&, const std::string& address, const std::string& device, Clock::time_point)> call;
  } cases[] = {
      {"a look-up",
       [](KeyBudgets& budgets, const std::string& address, const std::string& device, Clock::time_point now) {
         return budgets.lookUp(address, device, "123456", KeyBudgets::Spend::lookup, now);
       }},
      {"a key made",
       [](KeyBudgets& budgets, const std::string& address, const std::string& device, Clock::time_point now) {
         return budgets.createKey(address, device, now);
       }},
      {"a nearby search",
       [](KeyBudgets& budgets, const std::string& address, const std::string& device, Clock::time_point now) {
         return budgets.searchNearby(address, device, now);
       }},
      {"a login",
       [](KeyBudgets& budgets, const std::string&, const std::string& device, Clock::time_point now) {
         return budgets.logIn(device, now);
       }},
      {"a registration",
       [](KeyBudgets& budgets, const std::string& address, const std::string&, Clock::time_point now) {
         return budgets.registerDevice(address, now);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeyBudgets budgets(budgetsOf(kUses));
    const auto now = Clock::now();
    std::vector<std::atomic<int>> allowed(kRounds);
    // Every round starts all threads together on a fresh device and address.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
          const std::string address = "10.0." + std::to_string(round / 250) + "." + std::to_string(round % 250);
          const std::string device = "device-" + std::to_string(round);
          start.arrive_and_wait();
          for (int i = 0; i < kCallsEach; ++i) {
            if (c.call(budgets, address, device, now) == 0) ++allowed[round];
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    int overspent = 0;
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_LE(allowed[round].load(), kUses) << "round " << round;
      if (allowed[round].load() > kUses) ++overspent;
      EXPECT_GE(allowed[round].load(), kUses) << "round " << round << ": a use was refused while some were left";
    }
    EXPECT_EQ(overspent, 0);
  }
}

// A nearby search is budgeted per device and per address: a device past its
// own budget waits, while another device behind the same address goes on
// until the address's budget is spent too.
TEST(KeyBudgets, NearbySearchesAreBudgetedPerDeviceAndPerAddress) {
  ServerSettings settings;
  settings.nearbySearchesPerMinute = 3;
  settings.addressNearbySearchesPerMinute = 5;
  KeyBudgets budgets(settings);
  const auto now = Clock::now();
  struct Step {
    const char* address;
    const char* device;
    bool allowed;
  } steps[] = {
      {"192.0.2.7", "one", true},        {"192.0.2.7", "one", true},
      {"192.0.2.7", "one", true},        {"192.0.2.7", "one", false},  // the device's three
      {"192.0.2.7", "two", true},        {"192.0.2.7", "two", true},   // the address's five
      {"192.0.2.7", "three", false},     {"::ffff:192.0.2.7", "three", false},
      {"198.51.100.1", "three", true},   // another address
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.address) + " " + step.device);
    const int wait = budgets.searchNearby(step.address, step.device, now);
    EXPECT_EQ(wait == 0, step.allowed);
    if (!step.allowed) {
      EXPECT_GE(wait, 1) << "a refusal says how long to wait";
    }
  }
  EXPECT_EQ(budgets.searchNearby("192.0.2.7", "one", now + std::chrono::seconds(20)), 0)
      << "a use comes back as the minute goes by";
}

}  // namespace
}  // namespace fvserver
