/*
 * Checks that reports reach the delegate under its own message name, stop after cancel(), and are
 * dropped without harm once the delegate is destroyed.
 */
#include "engine/TaskDelegateReceiver.h"

#include <gtest/gtest.h>

#include "engine/EngineTestSupport.h"

namespace fv {
namespace {

using fvtest::Report;
using fvtest::Reports;

struct Recorder : TaskDelegateReceiverDelegate {
  Reports reports;
  void taskDelegateReceiverDelegateOnNotify(TaskState state, DetailedState detailedState,
                                            const platform::Value&) override {
    reports.emplace_back(state, detailedState);
  }
};

TEST(TaskDelegateReceiver, ForwardsUntilCancelledOrTheDelegateIsGone) {
  auto recorder = std::make_shared<Recorder>();
  // recorder converts to a weak_ptr. The test's shared_ptr keeps the delegate alive, so only
  // cancel() can stop the second report.
  TaskDelegateReceiver receiver(recorder);
  receiver.onNotify(TaskState::Preparing, DetailedState::PreparingUpdatedKey, "123456");
  receiver.cancel();
  receiver.onNotify(TaskState::Finished, DetailedState::FinishedSuccess, {});
  EXPECT_EQ(recorder->reports, (Reports{{TaskState::Preparing, DetailedState::PreparingUpdatedKey}}));

  // The temporary Recorder dies at the end of this statement, leaving orphan with an expired
  // delegate.
  TaskDelegateReceiver orphan(std::make_shared<Recorder>());
  // The delegate is gone: nothing to call, nothing breaks.
  orphan.onNotify(TaskState::Finished, DetailedState::FinishedSuccess, {});
}

}  // namespace
}  // namespace fv
