#include "platform/net/Reachability.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform {
namespace {

namespace F = ReachabilityFlag;

TEST(ReachabilityTest, StatusFromFlags) {
  struct Case {
    ReachabilityFlags flags;
    NetworkStatus network;
    NetworkStatus localWiFi;
  };
  const Case cases[] = {
      {0, NetworkStatus::NotReachable, NetworkStatus::NotReachable},
      {F::Reachable, NetworkStatus::ReachableViaWiFi, NetworkStatus::NotReachable},
      {F::Reachable | F::IsWWAN, NetworkStatus::ReachableViaWWAN, NetworkStatus::NotReachable},
      {F::Reachable | F::ConnectionRequired, NetworkStatus::NotReachable, NetworkStatus::NotReachable},
      {F::Reachable | F::ConnectionRequired | F::ConnectionOnDemand, NetworkStatus::ReachableViaWiFi,
       NetworkStatus::NotReachable},
      {F::Reachable | F::ConnectionRequired | F::ConnectionOnTraffic | F::InterventionRequired,
       NetworkStatus::NotReachable, NetworkStatus::NotReachable},
      {F::Reachable | F::IsDirect, NetworkStatus::ReachableViaWiFi, NetworkStatus::ReachableViaWiFi},
      {F::IsDirect | F::IsWWAN, NetworkStatus::NotReachable, NetworkStatus::NotReachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(networkStatusForFlags(c.flags), c.network);
    EXPECT_EQ(localWiFiStatusForFlags(c.flags), c.localWiFi);
  }
}

TEST(ReachabilityTest, TargetsThatCannotBeMade) {
  EXPECT_EQ(Reachability::forHost(""), nullptr);
  EXPECT_EQ(Reachability::forAddress("not an address"), nullptr);
  EXPECT_NE(Reachability::forAddress("::1"), nullptr);
}

TEST(ReachabilityTest, TheMachinesInterfacesAlwaysReachLoopback) {
  auto local = Reachability::forHost("localhost");
  ASSERT_TRUE(local->flags());
  EXPECT_EQ(*local->flags(), F::Reachable | F::IsLocalAddress | F::IsDirect);
  EXPECT_EQ(local->currentStatus(), NetworkStatus::ReachableViaWiFi);
  // The rest depends on the machine; it must at least be readable and never WWAN.
  auto internet = Reachability::forInternetConnection();
  ASSERT_TRUE(internet->flags());
  EXPECT_NE(internet->currentStatus(), NetworkStatus::ReachableViaWWAN);
}

class FakeReachabilityTest : public ::testing::Test {
 protected:
  void SetUp() override { previous = Reachability::setSource(fake); }
  void TearDown() override { Reachability::setSource(previous); }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock scopedClock{clock};
  std::shared_ptr<FakeReachabilitySource> fake = std::make_shared<FakeReachabilitySource>(F::Reachable);
  std::shared_ptr<ReachabilitySource> previous;
  std::shared_ptr<RunLoop> loop = RunLoop::current();
};

TEST_F(FakeReachabilityTest, StatusPerTargetAndUnreadableFlags) {
  fake->setFlags("wwan.example", F::Reachable | F::IsWWAN);
  EXPECT_EQ(Reachability::forHost("wwan.example")->currentStatus(), NetworkStatus::ReachableViaWWAN);
  EXPECT_EQ(Reachability::forHost("other.example")->currentStatus(), NetworkStatus::ReachableViaWiFi);
  fake->setFlags(F::Reachable | F::ConnectionRequired);
  EXPECT_TRUE(Reachability::forInternetConnection()->connectionRequired());

  fake->setFlags(std::nullopt);
  auto unreadable = Reachability::forInternetConnection();
  EXPECT_EQ(unreadable->currentStatus(), NetworkStatus::NotReachable);
  EXPECT_FALSE(unreadable->connectionRequired());
  EXPECT_FALSE(unreadable->startNotifier([](ReachabilityFlags) {}));
}

TEST_F(FakeReachabilityTest, NotifierCallsBackOnItsLoopUntilStopped) {
  auto reachability = Reachability::forHost("ks.example.test");
  std::vector<ReachabilityFlags> seen;
  const auto thread = std::this_thread::get_id();
  ASSERT_TRUE(reachability->startNotifier([&](ReachabilityFlags f) {
    EXPECT_EQ(std::this_thread::get_id(), thread);
    seen.push_back(f);
  }));

  // Reported from another thread, delivered on the notifier's loop, also
  // when the flags did not change.
  std::thread([&] { fake->setFlags(0); }).join();
  ASSERT_TRUE(loop->runUntil([&] { return seen.size() == 1; }, Duration(10)));
  fake->triggerChange();
  ASSERT_TRUE(loop->runUntil([&] { return seen.size() == 2; }, Duration(10)));
  EXPECT_EQ(seen, (std::vector<ReachabilityFlags>{0, 0}));

  reachability->stopNotifier();
  fake->setFlags(F::Reachable);
  loop->runOnce(Duration(0));
  EXPECT_EQ(seen.size(), 2u) << "nothing after stopNotifier";
}

// A source that cannot report changes is polled on a timer of the clock.
class PolledSource final : public ReachabilitySource {
 public:
  std::optional<ReachabilityFlags> flagsFor(const ReachabilityTarget&) override { return flags; }
  ReachabilityFlags flags = F::Reachable;
};

TEST_F(FakeReachabilityTest, PollsASourceThatCannotReport) {
  auto polled = std::make_shared<PolledSource>();
  Reachability::setSource(polled);
  auto reachability = Reachability::forInternetConnection();
  std::vector<ReachabilityFlags> seen;
  ASSERT_TRUE(reachability->startNotifier([&](ReachabilityFlags f) { seen.push_back(f); }));

  clock->advance(Reachability::kPollInterval);
  loop->runOnce(Duration(0));
  EXPECT_TRUE(seen.empty()) << "unchanged flags are not reported by a poll";

  polled->flags = F::Reachable | F::IsWWAN;
  clock->advance(Reachability::kPollInterval);
  loop->runOnce(Duration(0));
  EXPECT_EQ(seen, (std::vector<ReachabilityFlags>{F::Reachable | F::IsWWAN}));
}

}  // namespace
}  // namespace platform
