// A receive driven from the receive screen end to end: an engine upload
// parks files on the local key server as another device, and this device
// types the key, follows the progress screen and lands on the result (or,
// for a key the server does not know, on the wrong-key alert and back).

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "analytics/LMA.h"
#include "data/base/InternalStorageUtils.h"
#include "data/prefs/PrefManager.h"
#include "engine/EngineTestSupport.h"
#include "engine/UploadTask.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/controls/TextField.h"
#include "platform/ui/navigation/NavigationController.h"
#include "testing/PumpUntil.h"
#include "testing/TemporaryDirectory.h"
#include "testing/keyserver/KeyServer.h"
#include "ui/ModeSelector.h"
#include "ui/UiTestSupport.h"
#include "ui/progress/TransferProgress.h"
#include "ui/progress/TransferResult.h"
#include "ui/progress/VCCTransferResult.h"
#include "ui/receive/DownloadFileSelector.h"

namespace fv {
namespace {

using platform::Duration;
using platform::IndexPath;

struct SentFile {
  std::string name;
  std::uint64_t size;
};

// The application on the real receive and progress screens, a key server
// of its own on the ground's manual clock, and a second device known to
// that server.
class ReceiveByKeyTest : public ::testing::Test, public fvtest::ScreenTestGround {
 protected:
  ReceiveByKeyTest() {
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
    PrefManager::setApiServer(server.apiBaseUrl());
    PrefManager::setSaveToAlbum(false);
    platform::Application::sharedApplication().reset();
    TransferProgress::install();
    DownloadFileSelector::install();
    const auto peer = server.createDevice();
    senderOptions->apiServer = server.apiBaseUrl();
    senderOptions->setDeviceAuth(peer.deviceId, peer.password);
  }
  ~ReceiveByKeyTest() override {
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
    EXPECT_EQ(driver->refusals(), std::vector<std::string>{});
    if (auto session = app->transferManager())
      if (auto task = session->downloadTask(); task && !task->isFinished()) task->cancel();
    driver.reset();
    LMA::sharedInstance().reset();
    platform::Application::sharedApplication().reset();
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
  }

  std::shared_ptr<platform::ViewController> top() { return app->naviController()->topViewController(); }

  // The other device parks `files` on the server; answers the key.
  std::string parkOnServer(const std::vector<SentFile>& files) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string path = (dir.path() / ("source" + std::to_string(i))).string();
      fvtest::writeTestFile(path, files[i].size, static_cast<std::uint32_t>(i + 7));
      sent.emplace_back(files[i].name, path);
    }
    auto upload = BaseTask::create<UploadTask>(senderReports, sent, true);
    upload->setOptionValues(senderOptions);
    upload->run();
    // The clock runs, so that a request the loaded machine failed is tried
    // again after its pause, as it would be.
    fvtest::pumpUntil([&] {
      if (upload->isFinished()) return true;
      EXPECT_TRUE(fvtest::succeeded(driver->advance(Duration(0.5))));
      return false;
    });
    EXPECT_EQ(senderReports->finished(), (fvtest::Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    // This device logs itself in next.
    KeyServerTask::setAuthToken(std::nullopt);
    return upload->key().value_or("");
  }

  // Launches the application and opens the receive screen from the root.
  // Only after the other device is done: the process holds one login, and
  // the application logs its own device in as it starts.
  void openReceiveScreen() {
    ASSERT_TRUE(driver->launch(app));
    driver->settle();
    ASSERT_TRUE(fvtest::succeeded(driver->tap("Receive")));
    receive = std::dynamic_pointer_cast<DownloadFileSelector>(top());
    ASSERT_TRUE(receive);
  }

  // Types `key` on the receive screen, presses Start and lets the progress
  // screen come.
  void startReceiving(const std::string& key) {
    ASSERT_TRUE(fvtest::succeeded(driver->tap(*receive->inputKeyCell()->txtfKey())));
    ASSERT_TRUE(fvtest::succeeded(driver->type(key)));
    ASSERT_TRUE(fvtest::succeeded(driver->tap(*receive->btnStart())));
    ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.55))));
    ASSERT_TRUE(std::dynamic_pointer_cast<TransferProgress>(top()));
  }

  std::shared_ptr<fvtest::RecordingAppDelegate> app = std::make_shared<fvtest::RecordingAppDelegate>();
  fvtest::KeyServer server;  // after the ground: it takes the manual clock
  fvtest::TemporaryDirectory dir{"receive-by-key"};
  std::shared_ptr<fvtest::TransferOptions> senderOptions = std::make_shared<fvtest::TransferOptions>();
  std::shared_ptr<fvtest::TransferDelegate> senderReports = std::make_shared<fvtest::TransferDelegate>();
  std::vector<UploadFileInfo> sent;
  std::shared_ptr<DownloadFileSelector> receive;
};

TEST_F(ReceiveByKeyTest, ATypedKeyEndsOnTheResultWithEveryFileArrivedIdentical) {
  const std::vector<SentFile> files = {{"notes.txt", 10'000}, {"photos/trip.bin", 300'000}, {"empty.dat", 0}};
  const std::string key = parkOnServer(files);
  ASSERT_FALSE(key.empty());
  openReceiveScreen();
  startReceiving(key);
  auto& session = *app->transferManager();
  EXPECT_EQ(session.key(), key);
  EXPECT_TRUE(session.isStartReceiveByKey());
  ASSERT_TRUE(fvtest::pumpUntil([&] { return session.isFinished(); }));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));

  auto result = std::dynamic_pointer_cast<TransferResult>(top());
  ASSERT_TRUE(result) << driver->printScreen();
  auto& table = *result->mainTableView();
  ASSERT_EQ(table.numberOfRowsInSection(0), static_cast<int>(files.size()));
  for (int row = 0; row < table.numberOfRowsInSection(0); ++row) {
    auto cell = std::dynamic_pointer_cast<VCCTransferResult>(table.cellForRowAtIndexPath(IndexPath{0, row}));
    ASSERT_TRUE(cell) << row;
    EXPECT_TRUE(cell->isSucceeded()) << row;
  }
  const std::string downloads = InternalStorageUtils::getDefaultDownloadDirectory();
  for (std::size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(fvtest::sha256OfFile(downloads + "/" + files[i].name), fvtest::sha256OfFile(*sent[i].path()))
        << files[i].name;
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("receive-by-key-result.png").string())));
}

TEST_F(ReceiveByKeyTest, AWrongKeyShowsTheWrongKeyAlertAndReturnsToTheReceiveScreen) {
  parkOnServer({{"notes.txt", 1000}});
  openReceiveScreen();
  startReceiving("no such key");
  ASSERT_TRUE(fvtest::pumpUntil([&] { return app->transferManager()->isFinished(); }));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.1))));
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title(), "Wrong key");
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(0)));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
  EXPECT_EQ(top(), receive);
  EXPECT_EQ(app->transferManager()->type(), TransferMode::None);
}

// The file server refuses the files' bytes as busy (each attempt of the
// budget): the result says so above the failed files.
TEST_F(ReceiveByKeyTest, FilesTheServerRefusedAsBusyEndOnAResultThatSaysToTryLater) {
  const std::string key = parkOnServer({{"notes.txt", 10'000}, {"later.txt", 500}});
  ASSERT_FALSE(key.empty());
  server.failNext("get", 1000, 503);
  openReceiveScreen();
  startReceiving(key);
  auto& session = *app->transferManager();
  // The file server's retries wait on the manual clock.
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    EXPECT_TRUE(fvtest::succeeded(driver->advance(Duration(0.5))));
    if (session.isFinished()) return true;
    // Keep the loop turning while the server answers a retry.
    platform::RunLoop::main()->post([] {});
    return false;
  }));
  EXPECT_TRUE(session.isFailed());
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
  auto result = std::dynamic_pointer_cast<TransferResult>(top());
  ASSERT_TRUE(result) << driver->printScreen();
  auto& table = *result->mainTableView();
  EXPECT_EQ(fvtest::failureReasonOn(table), "The server is busy. Try again later.");
  ASSERT_EQ(table.numberOfRowsInSection(0), 2);
  for (int row = 0; row < 2; ++row) {
    auto cell = std::dynamic_pointer_cast<VCCTransferResult>(table.cellForRowAtIndexPath(IndexPath{0, row}));
    ASSERT_TRUE(cell) << row;
    EXPECT_FALSE(cell->lblResultFail()->isHidden()) << row;
  }
  std::cout << driver->printScreen();
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("receive-refused-busy.png").string())));
}

}  // namespace
}  // namespace fv
