// Key lookups through the shared manager, against the local key server on
// the manual clock: what the delegate hears, on which thread, and who keeps
// a lookup alive until it has ended.

#include "transfer/tasks/QueryKeyTaskManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "data/prefs/PrefManager.h"
#include "transfer/TransferTestSupport.h"

namespace fv {
namespace {

using namespace fvtest;

// Writes down every answer ("error" or "info"), with the records and
// whether each came on the main thread.
class QueryRecorder : public QueryKeyTaskManagerDelegate {
 public:
  void queryKeyTaskManagerOnError() override { note("error"); }
  void queryKeyTaskManagerOnReceiveKeyInfo(const std::optional<SendKeyInfo>& keyInfo) override {
    note("info");
    infos.push_back(keyInfo);
  }
  std::vector<std::string> answers;
  std::vector<std::optional<SendKeyInfo>> infos;
  bool allOnMainThread = true;
  // Runs inside each answer.
  std::function<void()> onAnswer;

 private:
  void note(const char* answer) {
    answers.push_back(answer);
    allOnMainThread = allOnMainThread && platform::RunLoop::main()->isCurrent();
    if (onAnswer) onAnswer();
  }
};

class QueryKeyTaskManagerTest : public DeviceTest {
 protected:
  // Runs the main loop until `recorder` has `count` answers, stepping the
  // clock over the retries of the lookup running first.
  void awaitAnswers(const std::shared_ptr<QueryRecorder>& recorder, std::size_t count = 1) {
    runTasksUntil(
        time, [&] { return recorder->answers.size() >= count; },
        ManagedTask{[&]() -> std::shared_ptr<BaseTask> {
          auto running = manager->queryKeyTaskContainerList();
          return running.empty() ? nullptr : running.front()->queryKeyTask();
        }});
    // The finished containers are released on the next turn.
    runDueWork();
  }

  std::shared_ptr<QueryKeyTaskManager> manager = QueryKeyTaskManager::sharedInstance();
  std::shared_ptr<QueryRecorder> recorder = std::make_shared<QueryRecorder>();
};

TEST_F(QueryKeyTaskManagerTest, ALiveKeyGivesItsRecordAndAnUnknownKeyNoRecordAndNoError) {
  const auto ann = peer("Ann", "ios");
  const std::string key = createKeyAs(ann, {10, 32}, 600);
  const auto stored = server.inspectKey(key);
  ASSERT_TRUE(stored);

  manager->runWithKey(key, recorder);
  awaitAnswers(recorder);
  manager->runWithKey("98765432", recorder);
  awaitAnswers(recorder, 2);

  EXPECT_EQ(recorder->answers, (std::vector<std::string>{"info", "info"}));
  ASSERT_EQ(recorder->infos.size(), 2u);
  // The sender by its profile, never by device (no device id, no device name).
  EXPECT_EQ(recorder->infos[0], SendKeyInfo(key, 0, static_cast<int32_t>(stored->expiresTime), 2, 42, std::nullopt,
                                            std::nullopt, "Ann", "ios"));
  EXPECT_EQ(recorder->infos[1], std::nullopt);
  EXPECT_TRUE(recorder->allOnMainThread);
  EXPECT_TRUE(manager->queryKeyTaskContainerList().empty());
  EXPECT_EQ(server.requests("key/device/").size(), 2u);
}

TEST_F(QueryKeyTaskManagerTest, AServerThatKeepsFailingGivesAnErrorAfterThreeAttempts) {
  signIn();
  server.failNext("key/device/", 3, 500);
  manager->runWithKey("12345678", recorder);
  awaitAnswers(recorder);

  EXPECT_EQ(recorder->answers, (std::vector<std::string>{"error"}));
  EXPECT_EQ(server.requests("key/device/").size(), 3u);
  EXPECT_TRUE(manager->queryKeyTaskContainerList().empty());
}

// A container without a key finishes inside its own run: it must be run
// outside the list's lock, or removing itself would wait on that lock.
TEST_F(QueryKeyTaskManagerTest, ALookupWithoutAKeySendsNothingAnswersNothingAndLeavesNoContainer) {
  manager->runWithKey(std::nullopt, recorder);
  EXPECT_TRUE(manager->queryKeyTaskContainerList().empty());
  runDueWork();
  EXPECT_TRUE(recorder->answers.empty());
  EXPECT_TRUE(server.requests().empty());
}

// A lookup whose API base cannot be used ends inside its own start: the
// manager lets go of the container there, while its task still reports.
TEST_F(QueryKeyTaskManagerTest, ALookupThatEndsInsideItsStartIsReleasedOnlyAfterItsReport) {
  PrefManager::setApiServer("ftp://keys.invalid/api/v1/");
  std::weak_ptr<QueryKeyTaskContainer> container;
  recorder->onAnswer = [&] {
    auto running = manager->queryKeyTaskContainerList();
    ASSERT_EQ(running.size(), 1u) << "listed until its finished report";
    container = running.front();
  };
  manager->runWithKey("12345678", recorder);

  EXPECT_EQ(recorder->answers, (std::vector<std::string>{"error"}));
  EXPECT_TRUE(manager->queryKeyTaskContainerList().empty());
  EXPECT_FALSE(container.expired()) << "released inside its own report";
  runDueWork();
  EXPECT_TRUE(container.expired());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(QueryKeyTaskManagerTest, AnswersGoToTheLatestDelegateAndAreDroppedOnceItIsGone) {
  const std::string key = createKey();
  server.delayNext("key/device/", platform::Duration(1));
  auto first = std::make_shared<QueryRecorder>();
  manager->runWithKey(key, first);
  // Nobody but the manager holds the lookup that is now under way.
  ASSERT_EQ(manager->queryKeyTaskContainerList().size(), 1u);
  releaseDelayedRequest(1);
  // Asked again by another screen before the first answer: both answers go
  // to the second.
  manager->runWithKey(key, recorder);
  awaitAnswers(recorder, 2);
  EXPECT_TRUE(first->answers.empty());
  EXPECT_EQ(recorder->answers, (std::vector<std::string>{"info", "info"}));

  // The screen goes away while its lookup runs.
  auto gone = std::make_shared<QueryRecorder>();
  manager->runWithKey(key, gone);
  std::weak_ptr<QueryKeyTaskContainer> running = manager->queryKeyTaskContainerList().front();
  gone.reset();
  ASSERT_TRUE(pumpUntil([&] { return running.expired(); }));
  EXPECT_EQ(recorder->answers.size(), 2u);
  EXPECT_EQ(server.requests("key/device/").size(), 3u);
}

TEST_F(QueryKeyTaskManagerTest, ALookupAskedOffTheMainThreadRunsAndAnswersThere) {
  const std::string key = createKey();
  std::atomic<bool> returned = false;
  std::thread caller([&] {
    manager->runWithKey(key, recorder);
    returned = true;
    platform::RunLoop::main()->post([] {});
  });
  ASSERT_TRUE(pumpUntil([&] { return returned.load(); }));
  caller.join();
  awaitAnswers(recorder);
  EXPECT_EQ(recorder->answers, (std::vector<std::string>{"info"}));
  EXPECT_TRUE(recorder->allOnMainThread);
}

}  // namespace
}  // namespace fv
