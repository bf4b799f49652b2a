#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "e2e/Keys.h"
#include "analytics/LMA.h"
#include "analytics/StatusEvent.h"
#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefManager.h"
#include "data/files/Utils.h"
#include "engine/KeyServerTask.h"
#include "engine/TransferFileState.h"
#include "platform/device/Bundle.h"
#include "platform/device/Device.h"
#include "platform/ui/alerts/AlertPanel.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/controls/Pasteboard.h"
#include "platform/ui/driver/ScreenRenderer.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/UiTestSupport.h"
#include "testing/keyserver/KeyServer.h"
#include "transfer/TransferTestSupport.h"
#include "ui/menu/KeyHelpViewController.h"
#include "ui/frame/KeyUtils.h"
#include "ui/menu/MenuScreens.h"
#include "ui/friends/SendKeyCell.h"
#include "ui/send/SendTo.h"
#include "ui/share/ShareKeySend2Server.h"
#include "ui/progress/ShareLinkCell.h"
#include "ui/progress/UTSPProgressCell.h"
#include "ui/progress/UTSRKeyCell.h"
#include "ui/progress/UTSRResultCell.h"
#include "ui/UiTestSupport.h"
#include "ui/progress/UploadToServerProgress.h"
#include "ui/progress/UploadToServerResult.h"
#include "transfer/sharing/WriteReviewAlert.h"

namespace fv {
namespace {

using platform::Duration;
using platform::IndexPath;

// The application at its root with the local key server. Most tests park
// files under a wished key with no upload running and play the engine's
// reports into the session themselves; one parks real files on the server.
class ServerUploadTest : public ::testing::Test, public fvtest::ScreenTestGround {
 protected:
  ServerUploadTest() {
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
    PrefManager::setApiServer(keyService.apiBaseUrl());
    PrefDeviceInfo::sharedInstance()->reload();
    platform::Application::sharedApplication().reset();
    EXPECT_TRUE(driver->launch(app));
    driver->settle();
    UploadToServerProgress::install();
  }
  ~ServerUploadTest() override {
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
    if (auto session = app->transferManager())
      for (const auto& task : {session->upload2DeviceTask(), session->upload2ServerTask()})
        if (task && !task->isFinished()) task->cancel();
    KeyServerTask::setAuthToken(std::nullopt);
    driver.reset();
    LMA::sharedInstance().reset();
    platform::Application::sharedApplication().reset();
  }

  TransferManager& session() { return *app->transferManager(); }
  static std::string name(int i) { return "file" + std::to_string(i) + ".txt"; }

  // Three files of about 2000 bytes chosen on the send screen, then its
  // server button once the key is there: the upload to the server starts.
  void parkThreeFilesFromTheSendScreen() {
    PrefManager::setShowAlertUploadToServer(false);
    const std::filesystem::path documents = sandbox.sandbox().documentsDirectory();
    std::filesystem::create_directories(documents);
    std::vector<AnyFileInfo> files;
    for (int i = 0; i < 3; ++i) {
      std::ofstream(documents / name(i)) << std::string(static_cast<std::size_t>(2000 + i), 'x');
      files.emplace_back(name(i), (documents / name(i)).string());
    }
    auto send = std::make_shared<SendTo>();
    send->addSelectedAnyFiles(files);
    app->naviController()->pushViewController(send, false);
    ASSERT_TRUE(fvtest::pumpUntil([&] {
      driver->settle();
      return send->btnSend()->isEnabled() && send->mainTableView()->numberOfRowsInSection(SendTo::kSectionKey) == 1;
    }));
    ASSERT_TRUE(fvtest::succeeded(driver->tap(*send->btnSend())));
  }
  // `count` files of 1000 bytes each parked under `key` (none moved yet),
  // the progress screen on top.
  std::shared_ptr<UploadToServerProgress> park(int count, const std::string& key = "4839127") {
    session().runUpload2ServerWithWishKey(key, std::nullopt);
    for (int i = 0; i < count; ++i) session().addFile4SendWithName(name(i), "/nowhere/" + name(i), nullptr);
    for (const auto& file : session().getFiles()) file->setSizes(0, 1000);
    auto screen = std::static_pointer_cast<UploadToServerProgress>(LaterScreens::shared().uploadToServerProgress());
    app->naviController()->pushViewController(screen, false);
    driver->settle();
    return screen;
  }
  // One report of the upload's engine task.
  void report(TaskState state, DetailedState detailed, int file = -1, std::uint64_t bytes = 0) {
    platform::Value object;
    if (file >= 0) {
      auto fileState = std::make_shared<TransferFileState>(name(file), "/nowhere/" + name(file), std::nullopt);
      fileState->setTransferSize(bytes);
      fileState->setTotalSize(1000);
      object = platform::Value(std::shared_ptr<platform::Object>(fileState));
    }
    session().TransferTaskListenerOnNotify(TransferMode::UploadToServer, state, detailed, object);
    driver->settle();
  }
  // Files 0 .. `to` - 1 moved whole, then file `to` begun.
  void moveUpTo(int to) {
    for (int i = 0; i < to; ++i) {
      report(TaskState::Transferring, DetailedState::TransferringStartNewFile, i);
      report(TaskState::Transferring, DetailedState::TransferringActive, i, 1000);
    }
    report(TaskState::Transferring, DetailedState::TransferringStartNewFile, to);
  }
  // The result screen, half a second after the upload's end.
  std::shared_ptr<UploadToServerResult> awaitResult() {
    EXPECT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
    return std::dynamic_pointer_cast<UploadToServerResult>(top());
  }
  std::shared_ptr<platform::ViewController> top() { return app->naviController()->topViewController(); }
  template <class Cell>
  std::shared_ptr<Cell> cellAt(platform::TableView& table, IndexPath path) {
    return std::dynamic_pointer_cast<Cell>(table.cellForRowAtIndexPath(path));
  }
  // What each file row of the result shows as its outcome.
  std::vector<std::string> outcomes(UploadToServerResult& result) {
    std::vector<std::string> shown;
    auto& table = *result.mainTableView();
    const platform::Point offset = table.contentOffset();
    const int section = result.filesSection();
    for (int row = 0; row < table.numberOfRowsInSection(section); ++row) {
      EXPECT_TRUE(fvtest::succeeded(driver->scrollTo(table, IndexPath{section, row})));
      driver->settle();
      auto cell = cellAt<UTSRResultCell>(table, IndexPath{section, row});
      if (!cell) {
        shown.push_back("<no cell>");
        continue;
      }
      shown.push_back(!cell->lblResultCancel()->isHidden()   ? "cancelled"
                      : !cell->lblResultFail()->isHidden()   ? "failed"
                      : cell->isSucceeded()                  ? "ok"
                                                             : "none");
    }
    table.setContentOffset(offset);
    driver->settle();
    return shown;
  }
  void save(const std::string& file) {
    EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath(file).string())));
  }

  fvtest::KeyServer keyService;
  std::shared_ptr<fvtest::RecordingAppDelegate> app = std::make_shared<fvtest::RecordingAppDelegate>();
};

TEST_F(ServerUploadTest, AParkedUploadShowsItsKeyExpiryAndFilesThenEndsOnKeyOptionsAndFiles) {
  parkThreeFilesFromTheSendScreen();
  if (HasFatalFailure()) return;
  std::shared_ptr<UploadToServerProgress> screen;
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    screen = std::dynamic_pointer_cast<UploadToServerProgress>(top());
    return screen && session().isFinished();
  }));
  driver->settle();
  EXPECT_FALSE(session().isCanceled() || session().isFailed());
  EXPECT_EQ(screen->title(), "Upload to server");
  EXPECT_TRUE(screen->navigationItem().hidesBackButton());
  EXPECT_FALSE(screen->isEnableReceiveContent());

  // The key the server gave, with its expiry.
  const std::string key = session().key().value_or("");
  ASSERT_FALSE(key.empty());
  ASSERT_EQ(screen->mainTableViewKey()->numberOfRowsInSection(0), 1);
  auto keyCell = cellAt<UTSRKeyCell>(*screen->mainTableViewKey(), IndexPath{0, 0});
  ASSERT_TRUE(keyCell);
  EXPECT_EQ(keyCell->key(), key);
  EXPECT_EQ(keyCell->keyLabels().size(), KeyUtils::characters(key).size());
  EXPECT_EQ(keyCell->lblExpireTime()->text(), "Until " + Utils::getLocalFormatTimeString(session().getExpiresTime()));
  // Each file whole.
  auto& fileTable = *screen->mainTableViewFiles();
  EXPECT_EQ(screen->titleForHeaderInSection(fileTable, 0), "Files (3)");
  ASSERT_EQ(fileTable.numberOfRowsInSection(0), 3);
  for (int row = 0; row < 3; ++row) {
    auto cell = cellAt<UTSPProgressCell>(fileTable, IndexPath{0, row});
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->lblFileName()->text(), name(row));
    EXPECT_EQ(cell->lblTransferedRate()->text(), "100 %");
    EXPECT_FALSE(cell->isUserInteractionEnabled());
  }
  std::cout << driver->printScreen();
  save("upload-progress.png");

  auto result = awaitResult();
  ASSERT_TRUE(result);
  auto& table = *result->mainTableView();
  ASSERT_EQ(table.numberOfSections(), 3);
  EXPECT_EQ(result->titleForHeaderInSection(table, 1), "Pass the key on");
  EXPECT_EQ(result->titleForHeaderInSection(table, 2), "Uploaded files (3)");
  EXPECT_EQ(result->btnDone()->currentTitle(), "Home");
  auto resultKey = cellAt<UTSRKeyCell>(table, IndexPath{0, 0});
  ASSERT_TRUE(resultKey);
  // End-to-end encrypted: once the server keeps the key's slot, the row
  // shows the key as a person types it, its digits and six words, whole;
  // its link holds the secret in the fragment.
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return session().typedKey().has_value();
  }));
  driver->settle();
  resultKey = cellAt<UTSRKeyCell>(table, IndexPath{0, 0});
  ASSERT_TRUE(resultKey);
  auto typed = e2e::parseTypedKey(resultKey->key());
  ASSERT_TRUE(typed.ok()) << resultKey->key();
  EXPECT_EQ(typed->lookedUp, key);
  EXPECT_EQ(typed->kind, e2e::KeyKind::TypedParked);
  for (const auto& label : resultKey->keyLabels())
    EXPECT_LE(label->frame().maxX(), resultKey->bounds().width()) << "the key is drawn whole: " << label->text();
  EXPECT_EQ(resultKey->link(), session().getLink());
  EXPECT_NE(resultKey->link().value_or("").find('#'), std::string::npos);
  EXPECT_TRUE(cellAt<SendKeyCell>(table, IndexPath{1, 0}));
  EXPECT_TRUE(cellAt<ShareLinkCell>(table, IndexPath{1, 1}));
  EXPECT_EQ(outcomes(*result), (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_TRUE(result->writeReviewAlert()) << "an upload that went well may ask for a review";
  std::cout << driver->printScreen();
  save("upload-result.png");

  // Home: the root, the session reset.
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*result->btnDone())));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
  EXPECT_EQ(app->naviController()->viewControllers().size(), 1u);
  EXPECT_EQ(session().type(), TransferMode::None);
}

// The server refuses every file's bytes (each attempt of the budget), with
// the status of the case; each case on a server of its own.
struct PutRefusal {
  int status;
  std::string reason;
};

void PrintTo(const PutRefusal& refusal, std::ostream* out) { *out << "HTTP " << refusal.status; }

class RefusedServerUploadTest : public ServerUploadTest, public ::testing::WithParamInterface<PutRefusal> {};

// The result says why above the failed files, in the words of the refusal.
TEST_P(RefusedServerUploadTest, SaysWhyAboveTheFailedFiles) {
  keyService.failNext("put", 1000, GetParam().status);
  parkThreeFilesFromTheSendScreen();
  if (HasFatalFailure()) return;
  // The file server's retries wait on the manual clock.
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    EXPECT_TRUE(fvtest::succeeded(driver->advance(Duration(0.5))));
    if (session().type() == TransferMode::UploadToServer && session().isFinished()) return true;
    // Keep the loop turning while the server answers a retry.
    platform::RunLoop::main()->post([] {});
    return false;
  }));
  EXPECT_TRUE(session().isFailed());
  auto result = awaitResult();
  ASSERT_TRUE(result) << driver->printScreen();
  EXPECT_EQ(fvtest::failureReasonOn(*result->mainTableView()), GetParam().reason);
  EXPECT_EQ(outcomes(*result), (std::vector<std::string>{"failed", "failed", "failed"}));
  std::cout << driver->printScreen();
  save("upload-result-refused-" + std::to_string(GetParam().status) + ".png");
}

INSTANTIATE_TEST_SUITE_P(Statuses, RefusedServerUploadTest,
                         ::testing::Values(PutRefusal{507, "The server is out of storage."},
                                           PutRefusal{413, "The files are too large for the server."},
                                           PutRefusal{429, "The server is busy. Try again later."},
                                           PutRefusal{403, "The server refused this device."}),
                         [](const ::testing::TestParamInfo<PutRefusal>& info) {
                           return "Http" + std::to_string(info.param.status);
                         });

TEST_F(ServerUploadTest, ByteReportsRedrawOnlyAVisibleRowOfTheFileTable) {
  auto screen = park(30);
  report(TaskState::Preparing, DetailedState::PreparingUpdatedFileList);
  auto& files = *screen->mainTableViewFiles();
  ASSERT_EQ(files.numberOfRowsInSection(0), 30);
  auto first = cellAt<UTSPProgressCell>(files, IndexPath{0, 0});
  ASSERT_TRUE(first);
  report(TaskState::Transferring, DetailedState::TransferringStartNewFile, 0);
  report(TaskState::Transferring, DetailedState::TransferringActive, 0, 500);
  EXPECT_EQ(first->lblTransferedRate()->text(), "50 %");

  // Row 0 scrolled out of the file table: its bytes change nothing, though
  // the key table shows a row 0 of its own section 0.
  ASSERT_TRUE(fvtest::succeeded(driver->scrollTo(files, IndexPath{0, 29})));
  driver->settle();
  ASSERT_EQ(screen->mainTableViewKey()->indexPathsForVisibleRows(), (std::vector<IndexPath>{IndexPath{0, 0}}));
  std::string before = driver->printScreen();
  report(TaskState::Transferring, DetailedState::TransferringActive, 0, 700);
  EXPECT_EQ(driver->printScreen(), before);
  EXPECT_EQ(session().getFiles()[0]->transferSize(), 700u) << "the session itself took the bytes";

  // The next file's start scrolls it to the top; back at the top of the
  // table, bytes of row 12 change nothing on screen.
  moveUpTo(12);
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.5))));
  const auto visible = files.indexPathsForVisibleRows();
  EXPECT_NE(std::find(visible.begin(), visible.end(), IndexPath{0, 12}), visible.end());
  ASSERT_TRUE(fvtest::succeeded(driver->scrollTo(files, IndexPath{0, 0})));
  driver->settle();
  before = driver->printScreen();
  report(TaskState::Transferring, DetailedState::TransferringActive, 12, 300);
  EXPECT_EQ(driver->printScreen(), before);
}

TEST_F(ServerUploadTest, AStopEndsOnAOneSectionResultWithEveryRowCancelled) {
  auto screen = park(3);
  moveUpTo(1);
  EXPECT_EQ(screen->btnCancel()->currentTitle(), "Stop");
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->btnCancel())));
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->tag(), UploadToServerProgress::kAlertStopTag);
  EXPECT_EQ(alert->title(), "Stop transfer");
  const int stopsBefore = fvtest::recordedClicks(static_cast<std::int32_t>(StatusEventClickCode::StopSend));
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("Stop transfer")));
  driver->settle();
  EXPECT_TRUE(session().isCanceled());
  EXPECT_EQ(fvtest::recordedClicks(static_cast<std::int32_t>(StatusEventClickCode::StopSend)), stopsBefore + 1);

  auto result = awaitResult();
  ASSERT_TRUE(result);
  auto& table = *result->mainTableView();
  ASSERT_EQ(table.numberOfSections(), 1) << "no key, option or link row";
  EXPECT_EQ(result->titleForHeaderInSection(table, 0), "Uploaded files (3)");
  EXPECT_EQ(outcomes(*result), (std::vector<std::string>{"cancelled", "cancelled", "cancelled"}));
  EXPECT_FALSE(result->writeReviewAlert());
  std::cout << driver->printScreen();
  save("upload-result-cancelled.png");
}

// A stop while small files are put ahead of their turn, as a run of files
// beside the one in turn: what ends is the upload to the server; the run
// under way ends with it, no byte reaches the server after the stop and no
// file it held part way is left whole; the parked key is deleted.
TEST_F(ServerUploadTest, AStopCancelsTheServerUploadItselfAndNoFurtherBytesArrive) {
  // The server's streams are the person's files: the send goes plain.
  fvtest::ScopedSendContent plain(TransferManager::SendContent::Plain);
  // The second and third files go ahead as one run (its stream is its first
  // file's) while the first goes alone: the server takes 500 bytes of the
  // run, all in the second file, and holds it until the upload ends, so the
  // second's turn finds its run under way.
  keyService.holdNextPut(1, 500);
  // The cancelled key's delete waits on the manual clock, so that the key
  // can be looked at before it goes.
  keyService.delayNext("key/delete/", Duration(60));
  parkThreeFilesFromTheSendScreen();
  if (HasFatalFailure()) return;
  std::shared_ptr<UploadToServerProgress> screen;
  const auto parked = [&] { return keyService.inspectKey(session().key().value_or("")); };
  const auto heldBytes = [&](int file) {
    const auto key = parked();
    return key && key->files.size() == 3 ? key->files[static_cast<std::size_t>(file)].held : 0;
  };
  // The second file's turn is shown though its put began before it.
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    screen = std::dynamic_pointer_cast<UploadToServerProgress>(top());
    return screen && session().currentIndex() == 1;
  }));
  // The server's side of the files announces nothing on the main loop.
  ASSERT_TRUE(fvtest::waitForBackground([&] { return heldBytes(1) == 500; }));
  const auto upload = session().upload2ServerTask();
  const auto deviceUpload = session().upload2DeviceTask();
  ASSERT_TRUE(upload);
  ASSERT_FALSE(upload->isFinished());

  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->btnCancel())));
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("Stop transfer")));
  driver->settle();
  EXPECT_TRUE(session().isCanceled());
  ASSERT_TRUE(fvtest::pumpUntil([&] { return upload->isFinished(); }));
  EXPECT_TRUE(upload->isCancelled()) << "the upload to the server is what ends";
  EXPECT_EQ(session().upload2DeviceTask(), deviceUpload);
  ASSERT_TRUE(keyService.waitForDelayed(1, std::chrono::seconds(30))) << "no delete of the key";
  const auto stopped = parked();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->endedWith, "cancel");
  // The stand-in logs a request once it has answered it, or once its
  // connection went: for the held ones, after the upload has ended here.
  ASSERT_TRUE(fvtest::waitForBackground([&] { return keyService.requests("put").size() >= 2; }));
  const auto puts = keyService.requests("put");
  EXPECT_EQ(puts.size(), 2u) << "a file put twice, or one begun after the stop";
  EXPECT_EQ(heldBytes(2), 0u) << "the run's third file began after the stop";
  const std::vector<std::uint64_t> held{2000, 500};
  for (const auto& put : puts) {
    ASSERT_TRUE(put.stream && *put.stream < 2);
    const std::size_t file = *put.stream;
    SCOPED_TRACE(name(static_cast<int>(file)));
    EXPECT_EQ(heldBytes(static_cast<int>(file)), held[file]) << "bytes arrived after the stop";
    EXPECT_EQ(put.bodyLength, held[file]);
    EXPECT_EQ(put.status == 200, file == 0) << "a put held part way taken as whole, or a whole one refused";
  }
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(61), Duration(5))));
  EXPECT_TRUE(fvtest::pumpUntil([&] { return keyService.requests("key/delete/").size() == 1; }));
  EXPECT_EQ(keyService.requests("key/delete/")[0].status, 200);
  EXPECT_FALSE(parked()) << "the parked key outlived the stop";
  driver->settle();
}

TEST_F(ServerUploadTest, AStopAlertOpenWhenTheUploadEndsGoesAwayAndALateStopCancelsNothing) {
  auto screen = park(2);
  moveUpTo(1);
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->btnCancel())));
  auto stop = screen->alertStop();
  ASSERT_TRUE(stop);
  report(TaskState::Transferring, DetailedState::TransferringActive, 1, 1000);
  report(TaskState::Finished, DetailedState::FinishedSuccess);
  EXPECT_FALSE(alertOnTop()) << "the stop alert left with the upload's end";
  screen->clickedButtonAtIndex(*stop, 1);
  EXPECT_FALSE(session().isCanceled());
  auto result = awaitResult();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->mainTableView()->numberOfSections(), 3);
}

TEST_F(ServerUploadTest, AnUploadThatEndedBeforeTheScreenAppearedStillShowsTheResult) {
  session().runUpload2ServerWithWishKey(std::string("4839127"), std::nullopt);
  session().addFile4SendWithName(name(0), "/nowhere/" + name(0), nullptr);
  report(TaskState::Finished, DetailedState::FinishedSuccess);
  ASSERT_TRUE(session().isFinished());
  app->naviController()->pushViewController(LaterScreens::shared().uploadToServerProgress(), false);
  driver->settle();
  EXPECT_TRUE(awaitResult());
}

// The key table's top, its height and the file table's top, by interface
// version, idiom and status-bar orientation, with and without a key.
TEST_F(ServerUploadTest, KeyTableGeometryFollowsVersionIdiomAndOrientation) {
  struct Case {
    const char* version;
    platform::InterfaceIdiom idiom;
    platform::InterfaceOrientation orientation;
    double keyTop;
  };
  const Case cases[] = {
      {"6.1", platform::InterfaceIdiom::Phone, platform::InterfaceOrientation::Portrait, 0},
      {"6.1", platform::InterfaceIdiom::Phone, platform::InterfaceOrientation::LandscapeLeft, 0},
      {"6.1", platform::InterfaceIdiom::Pad, platform::InterfaceOrientation::Portrait, 0},
      {"7.0", platform::InterfaceIdiom::Phone, platform::InterfaceOrientation::Portrait, 64},
      {"7.0", platform::InterfaceIdiom::Phone, platform::InterfaceOrientation::PortraitUpsideDown, 64},
      {"7.0", platform::InterfaceIdiom::Phone, platform::InterfaceOrientation::LandscapeLeft, 52},
      {"7.0", platform::InterfaceIdiom::Phone, platform::InterfaceOrientation::LandscapeRight, 52},
      {"7.0", platform::InterfaceIdiom::Pad, platform::InterfaceOrientation::LandscapeLeft, 64},
      {"10.2", platform::InterfaceIdiom::Phone, platform::InterfaceOrientation::Portrait, 64},
  };
  auto& device = platform::Device::current();
  auto& application = platform::Application::sharedApplication();
  for (const std::string key : {"4839127", ""}) {
    auto screen = park(1, key);
    const double keyHeight = key.empty() ? 22 : 124;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.version) + (c.idiom == platform::InterfaceIdiom::Pad ? " tablet " : " phone ") +
                   std::to_string(static_cast<int>(c.orientation)) + " key '" + key + "'");
      device.setInterfaceSystemVersion(c.version);
      device.setUserInterfaceIdiom(c.idiom);
      application.setStatusBarOrientation(c.orientation);
      screen->drawMainLayout();
      const platform::Rect keyTable = screen->mainTableViewKey()->frame();
      const platform::Rect fileTable = screen->mainTableViewFiles()->frame();
      const double viewHeight = screen->view()->bounds().height();
      EXPECT_EQ(keyTable.minY(), c.keyTop);
      EXPECT_EQ(keyTable.height(), keyHeight);
      EXPECT_EQ(fileTable.minY(), keyHeight);
      EXPECT_EQ(fileTable.height(), viewHeight - keyHeight - screen->bottomView()->frame().height());
    }
    device.setInterfaceSystemVersion("7.0");
    device.setUserInterfaceIdiom(platform::InterfaceIdiom::Phone);
    application.setStatusBarOrientation(platform::InterfaceOrientation::Portrait);
    EXPECT_EQ(screen->mainTableViewKey()->numberOfRowsInSection(0), key.empty() ? 0 : 1);
    app->naviController()->popToRootViewController(false);
    session().reset();
    driver->settle();
  }
}

// On screen under the bars, the file table's first row starts just below
// the key table, which lies over the file table's top.
TEST_F(ServerUploadTest, TheFileListStartsBelowTheKeyOnScreen) {
  auto screen = park(4);
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.5))));
  auto& files = *screen->mainTableViewFiles();
  const platform::Rect keyOnScreen = screen->mainTableViewKey()->convertRectTo(
      screen->mainTableViewKey()->bounds(), nullptr);
  const platform::Rect header = files.convertRectTo(files.rectForHeaderInSection(0), nullptr);
  EXPECT_EQ(header.minY(), keyOnScreen.maxY());
  save("upload-progress-layout.png");
}

TEST_F(ServerUploadTest, AResultRowThatWentUpInPartShowsNoOutcome) {
  park(3);
  session().getFiles()[1]->setSizes(500, 1000);
  session().getFiles()[0]->setSizes(1000, 1000);
  session().getFiles()[2]->setSizes(1000, 1000);
  report(TaskState::Finished, DetailedState::FinishedSuccess);
  auto result = awaitResult();
  ASSERT_TRUE(result);
  EXPECT_EQ(outcomes(*result), (std::vector<std::string>{"ok", "none", "ok"}));
  auto partial = cellAt<UTSRResultCell>(*result->mainTableView(), IndexPath{2, 1});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->lblTransferedSize()->text(), Utils::getStringFileSize(1000)) << "the whole size is told";
}

TEST_F(ServerUploadTest, TheLinkRowPressedTwiceCancelsTheFirstShare) {
  park(2);
  for (const auto& file : session().getFiles()) file->setSizes(1000, 1000);
  report(TaskState::Finished, DetailedState::FinishedSuccess);
  auto result = awaitResult();
  ASSERT_TRUE(result);
  auto& table = *result->mainTableView();
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(table, IndexPath{1, UploadToServerResult::kRowShareLink})));
  driver->settle();
  auto first = result->shareKeySend2Server();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key(), "4839127");
  EXPECT_EQ(first->filesCount(), 2);
  EXPECT_EQ(first->fileSize(), 2000u);
  EXPECT_EQ(platform::AlertPanel::shownPanels().size(), 1u);
  // The sheet covers the row on a phone: the second press comes straight.
  result->didSelectRowAtIndexPath(table, IndexPath{1, UploadToServerResult::kRowShareLink});
  driver->settle();
  auto second = result->shareKeySend2Server();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(platform::AlertPanel::shownPanels().size(), 1u) << "the first sheet went";
  std::cout << driver->printScreen();

  // Turning the device drops the share too (the sheet, which takes the
  // window's turns while it shows, closed first).
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("Cancel")));
  driver->settle();
  ASSERT_TRUE(result->shareKeySend2Server());
  ASSERT_TRUE(fvtest::succeeded(driver->rotate(platform::InterfaceOrientation::LandscapeLeft)));
  driver->settle();
  EXPECT_FALSE(result->shareKeySend2Server());
  ASSERT_TRUE(fvtest::succeeded(driver->rotate(platform::InterfaceOrientation::Portrait)));
}

TEST_F(ServerUploadTest, ACancelledUploadSharesNoFiles) {
  auto screen = park(2);
  for (const auto& file : session().getFiles()) file->setSizes(1000, 1000);
  session().cancelUpload2Server();
  driver->settle();
  auto result = awaitResult();
  ASSERT_TRUE(result);
  result->didSelectSendLink(platform::Rect{0, 100, 320, 44});
  ASSERT_TRUE(result->shareKeySend2Server());
  EXPECT_EQ(result->shareKeySend2Server()->filesCount(), 0);
  EXPECT_EQ(result->shareKeySend2Server()->fileSize(), 0u);
}

TEST_F(ServerUploadTest, TheCopyConfirmationGoesByItselfAfterTwoSeconds) {
  park(1);
  report(TaskState::Finished, DetailedState::FinishedSuccess);
  auto result = awaitResult();
  ASSERT_TRUE(result);
  auto keyCell = cellAt<UTSRKeyCell>(*result->mainTableView(), IndexPath{0, 0});
  ASSERT_TRUE(keyCell);
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*keyCell->btnCopy())));
  driver->settle();
  EXPECT_EQ(platform::Pasteboard::general()->string(), std::optional<std::string>("4839127"));
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(1.9))));
  EXPECT_EQ(alertOnTop(), alert);
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.2))));
  EXPECT_FALSE(alertOnTop());
}

TEST_F(ServerUploadTest, ManyRedrawsOfTheKeyRowAskForTheShortLinkOnce) {
  fvtest::ShortLinkService shortener;
  PrefManager::setShowAlertUploadToServer(false);
  const std::filesystem::path documents = sandbox.sandbox().documentsDirectory();
  std::filesystem::create_directories(documents);
  std::ofstream(documents / "a.txt") << "parked";
  auto send = std::make_shared<SendTo>();
  send->addSelectedAnyFiles({AnyFileInfo("a.txt", (documents / "a.txt").string())});
  app->naviController()->pushViewController(send, false);
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return send->btnSend()->isEnabled() && send->mainTableView()->numberOfRowsInSection(SendTo::kSectionKey) == 1;
  }));
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*send->btnSend())));
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return session().isFinished();
  }));
  auto result = awaitResult();
  ASSERT_TRUE(result);
  ASSERT_TRUE(session().getLink());
  std::shared_ptr<UTSRKeyCell> keyCell;
  for (int i = 0; i < 5; ++i) {
    result->mainTableView()->reloadData();
    driver->settle();
    keyCell = cellAt<UTSRKeyCell>(*result->mainTableView(), IndexPath{0, 0});
  }
  ASSERT_TRUE(keyCell);
  // The key's secret stays in the fragment, which the service never saw
  // (the row may leave out the middle of a link too long for it).
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return keyCell->lblLink()->text().starts_with("sho.rt/x1#");
  })) << keyCell->lblLink()->text();
  EXPECT_EQ(shortener.requestCount(), 1u);
}

// A link that cannot be shortened (no service named, or the service
// answering an error) is shown whole rather than not at all.
TEST(UTSRKeyCellLink, WithoutAShortLinkTheRowShowsTheFullLink) {
  fvtest::ScopedEnglishStrings strings;
  constexpr const char* kFullLink = "https://fv.example/k/482913";
  // Shown without the scheme, which leaves the host the room.
  constexpr const char* kFullLinkShown = "fv.example/k/482913";
  fvtest::ShortLinkService service;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* shown;
  } cases[] = {
      {"answering", [] {}, "sho.rt/x1"},
      {"not configured", [] { platform::Bundle::main().setInfoDictionary({}); }, kFullLinkShown},
      {"answering an error", [&] { service.setReply({503, "", "text/plain"}); }, kFullLinkShown},
  };
  const std::string origin = service.server.baseUrl();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fvtest::ShortLinkService::useOrigin(origin);
    service.setReply({});
    c.arrange();
    auto cell = std::make_shared<UTSRKeyCell>();
    cell->setLink(OptionalText(kFullLink));
    EXPECT_TRUE(fvtest::pumpUntil([&] { return cell->lblLink()->text() == c.shown; })) << cell->lblLink()->text();
  }
}

TEST(UTSRKeyCellLink, ALinkWithItsHostAndPortFitsBesideTheButtonsOnAPhone) {
  // The buttons' titles take their room beside the link.
  fvtest::ScopedEnglishStrings strings;
  fvtest::ShortLinkService service;
  fvtest::ShortLinkService::useOrigin(service.server.baseUrl());
  service.setReply({503, "", "text/plain"});
  auto cell = std::make_shared<UTSRKeyCell>();
  cell->setFrame(platform::Rect{0, 0, 320, 120});
  cell->setLink(OptionalText("https://127.0.0.1:46035/s1"));
  ASSERT_TRUE(fvtest::pumpUntil([&] { return !cell->lblLink()->text().empty(); }));
  cell->layoutSubviews();
  const auto& label = *cell->lblLink();
  EXPECT_EQ(label.text(), "127.0.0.1:46035/s1");
  EXPECT_LE(platform::textSize(label.text(), label.font()).width, label.frame().width()) << "shown whole";
}

// A link too long for its room beside the buttons keeps its host whole:
// it wraps onto a second line, and only when the row's lines are not
// enough is the middle of its path left out (in smaller type when the host
// needs the room). Whatever is shown fits the label's room.
TEST(UTSRKeyCellLink, ALongLinkWrapsAndShortensOnlyItsPathNeverItsHost) {
  fvtest::ScopedEnglishStrings strings;
  fvtest::ShortLinkService service;
  fvtest::ShortLinkService::useOrigin(service.server.baseUrl());
  service.setReply({503, "", "text/plain"});
  const std::string longPath = "r/" + std::string(120, 'a') + "482913";
  struct Case {
    const char* what;
    std::string link;
    std::string host;
    bool whole;
  } cases[] = {
      {"a short link", "https://fv.example/k/482913", "fv.example", true},
      {"a deployment's host", "https://files.ferrovane.example.org/r/482913", "files.ferrovane.example.org", true},
      {"a long host and path", "https://transfers.northern-region.ferrovane.example.org:8443/receive/482913",
       "transfers.northern-region.ferrovane.example.org:8443", true},
      {"a path of many characters", "https://files.ferrovane.example.org/" + longPath, "files.ferrovane.example.org",
       false},
      {"a very long host and path",
       "https://a-very-long-host-name-for-the-key-server.transfers.ferrovane.example.org/" + longPath,
       "a-very-long-host-name-for-the-key-server.transfers.ferrovane.example.org", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cell = std::make_shared<UTSRKeyCell>();
    cell->setFrame(platform::Rect{0, 0, 320, UTSRKeyCell::getHeight()});
    cell->setLink(OptionalText(c.link));
    ASSERT_TRUE(fvtest::pumpUntil([&] { return !cell->lblLink()->text().empty(); }));
    cell->layoutSubviews();
    const auto& label = *cell->lblLink();
    const std::string shown = label.text();
    EXPECT_TRUE(shown.starts_with(c.host + "/") || shown == c.host) << shown;
    if (c.whole) {
      EXPECT_EQ("https://" + shown, c.link);
    } else {
      EXPECT_NE(shown.find("\u2026"), std::string::npos) << shown;
      EXPECT_TRUE(shown.ends_with("2913")) << "the path's end stays: " << shown;
    }
    const int lines = platform::textLineCount(shown, label.font(), platform::Size{label.frame().width(), 0},
                                              label.lineBreakMode());
    EXPECT_LE(lines * label.font().lineHeight(), label.frame().height())
        << shown << " in " << label.font().description() << " takes " << lines << " lines";
    EXPECT_GE(label.font().pointSize(), 8) << "still readable";
    EXPECT_LE(label.frame().maxY(), UTSRKeyCell::getHeight()) << "inside its row";
    EXPECT_LE(label.frame().maxX(), cell->btnCopy()->frame().minX()) << "clear of the buttons";
    if (auto shot = platform::renderView(*cell)) {
      EXPECT_TRUE(fvtest::succeeded(platform::writePng(
          *shot, 2, fvtest::uiSamplePath("upload-link-" + std::to_string(&c - cases) + ".png").string())));
    }
  }
}

TEST(UTSRKeyCellDrawing, RedrawsKeepOneLabelPerCharacterAndTheExpiryNeedsAFutureTime) {
  fvtest::ScopedEnglishStrings strings;
  auto clock = std::make_shared<platform::ManualClock>(platform::Date::fromSeconds(1'500'000'000));
  platform::ScopedClock useClock{clock};
  auto cell = std::make_shared<UTSRKeyCell>();
  cell->setFrame(platform::Rect{0, 0, 320, UTSRKeyCell::getHeight()});
  cell->layoutSubviews();
  cell->setKey("");
  EXPECT_TRUE(cell->keyLabels().empty());
  for (int i = 0; i < 3; ++i) cell->setKey("1234567");
  EXPECT_EQ(cell->keyLabels().size(), 7u);
  EXPECT_EQ(cell->viewKey()->subviews().size(), 8u) << "seven letters and the help image";
  cell->setKey("ab12");
  EXPECT_EQ(cell->viewKey()->subviews().size(), 5u) << "the previous key's letters went";
  EXPECT_EQ(cell->viewKey()->printedText(), "key \"ab12\"");
  // The letters and the image form one centred group (the key is measured
  // whole, so its letters one by one may differ by their kerning).
  const double left = cell->keyLabels().front()->frame().minX();
  const double right = cell->ivHelp()->frame().maxX();
  EXPECT_NEAR(left, 320 - right, 3.0);

  const std::string notKnown = "Until " + strings.text("progdlg_caculating");
  struct ExpiryCase {
    std::int64_t expiry;
    std::string shown;
  };
  const ExpiryCase cases[] = {
      {1'500'003'600, "Until " + Utils::getLocalFormatTimeString(1'500'003'600)},
      {1'500'000'000, notKnown},
      {1'499'999'000, notKnown},
      {0, notKnown},
      {-5, notKnown},
  };
  for (const auto& c : cases) {
    cell->setExpirationTime(c.expiry);
    EXPECT_EQ(cell->lblExpireTime()->text(), c.shown) << c.expiry;
  }
}

// The key rows open the server upload's help pages, which ask with
// "?mode=server&key=".
TEST_F(ServerUploadTest, TheKeyRowsOpenTheServerUploadsOwnHelpPages) {
  installMenuScreens(LaterScreens::shared());
  const auto helpAfterTapping = [&](platform::TableView& table) -> std::string {
    if (!fvtest::succeeded(driver->tapRow(table, IndexPath{0, 0}))) return "not tapped";
    driver->settle();
    auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(top()->presentedViewController());
    auto help = navigation ? std::dynamic_pointer_cast<KeyHelpViewController>(navigation->topViewController()) : nullptr;
    if (!help) return "no help page";
    help->bbtDone()->activate();
    driver->settle();
    return help->screenName() + " " + help->webView()->request()->url().query().value_or("");
  };
  auto progress = park(1);
  EXPECT_EQ(helpAfterTapping(*progress->mainTableViewKey()), "UTSPKeyHelpViewController mode=server&key=4839127");
  report(TaskState::Finished, DetailedState::FinishedSuccess);
  auto result = awaitResult();
  ASSERT_TRUE(result);
  EXPECT_EQ(helpAfterTapping(*result->mainTableView()), "UTSRKeyHelpViewController mode=server&key=4839127");
}

}  // namespace
}  // namespace fv
