// An upload run with the application's options against the local key
// server: the device registers once per API server, its credentials are kept
// per server in the sandbox, and a later process logs in with them.

#include <gtest/gtest.h>

#include <fstream>

#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefManager.h"
#include "data/prefs/PrefValue.h"
#include "data/DataTestSupport.h"
#include "engine/KeyServerTask.h"
#include "engine/EngineTestSupport.h"
#include "engine/UploadTask.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "testing/keyserver/KeyServer.h"

namespace fv {
namespace {

class PrefValueUploadTest : public ::testing::Test {
 protected:
  PrefValueUploadTest() {
    file_ = platform::Sandbox::current()->documentsDirectory() + "/note.txt";
    std::ofstream(file_) << "parked for later";
  }

  // A process starts with no bearer token and no signed-in user.
  static void forgetProcessLogin() {
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
  }

  // Parks one file on the server the preferences name; answers the report
  // that finished the task.
  fvtest::Report upload() {
    auto delegate = std::make_shared<fvtest::RecordingDelegate>();
    auto task = BaseTask::create<UploadTask>(delegate, std::vector<UploadFileInfo>{{"note.txt", file_}}, true);
    task->setOptionValues(std::make_shared<PrefValue>());
    task->run();
    platform::RunLoop::current()->runUntil([&] { return task->isFinished(); }, platform::Duration(60));
    const auto finished = delegate->finished();
    return finished.empty() ? fvtest::Report{TaskState::Unknown, DetailedState::FinishedSuccess} : finished.back();
  }

  // What the settings screen does when it selects another API server.
  static void selectApiServer(const std::string& url) {
    PrefManager::setApiServer(url);
    PrefDeviceInfo::sharedInstance()->reload();
  }

  platform::ScopedTemporarySandbox box_;
  std::string file_;
  fvtest::KeyServer serverA_;
  fvtest::KeyServer serverB_;
};

TEST_F(PrefValueUploadTest, RegistersOncePerServerAndLaterProcessesLogInWithTheStoredCredentials) {
  const fvtest::Report success{TaskState::Finished, DetailedState::FinishedSuccess};
  forgetProcessLogin();
  selectApiServer(serverA_.apiBaseUrl());
  ASSERT_EQ(upload(), success);
  ASSERT_EQ(serverA_.requests("device/create").size(), 1u);
  const auto deviceA = PrefValue().getDeviceId();
  ASSERT_TRUE(deviceA);
  EXPECT_TRUE(PrefValue().getDevicePassword());

  {
    fvtest::ScopedNewProcess next;
    forgetProcessLogin();
    ASSERT_EQ(upload(), success);
    EXPECT_EQ(serverA_.requests("device/create").size(), 1u);
    const auto logins = serverA_.requests("auth/device");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins.back().auth, fvtest::AuthScheme::basic);
    EXPECT_EQ(logins.back().deviceId, *deviceA);
  }

  // Another API server has its own device; coming back uses the first one's.
  fvtest::ScopedNewProcess third;
  forgetProcessLogin();
  selectApiServer(serverB_.apiBaseUrl());
  ASSERT_EQ(upload(), success);
  EXPECT_EQ(serverB_.requests("device/create").size(), 1u);
  EXPECT_NE(PrefValue().getDeviceId(), deviceA);

  forgetProcessLogin();
  selectApiServer(serverA_.apiBaseUrl());
  EXPECT_EQ(PrefValue().getDeviceId(), deviceA);
  ASSERT_EQ(upload(), success);
  EXPECT_EQ(serverA_.requests("device/create").size(), 1u);
  EXPECT_EQ(serverA_.requests("auth/device").back().deviceId, *deviceA);
}

}  // namespace
}  // namespace fv
