#include "engine/TaskDelegateReceiver.h"

#include <gtest/gtest.h>

namespace fv {
namespace {

struct Recorder : TaskDelegateReceiverDelegate {
  std::vector<std::pair<int, int>> reports;
  void taskDelegateReceiverDelegateOnNotify(int state, int detailedState, const platform::Value&) override {
    reports.emplace_back(state, detailedState);
  }
};

TEST(TaskDelegateReceiver, ForwardsUntilCancelledOrTheDelegateIsGone) {
  auto recorder = std::make_shared<Recorder>();
  TaskDelegateReceiver receiver(recorder);
  receiver.onNotify(100, 101, "123456");
  receiver.cancel();
  receiver.onNotify(1, 0, {});
  EXPECT_EQ(recorder->reports, (std::vector<std::pair<int, int>>{{100, 101}}));

  TaskDelegateReceiver orphan(std::make_shared<Recorder>());
  orphan.onNotify(1, 0, {});  // the delegate is gone: nothing to call, nothing breaks
}

}  // namespace
}  // namespace fv
