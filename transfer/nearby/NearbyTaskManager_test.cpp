// Nearby presence against the local key server, on the manual clock.

#include "transfer/nearby/NearbyTaskManager.h"

#include <gtest/gtest.h>

#include "transfer/TransferTestSupport.h"

namespace fv {
namespace {

using namespace fvtest;

class NearbyTaskManagerTest : public DeviceTest {
 protected:
  // Runs until the task of the last call has finished, stepping the clock
  // over its retries.
  void finishTask() {
    runTasksUntil(
        time, [&] { return manager->nearbyTask()->isFinished(); },
        ManagedTask{[&] { return std::shared_ptr<BaseTask>(manager->nearbyTask()); }});
  }
  std::size_t published() { return server.requests("device/nearby/publish").size(); }
  std::size_t closed() { return server.requests("device/nearby/close").size(); }

  std::shared_ptr<NearbyTaskManager> manager = NearbyTaskManager::sharedInstance();
};

TEST_F(NearbyTaskManagerTest, ASuccessfulPublishIsRepeated300SecondsAfterItFinished) {
  EXPECT_EQ(manager->lastEvent(), NearbyEvent::None);
  signIn();
  // The announcement takes 10 s to be answered.
  server.delayNext("device/nearby/publish", platform::Duration(10));
  manager->publish();
  EXPECT_EQ(manager->lastEvent(), NearbyEvent::Publish);
  releaseDelayedRequest(10);
  finishTask();
  ASSERT_EQ(published(), 1u);
  const auto first = manager->nearbyTask();

  // 300 s after the call: nothing; 300 s after the answer: again.
  time.advance(290);
  runDueWork();
  EXPECT_EQ(manager->nearbyTask(), first);
  time.advance(9.9);
  runDueWork();
  EXPECT_EQ(manager->nearbyTask(), first);
  time.advance(0.1);
  runDueWork();
  ASSERT_NE(manager->nearbyTask(), first);
  finishTask();
  EXPECT_EQ(published(), 2u);

  time.advance(300);
  runDueWork();
  finishTask();
  EXPECT_EQ(published(), 3u);
  EXPECT_TRUE(manager->timer() && manager->timer()->isValid());
}

TEST_F(NearbyTaskManagerTest, AFailedPublishIsNeverRepeated) {
  server.failNext("device/nearby/publish", 3, 500);
  manager->publish();
  finishTask();
  EXPECT_EQ(published(), 3u);
  EXPECT_EQ(manager->timer(), nullptr);

  const auto failed = manager->nearbyTask();
  time.advance(3000);
  runDueWork();
  EXPECT_EQ(manager->nearbyTask(), failed);
  EXPECT_EQ(published(), 3u);
  EXPECT_EQ(manager->lastEvent(), NearbyEvent::Publish);
}

TEST_F(NearbyTaskManagerTest, TwoPublishCallsLeaveOneTaskAndOneTimer) {
  manager->publish();
  const auto first = manager->nearbyTask();
  const auto firstTimer = manager->timer();
  manager->publish();

  // The first task ends at once, cancelled, and its end stops the timer
  // the second call had armed; the old timer is gone too.
  EXPECT_TRUE(first->isCancelled());
  EXPECT_FALSE(firstTimer->isValid());
  EXPECT_EQ(manager->timer(), nullptr);
  finishTask();
  EXPECT_EQ(published(), 1u);
  ASSERT_NE(manager->timer(), nullptr);

  time.advance(300);
  runDueWork();
  finishTask();
  EXPECT_EQ(published(), 2u);
}

TEST_F(NearbyTaskManagerTest, AFinishedCloseIsNotRepeatedAndEndsThePublishing) {
  manager->publish();
  finishTask();
  manager->close();
  EXPECT_EQ(manager->lastEvent(), NearbyEvent::Close);
  finishTask();
  EXPECT_EQ(manager->timer(), nullptr);

  time.advance(3000);
  runDueWork();
  EXPECT_EQ(published(), 1u);
  EXPECT_EQ(closed(), 1u);
}

}  // namespace
}  // namespace fv
