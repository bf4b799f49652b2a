// The nearby search against the local key server, on the manual clock.

#include "transfer/nearby/SearchNearbyTaskManager.h"

#include <gtest/gtest.h>

#include "transfer/TransferTestSupport.h"

namespace fv {
namespace {

using namespace fvtest;

class SearchDelegate : public SearchNearbyTaskManagerDelegate {
 public:
  void searchNearbyTaskManagerDidFinish(const std::vector<PeerDeviceInfo>& devices) override {
    found.push_back(devices);
  }
  std::vector<std::vector<PeerDeviceInfo>> found;
};

class SearchNearbyTaskManagerTest : public DeviceTest {
 protected:
  std::size_t searches() { return server.requests("device/nearby/search").size(); }
  // Runs until `count` searches were answered and none runs.
  void awaitAnswers(std::size_t count) {
    ASSERT_TRUE(pumpUntil([&] { return searches() >= count && !manager->searchNearbyTask(); }));
    EXPECT_EQ(searches(), count);
  }

  std::shared_ptr<SearchNearbyTaskManager> manager = SearchNearbyTaskManager::sharedInstance();
  std::shared_ptr<SearchDelegate> delegate = std::make_shared<SearchDelegate>();
};

TEST_F(SearchNearbyTaskManagerTest, AsksEvery3SecondsUntilADeviceAppearsThenTellsOnce) {
  std::vector<std::string> history;
  for (int i = 1; i <= 12; ++i) history.push_back("h-" + std::to_string(i));
  recordTransfers(history);
  const std::vector<std::string> newest(history.begin(), history.begin() + 10);

  manager->runWithDelegate(delegate);
  awaitAnswers(1);
  EXPECT_EQ(manager->historyIds(), newest);
  EXPECT_EQ(server.requests("device/nearby/search")[0].body["prefer_ids"], platform::Value(platform::Array(
                                                                               newest.begin(), newest.end())));
  // At 3 s, not before; then at 6 s.
  time.advance(2.9);
  runDueWork();
  EXPECT_EQ(manager->searchNearbyTask(), nullptr);
  time.advance(0.1);
  awaitAnswers(2);
  time.advance(3);
  awaitAnswers(3);
  EXPECT_TRUE(delegate->found.empty());

  const auto ann = peer("Ann", "ios");
  publishAsPeer(ann);
  time.advance(3);
  ASSERT_TRUE(pumpUntil([&] { return !delegate->found.empty(); }));
  // Ann is no friend of this device's: the server names her by a handle of
  // this device's, never by her own id.
  ASSERT_EQ(delegate->found.size(), 1u);
  ASSERT_EQ(delegate->found[0].size(), 1u);
  const PeerDeviceInfo& listed = delegate->found[0][0];
  EXPECT_NE(listed.deviceId(), OptionalText(ann.deviceId));
  EXPECT_EQ(listed, PeerDeviceInfo("Ann", "Model Ann", listed.deviceId(), "ios", true));

  time.advance(30);
  runDueWork();
  EXPECT_EQ(searches(), 4u);
  EXPECT_EQ(delegate->found.size(), 1u);
}

TEST_F(SearchNearbyTaskManagerTest, ACancelStopsTheSearchUntilTheNextRunWithDelegate) {
  // Cancelled while waiting to ask again.
  manager->runWithDelegate(delegate);
  awaitAnswers(1);
  manager->cancel();
  time.advance(30);
  runDueWork();
  EXPECT_EQ(searches(), 1u);
  // run() alone does not lift it.
  manager->run();
  runDueWork();
  EXPECT_EQ(manager->searchNearbyTask(), nullptr);

  // Cancelled while asking: the answer is not passed on.
  const auto ann = peer("Ann", "android");
  publishAsPeer(ann);
  manager->runWithDelegate(delegate);
  ASSERT_NE(manager->searchNearbyTask(), nullptr);
  const auto asking = manager->searchNearbyTask();
  manager->cancel();
  EXPECT_TRUE(asking->isCancelled());
  EXPECT_EQ(manager->searchNearbyTask(), nullptr);

  // Searching again finds the device, a friend now, by its own id.
  findAsFriends({ann});
  manager->runWithDelegate(delegate);
  ASSERT_TRUE(pumpUntil([&] { return !delegate->found.empty(); }));
  EXPECT_EQ(delegate->found.size(), 1u);
  EXPECT_EQ(delegate->found[0].at(0).deviceId(), ann.deviceId);
}

TEST_F(SearchNearbyTaskManagerTest, ADelegateThatWentAwayStopsTheSearchWhenDetached) {
  manager->runWithDelegate(delegate);
  awaitAnswers(1);
  manager->cancelIfDelegateGone();
  EXPECT_FALSE(manager->isCanceled()) << "the delegate is still there";
  delegate.reset();
  manager->cancelIfDelegateGone();
  EXPECT_TRUE(manager->isCanceled());
  time.advance(30);
  runDueWork();
  EXPECT_EQ(searches(), 1u);
}

}  // namespace
}  // namespace fv
