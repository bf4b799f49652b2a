#include "server/keys/KeyBudgets.h"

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
         return budgets.lookUp(address, device, "123456", KeyBudgets::Spend::lookup, now).refusedFor();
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

// A look-up holds what a wrong key costs from the moment it is allowed, so
// look-ups under way at once cannot together pass a budget's last wrong
// key: however the threads interleave, the wrong keys answered stay within
// the budget that binds (a device's, an address's, the server's).
TEST(KeyBudgets, ConcurrentWrongKeysNeverPassTheBudgetThatBinds) {
  constexpr int kBudget = 5;
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 6;
  struct Case {
    const char* what;
    ServerSettings settings;
    // The address and device of thread `t`'s calls.
    std::function<std::pair<std::string, std::string>(int t)> client;
  };
  ServerSettings device;
  device.wrongKeysPerMinute = kBudget;
  ServerSettings address;
  address.addressWrongKeysPerMinute = kBudget;
  address.registrationsPerHour = 0;  // nobody can pay past the address's budget
  ServerSettings server;
  server.serverWrongKeysPerMinute = kBudget;
  server.registrationsPerHour = 0;
  // Past the server's wrong keys (none here), each is paid with a registration.
  ServerSettings registrations;
  registrations.serverWrongKeysPerMinute = 0;
  registrations.registrationsPerHour = kBudget;
  registrations.goodStandingWrongKeysPerHour = 100;
  const Case cases[] = {
      {"one device", device, [](int) { return std::pair<std::string, std::string>{"192.0.2.1", "one"}; }},
      {"pages of one address", address, [](int) { return std::pair<std::string, std::string>{"192.0.2.1", ""}; }},
      {"devices of one address", address,
       [](int t) { return std::pair<std::string, std::string>{"192.0.2.1", "device-" + std::to_string(t)}; }},
      {"pages of many addresses", server,
       [](int t) { return std::pair<std::string, std::string>{"192.0.2." + std::to_string(t + 1), ""}; }},
      {"devices of many addresses", server,
       [](int t) {
         return std::pair<std::string, std::string>{"192.0.2." + std::to_string(t + 1), "d" + std::to_string(t)};
       }},
      {"devices paying with their address's registrations", registrations,
       [](int t) { return std::pair<std::string, std::string>{"192.0.2.1", "device-" + std::to_string(t)}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeyBudgets budgets(c.settings);
    const auto now = Clock::now();
    std::atomic<int> answered = 0;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const auto [address, deviceId] = c.client(t);
        start.arrive_and_wait();
        for (int i = 0; i < kCallsEach; ++i) {
          KeyBudgets::Hold hold =
              budgets.lookUp(address, deviceId, "guess " + std::to_string(i), KeyBudgets::Spend::lookup, now);
          if (hold.refusedFor() > 0) continue;
          // The store's look-up, while the others go on.
          std::this_thread::yield();
          hold.wrong();
          ++answered;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), kBudget);
  }
}

// Past the server's wrong keys, a look-up is answered for those who can
// pay for a wrong key otherwise, before anyone knows whether its key is
// live: a device in good standing, a page from an address with wrong keys
// of its own left, each while its address has registrations. A live key
// costs nothing in the end; a wrong one costs a registration.
TEST(KeyBudgets, PastTheServersWrongKeysThoseWhoCanPayAreAnswered) {
  ServerSettings settings;
  settings.serverWrongKeysPerMinute = 2;
  settings.addressWrongKeysPerMinute = 4;
  settings.wrongKeysPerMinute = 100;
  settings.goodStandingWrongKeysPerHour = 2;
  settings.registrationsPerHour = 3;
  KeyBudgets budgets(settings);
  const auto now = Clock::now();
  enum class Outcome { live, wrong };
  struct Step {
    const char* what;
    const char* address;
    const char* device;
    const char* key;
    Outcome outcome;
    bool answered;
  } steps[] = {
      {"the guesser spends the server's budget", "198.51.100.1", "guesser", "1", Outcome::wrong, true},
      {"the guesser spends the server's budget", "198.51.100.1", "guesser", "2", Outcome::wrong, true},
      {"a fresh page opens a live key", "192.0.2.1", "", "live", Outcome::live, true},
      {"and again: a live key cost nothing", "192.0.2.1", "", "live", Outcome::live, true},
      {"a page's mistyped key costs a registration", "192.0.2.1", "", "mistyped", Outcome::wrong, true},
      {"a second one", "192.0.2.1", "", "mistyped 2", Outcome::wrong, true},
      {"a third, the last registration", "192.0.2.1", "", "mistyped 3", Outcome::wrong, true},
      {"no registration left: refused, live or not", "192.0.2.1", "", "live 2", Outcome::live, false},
      {"but the key the address found stays open", "192.0.2.1", "", "live", Outcome::live, true},
      {"a device with one typo", "192.0.2.2", "typist", "typo", Outcome::wrong, true},
      {"gets a real key", "192.0.2.2", "typist", "real", Outcome::live, true},
      {"a second typo spends its standing", "192.0.2.2", "typist", "typo 2", Outcome::wrong, true},
      {"then it is refused a key it never found", "192.0.2.2", "typist", "other", Outcome::live, false},
      {"not one it found", "192.0.2.2", "typist", "real", Outcome::live, true},
      {"another device behind it in good standing", "192.0.2.2", "other", "other", Outcome::live, true},
      {"the guesser has no standing left", "198.51.100.1", "guesser", "3", Outcome::wrong, false},
      {"a fresh device of the guesser", "198.51.100.1", "fresh", "4", Outcome::wrong, true},
      {"spends its address's registrations", "198.51.100.1", "fresh", "5", Outcome::wrong, true},
      {"another one", "198.51.100.1", "third", "6", Outcome::wrong, true},
      {"down to none", "198.51.100.1", "third", "7", Outcome::wrong, false},
      {"its pages too", "198.51.100.1", "", "8", Outcome::wrong, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.what) + " (" + step.address + " " + step.device + " " + step.key + ")");
    KeyBudgets::Hold hold = budgets.lookUp(step.address, step.device, step.key, KeyBudgets::Spend::lookup, now);
    EXPECT_EQ(hold.refusedFor() == 0, step.answered);
    if (hold.refusedFor() > 0) continue;
    if (step.outcome == Outcome::wrong) {
      hold.wrong();
    } else {
      hold.found(step.key, now);
    }
  }
  // An address that has spent its own wrong keys is refused pages, though
  // it has registrations (pages have no device to tell its people apart),
  // while its devices in good standing are answered.
  settings.serverWrongKeysPerMinute = 1000;
  KeyBudgets own(settings);
  for (int i = 0; i < 4; ++i) {
    KeyBudgets::Hold hold = own.lookUp("203.0.113.1", "d" + std::to_string(i), "x", KeyBudgets::Spend::lookup, now);
    EXPECT_EQ(hold.refusedFor(), 0);
    hold.wrong();
  }
  EXPECT_GT(own.lookUp("203.0.113.1", "", "live", KeyBudgets::Spend::lookup, now).refusedFor(), 0);
  EXPECT_EQ(own.lookUp("203.0.113.1", "person", "live", KeyBudgets::Spend::lookup, now).refusedFor(), 0);
  EXPECT_EQ(own.lookUp("203.0.113.2", "", "live", KeyBudgets::Spend::lookup, now).refusedFor(), 0)
      << "another address";
}

// A hold dropped unsettled (the store failed, the client left) and a
// refused one spend no wrong key; one may outlive its budgets.
TEST(KeyBudgets, AHoldNotSettledGivesBackWhatItTook) {
  ServerSettings settings;
  settings.wrongKeysPerMinute = 1;
  auto budgets = std::make_unique<KeyBudgets>(settings);
  const auto now = Clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(budgets->lookUp("192.0.2.1", "one", "k", KeyBudgets::Spend::lookup, now).refusedFor(), 0) << i;
  }
  KeyBudgets::Hold held = budgets->lookUp("192.0.2.1", "one", "k", KeyBudgets::Spend::lookup, now);
  EXPECT_GT(budgets->lookUp("192.0.2.1", "one", "k", KeyBudgets::Spend::lookup, now).refusedFor(), 0)
      << "the device's one wrong key is held";
  KeyBudgets::Hold moved = std::move(held);
  moved.wrong();
  EXPECT_GT(budgets->lookUp("192.0.2.1", "one", "k", KeyBudgets::Spend::lookup, now).refusedFor(), 0);
  KeyBudgets::Hold outliving = budgets->lookUp("192.0.2.1", "two", "k", KeyBudgets::Spend::lookup, now);
  budgets.reset();
  outliving.found("k", now);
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
