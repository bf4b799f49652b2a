// The device update against the local key server on the manual clock: which
// outcome the delegate hears, always followed by the end of the run.

#include "transfer/tasks/UpdateDeviceTaskManager.h"

#include <gtest/gtest.h>

#include "platform/device/Bundle.h"
#include "transfer/TransferTestSupport.h"

namespace fv {
namespace {

using namespace fvtest;

// Records each delegate message by name, in order, and whether every message came on the main
// thread; each case compares the names with its expected sequence.
class UpdateRecorder : public UpdateDeviceTaskManagerDelegate {
 public:
  void updateDeviceTaskManagerOnSuccess() override { note("success"); }
  void updateDeviceTaskManagerOnNeedUpdate() override { note("need update"); }
  void updateDeviceTaskManagerOnAuthenticationError() override { note("authentication error"); }
  void updateDeviceTaskManagerDidFinish() override { note("did finish"); }
  std::vector<std::string> messages;
  bool allOnMainThread = true;

 private:
  void note(const char* message) {
    messages.push_back(message);
    allOnMainThread = allOnMainThread && platform::RunLoop::main()->isCurrent();
  }
};

// Hears only the messages a delegate must answer.
class RequiredOnlyRecorder : public UpdateDeviceTaskManagerDelegate {
 public:
  void updateDeviceTaskManagerDidFinish() override { ++finished; }
  int finished = 0;
};

class UpdateDeviceTaskManagerTest : public DeviceTest {
 protected:
  // Gives the application version 2.0, so a required version of 2.1 asks for an update and a
  // required version of 1.9 does not.
  UpdateDeviceTaskManagerTest() {
    platform::Bundle::main().setInfoDictionary({{platform::kBundleShortVersionStringKey, "2.0"}});
  }
  // Cleared again so that later tests do not see this version.
  ~UpdateDeviceTaskManagerTest() override { platform::Bundle::main().setInfoDictionary({}); }

  void runToTheEnd(const std::shared_ptr<UpdateDeviceTaskManager>& manager) {
    manager->run();
    // Stops once the manager's current task has finished, stepping the clock over that task's
    // retries; run() has already replaced any earlier task.
    runTasksUntil(
        time, [&] { return manager->updateDeviceTask()->isFinished(); },
        ManagedTask{[&] { return std::shared_ptr<BaseTask>(manager->updateDeviceTask()); }});
  }
};

TEST_F(UpdateDeviceTaskManagerTest, TellsWhatTheServerDecidedAndAlwaysTheEnd) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> messages;
    // Counts the update requests the server sees: three when every attempt fails, and one
    // otherwise.
    std::size_t requests;
  } cases[] = {
      {"a newer version is required", [&] { server.setRequiredVersion("2.1", "Please update"); },
       {"need update", "did finish"}, 1},
      {"the login is refused", [&] { server.failNext("device/update", 3, 401); },
       {"authentication error", "did finish"}, 3},
      {"the server keeps failing", [&] { server.failNext("device/update", 3, 500); }, {"did finish"}, 3},
      {"this version is still good", [&] { server.setRequiredVersion("1.9", ""); }, {"success", "did finish"}, 1},
  };
  signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no recorded requests and no required version, so an earlier case's
    // requirement does not carry over.
    server.clearRequests();
    server.setRequiredVersion("", "");
    c.prepare();
    auto recorder = std::make_shared<UpdateRecorder>();
    // A fresh recorder per case must hear exactly one run; the manager lives until the end of this
    // statement, after its task has finished.
    runToTheEnd(UpdateDeviceTaskManager::create(recorder));
    EXPECT_EQ(recorder->messages, c.messages);
    EXPECT_TRUE(recorder->allOnMainThread);
    EXPECT_EQ(server.requests("device/update").size(), c.requests);
  }
}

// This recorder overrides only the finish message; the default versions of the other messages must
// do nothing.
TEST_F(UpdateDeviceTaskManagerTest, ADelegateWithoutTheSuccessMessageHearsTheEndOnly) {
  auto recorder = std::make_shared<RequiredOnlyRecorder>();
  auto manager = UpdateDeviceTaskManager::create(recorder);
  runToTheEnd(manager);
  EXPECT_EQ(recorder->finished, 1);
  // A second run of the same manager starts afresh.
  server.setRequiredVersion("3.0", "");
  // Required version 3.0 is above 2.0, yet the second run still ends with exactly one more finish
  // message and one more request.
  runToTheEnd(manager);
  EXPECT_EQ(recorder->finished, 2);
  EXPECT_EQ(server.requests("device/update").size(), 2u);
}

}  // namespace
}  // namespace fv
