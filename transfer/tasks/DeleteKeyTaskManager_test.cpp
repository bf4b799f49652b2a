// Deleting keys: on the key server through the shared manager (against the
// local key server on the manual clock), and on this device only
// (DeleteKey). Either way the key's history rows go, and only those.

#include "transfer/tasks/DeleteKeyTaskManager.h"

#include <gtest/gtest.h>

#include <thread>

#include "data/db/HistoryDBUtils.h"
#include "transfer/TransferTestSupport.h"
#include "transfer/tasks/DeleteKey.h"

namespace fv {
namespace {

using namespace fvtest;

// The history paths of a key.
std::vector<std::string> historyOf(const std::string& key) {
  // Each row holds just the one requested column, the file path, so `row.front()` is that path.
  std::vector<std::string> paths;
  for (const auto& row : HistoryDBUtils::query({HistoryDBUtils::kFilePath}, key)) paths.push_back(row.front());
  return paths;
}

// An ASSERT_TRUE that fails here returns only from this helper, so the rest of the paths are
// skipped but the calling test keeps running.
void recordHistory(const std::string& key, const std::vector<std::string>& paths) {
  for (const auto& path : paths)
    ASSERT_TRUE(HistoryDBUtils::insertWithKey(finishedHistoryRecord(key, "UPLOAD_TO_SERVER", path))) << path;
}

// Writes down each answer as "success <key>" or "fail <key>", with the
// history rows the key still had at that moment.
class DeletionRecorder : public DeleteKeyTaskManagerDelegate {
 public:
  void deleteKeyTaskManagerOnSuccess(const std::string& key) override { note("success", key); }
  void deleteKeyTaskManagerOnFail(const std::string& key) override { note("fail", key); }
  std::vector<std::string> answers;
  std::vector<std::vector<std::string>> rowsAtAnswer;
  // Starts true and is only ever ANDed, so one answer off the main thread makes it false for good;
  // with no answers at all it stays true.
  bool allOnMainThread = true;

 private:
  void note(const std::string& what, const std::string& key) {
    answers.push_back(what + " " + key);
    // The rows are read at the moment of the answer, which is how a test can tell the history was
    // deleted before the success was reported rather than after.
    rowsAtAnswer.push_back(historyOf(key));
    allOnMainThread = allOnMainThread && platform::RunLoop::main()->isCurrent();
  }
};

class DeleteKeyTaskManagerTest : public DeviceTest {
 protected:
  // Drives the running deletion's task on the manual clock until the recorder holds an answer,
  // then runs the work left for the next turn: the container is released there, which the
  // emptiness check of the list needs.
  void awaitAnswer() {
    runTasksUntil(
        time, [&] { return !recorder->answers.empty(); },
        ManagedTask{[&]() -> std::shared_ptr<BaseTask> {
          auto running = manager->deleteKeyTaskContainerList();
          // No container running means there is no task to drive.
          return running.empty() ? nullptr : running.front()->deleteKeyTask();
        }});
    runDueWork();
  }

  // The per-sandbox shared instance, so every test of this fixture talks to the same manager and
  // its one delegate slot.
  std::shared_ptr<DeleteKeyTaskManager> manager = DeleteKeyTaskManager::sharedInstance();
  std::shared_ptr<DeletionRecorder> recorder = std::make_shared<DeletionRecorder>();
};

TEST_F(DeleteKeyTaskManagerTest, AKeyThatIsGoneLosesItsHistoryRowsBeforeTheSuccessIsTold) {
  struct Case {
    const char* name;
    std::function<void(const std::string& key)> prepare;
    const char* answer;
    bool rowsKept;
  } cases[] = {
      {"live key", [](const std::string&) {}, "success", false},
      {"key already gone", [&](const std::string& key) { server.expireKey(key); }, "success", false},
      {"server failing", [&](const std::string&) { server.failNext("key/delete/", 3, 500); }, "fail", true},
  };
  const std::vector<std::string> paths{"/docs/a.txt", "/docs/b.txt"};
  // Written once, before the cases, and checked at the end to show that a deletion removes only
  // its own key's rows.
  recordHistory("other", {"/docs/other.txt"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder is reused across cases, so earlier answers must not count.
    recorder->answers.clear();
    recorder->rowsAtAnswer.clear();
    const std::string key = createKey();
    recordHistory(key, paths);
    // An expired key makes the server answer "no such key", which the container reports as
    // success; three failed requests make the deletion fail, so the rows stay.
    c.prepare(key);

    // Each call makes the recorder the manager's delegate again for this and any later answers.
    manager->runWithKey(key, recorder);
    awaitAnswer();

    EXPECT_EQ(recorder->answers, (std::vector<std::string>{std::string(c.answer) + " " + key}));
    ASSERT_EQ(recorder->rowsAtAnswer.size(), 1u);
    EXPECT_EQ(recorder->rowsAtAnswer[0], c.rowsKept ? paths : std::vector<std::string>{});
    EXPECT_EQ(historyOf(key), c.rowsKept ? paths : std::vector<std::string>{});
    EXPECT_TRUE(recorder->allOnMainThread);
    EXPECT_TRUE(manager->deleteKeyTaskContainerList().empty());
  }
  EXPECT_EQ(historyOf("other"), (std::vector<std::string>{"/docs/other.txt"}));
  // The first delete request comes from the first case, the live key, so it must now be missing on
  // the server.
  EXPECT_FALSE(server.inspectKey(server.requests("key/delete/").front().key)) << "the live key is deleted";
}

TEST_F(DeleteKeyTaskManagerTest, ADeletionWhoseScreenWentAwayStillRemovesTheRows) {
  const std::string key = createKey();
  recordHistory(key, {"/docs/a.txt"});
  auto gone = std::make_shared<DeletionRecorder>();
  manager->runWithKey(key, gone);
  // Held weakly so that the test does not keep the container alive; it expires only once the
  // manager has released it.
  std::weak_ptr<DeleteKeyTaskContainer> running = manager->deleteKeyTaskContainerList().front();
  // The manager's delegate is now dead: answers are dropped, but the success handler still deletes
  // the rows.
  gone.reset();
  ASSERT_TRUE(pumpUntil([&] { return running.expired(); }));
  EXPECT_TRUE(historyOf(key).empty());
}

class CountingContainerDelegate : public DeleteKeyTaskContainerDelegate {
 public:
  void deleteKeyTaskContainerDidFinish(DeleteKeyTaskContainer&) override { ++finished; }
  int finished = 0;
};

TEST_F(DeleteKeyTaskManagerTest, AContainerDeletesOneKeyAndIgnoresASecondRun) {
  const std::string first = createKey();
  const std::string second = createKey();
  auto listener = std::make_shared<CountingContainerDelegate>();
  // Used directly, without the manager; the test owns the listener, since the container holds it
  // only weakly.
  auto container = DeleteKeyTaskContainer::create(listener);
  container->runWithKey(first);
  // Returns at once, because a task is already stored for the first key.
  container->runWithKey(second);
  ASSERT_TRUE(pumpUntil([&] { return listener->finished == 1; }));
  runDueWork();

  EXPECT_EQ(container->key(), first);
  ASSERT_EQ(server.requests("key/delete/").size(), 1u);
  EXPECT_EQ(server.requests("key/delete/")[0].key, first);
  // The second key was never sent for deletion, so it is still there.
  EXPECT_TRUE(server.inspectKey(second));
  EXPECT_EQ(listener->finished, 1);
}

// --- on this device only ------------------------------------------------------------

class DeletedRecorder : public DeleteKeyDelegate {
 public:
  void deleteKeyOnDeleted() override {
    ++deleted;
    onMainThread = platform::RunLoop::main()->isCurrent();
    rowsLeft = historyOf(key);
  }
  std::string key;
  int deleted = 0;
  bool onMainThread = false;
  // Not empty by default, so an empty vector can only come from the callback.
  std::vector<std::string> rowsLeft{"not told"};
};

class DeleteKeyTest : public DeviceTest {};

TEST_F(DeleteKeyTest, DeletesTheRowsOfTheKeyOnAThreadOfItsOwnAndTellsTheMainThreadWithoutAskingTheServer) {
  recordHistory("k-1", {"/docs/a.txt", "/docs/b.txt"});
  recordHistory("k-2", {"/docs/c.txt"});
  auto recorder = std::make_shared<DeletedRecorder>();
  recorder->key = "k-1";

  DeleteKey::sharedInstance()->runWithKey("k-1", recorder);
  EXPECT_EQ(DeleteKey::sharedInstance()->key(), "k-1");
  EXPECT_EQ(DeleteKey::sharedInstance()->delegate(), recorder);
  ASSERT_TRUE(pumpUntil([&] { return recorder->deleted == 1; }));

  EXPECT_TRUE(recorder->onMainThread);
  EXPECT_TRUE(recorder->rowsLeft.empty());
  EXPECT_EQ(historyOf("k-2"), (std::vector<std::string>{"/docs/c.txt"}));
  // A device-only deletion sends no requests of any kind.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DeleteKeyTest, TheRowsGoEvenWhenTheScreenWentAway) {
  recordHistory("k-1", {"/docs/a.txt"});
  auto recorder = std::make_shared<DeletedRecorder>();
  DeleteKey::sharedInstance()->runWithKey("k-1", recorder);
  recorder.reset();
  // Nobody is told, so wait for the rows themselves.
  ASSERT_TRUE(pumpUntil([&] { return historyOf("k-1").empty(); }));
  // Runs whatever is still due on the main loop before the test ends.
  runDueWork();
}

}  // namespace
}  // namespace fv
