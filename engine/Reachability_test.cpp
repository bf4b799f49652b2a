/*
 * Runs each test against a fake reachability source. The tests cover status classification, the
 * flag log format, and posting and stopping the change notification.
 */
#include "engine/Reachability.h"

#include <gtest/gtest.h>

#include "platform/core/Log.h"
#include "platform/runtime/NotificationCenter.h"

namespace fv {
namespace {

namespace Flag = platform::ReachabilityFlag;

class ReachabilityTest : public ::testing::Test {
 protected:
  // setSource returns the source it replaces; the destructor restores it, so later tests are not
  // left with this fake.
  ReachabilityTest() : previous_(platform::Reachability::setSource(fake)) {}
  ~ReachabilityTest() override { platform::Reachability::setSource(previous_); }

  // Declared before previous_, so it is constructed before the constructor's setSource call reads
  // it.
  std::shared_ptr<platform::FakeReachabilitySource> fake = std::make_shared<platform::FakeReachabilitySource>();

 private:
  std::shared_ptr<platform::ReachabilitySource> previous_;
};

TEST_F(ReachabilityTest, StatusFollowsTheFlags) {
  // Each row gives the internet and local-Wi-Fi statuses for the same flags. Without Reachable
  // nothing is reachable. IsWWAN picks WWAN. Local Wi-Fi needs IsDirect. ConnectionRequired blocks
  // unless ConnectionOnDemand comes without InterventionRequired.
  struct Case {
    // nullopt is flags that cannot be read.
    std::optional<platform::ReachabilityFlags> flags;
    NetworkStatus internet, localWiFi;
  } cases[] = {
      {Flag::Reachable | Flag::IsWWAN, NetworkStatus::ReachableViaWWAN, NetworkStatus::NotReachable},
      {Flag::Reachable, NetworkStatus::ReachableViaWiFi, NetworkStatus::NotReachable},
      {Flag::Reachable | Flag::IsDirect, NetworkStatus::ReachableViaWiFi, NetworkStatus::ReachableViaWiFi},
      {Flag::Reachable | Flag::ConnectionRequired, NetworkStatus::NotReachable, NetworkStatus::NotReachable},
      {Flag::Reachable | Flag::ConnectionRequired | Flag::ConnectionOnDemand, NetworkStatus::ReachableViaWiFi,
       NetworkStatus::NotReachable},
      {Flag::Reachable | Flag::ConnectionRequired | Flag::ConnectionOnTraffic | Flag::InterventionRequired,
       NetworkStatus::NotReachable, NetworkStatus::NotReachable},
      {Flag::IsWWAN, NetworkStatus::NotReachable, NetworkStatus::NotReachable},
      {std::nullopt, NetworkStatus::NotReachable, NetworkStatus::NotReachable},
  };
  auto internet = Reachability::reachabilityForInternetConnection();
  auto localWiFi = Reachability::reachabilityForLocalWiFi();
  for (const auto& c : cases) {
    fake->setFlags(c.flags);
    // -1 marks the unreadable case in a failure message.
    EXPECT_EQ(internet->currentReachabilityStatus(), c.internet) << (c.flags ? *c.flags : -1);
    EXPECT_EQ(localWiFi->currentReachabilityStatus(), c.localWiFi) << (c.flags ? *c.flags : -1);
  }
  fake->setFlags(Flag::Reachable | Flag::ConnectionRequired);
  EXPECT_TRUE(internet->connectionRequired());
}

TEST_F(ReachabilityTest, LogsTheFlagsBeforeDeciding) {
  platform::LogCapture log;
  // Between them, the two calls set every flag once, so the expected lines check each letter's
  // place.
  Reachability::networkStatusForFlags(Flag::IsWWAN | Flag::Reachable | Flag::ConnectionRequired | Flag::IsDirect);
  Reachability::localWiFiStatusForFlags(Flag::TransientConnection | Flag::ConnectionOnTraffic |
                                        Flag::InterventionRequired | Flag::ConnectionOnDemand | Flag::IsLocalAddress);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Reachability Flag Status: WR -c----d networkStatusForFlags",
                             "Reachability Flag Status: -- t-CiDl- localWiFiStatusForFlags",
                         }));
}

TEST_F(ReachabilityTest, PostsTheChangeNotificationWithItselfAsSender) {
  auto reachability = Reachability::reachabilityWithHostName("keys.example.test");
  ASSERT_TRUE(reachability);
  // An empty host name is refused, so the factory returns nullptr.
  EXPECT_FALSE(Reachability::reachabilityWithHostName(""));
  std::vector<const void*> senders;
  auto subscription = platform::NotificationCenter::defaultCenter().observe(
      kNetworkReachabilityChangedNotification, [&](const platform::Notification& n) { senders.push_back(n.sender); });
  ASSERT_TRUE(reachability->startNotifier());
  // The change reaches observers only through the run loop, hence the bounded runUntil below.
  fake->setFlags(Flag::Reachable | Flag::IsWWAN);
  auto loop = platform::RunLoop::current();
  ASSERT_TRUE(loop->runUntil([&] { return !senders.empty(); }, platform::Duration(10)));
  // The sender is the wrapper, not the platform handle.
  EXPECT_EQ(senders.front(), reachability.get());

  reachability->stopNotifier();
  senders.clear();
  fake->setFlags(Flag::Reachable);
  // A short run whose condition never holds gives any stray post time to arrive before checking
  // that none did.
  loop->runUntil([] { return false; }, platform::Duration(0.05));
  EXPECT_TRUE(senders.empty());
}

}  // namespace
}  // namespace fv
