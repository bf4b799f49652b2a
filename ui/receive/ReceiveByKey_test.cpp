// A receive driven from the receive screen end to end: an engine upload
// parks files on the local key server as another device (plain, or end-to-end
// encrypted with a typed key's slot), and this device types the key (or
// pastes its link), follows the progress screen and lands on the result (or,
// for a key the server does not know or that cannot open the files, on the
// wrong-key alert saying why, and back).

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "analytics/LMA.h"
#include "data/base/InternalStorageUtils.h"
#include "data/prefs/PrefManager.h"
#include "e2e/KeySchedule.h"
#include "e2e/Keys.h"
#include "engine/EncryptedContent.h"
#include "engine/EngineTestSupport.h"
#include "engine/KeySlotTask.h"
#include "engine/TypedKeys.h"
#include "engine/UploadTask.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileManager.h"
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

// A typed parked key's slot is Argon2id of 64 MiB, three passes, made and
// opened here: tens of seconds with sanitizers on a loaded machine, so its
// waits are longer than a request's (a guard against a hang, not a time).
constexpr std::chrono::seconds kArgon2idWait{180};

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

  // Runs the loop until `done`, the clock running so that a request the
  // loaded machine failed is tried again after its pause, as it would be.
  bool runWithTheClockUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    return fvtest::pumpWithClockUntil(
        done, [&] { EXPECT_TRUE(fvtest::succeeded(driver->advance(Duration(0.5)))); }, limit);
  }
  // Runs a task of the other device until it finished.
  void runAsTheOtherDevice(BaseTask& task) {
    task.setOptionValues(senderOptions);
    task.run();
    EXPECT_TRUE(runWithTheClockUntil([&] { return task.isFinished(); }, kArgon2idWait));
  }
  void writeSources(const std::vector<SentFile>& files) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string path = (dir.path() / ("source" + std::to_string(i))).string();
      fvtest::writeTestFile(path, files[i].size, static_cast<std::uint32_t>(i + 7));
      sent.emplace_back(files[i].name, path);
    }
  }

  // The other device parks `files` on the server; answers the key.
  std::string parkOnServer(const std::vector<SentFile>& files) {
    writeSources(files);
    auto upload = BaseTask::create<UploadTask>(senderReports, sent, true);
    runAsTheOtherDevice(*upload);
    EXPECT_EQ(senderReports->finished(), (fvtest::Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    // This device logs itself in next.
    KeyServerTask::setAuthToken(std::nullopt);
    return upload->key().value_or("");
  }

  struct EncryptedKey {
    std::string digits;
    std::string link;   // with the secret in its fragment
    std::string typed;  // the digits and six words
  };
  // The other device parks `files` end-to-end encrypted, as the command
  // does, and gives the key's slot for six words.
  EncryptedKey parkEncrypted(const std::vector<SentFile>& files) {
    writeSources(files);
    auto prepared = EncryptedSend::prepare(sent);
    EXPECT_TRUE(prepared.ok());
    if (!prepared.ok()) return {};
    auto upload = BaseTask::create<UploadTask>(senderReports, sent, true);
    upload->encryptContent(*prepared);
    runAsTheOtherDevice(*upload);
    EXPECT_EQ(senderReports->finished(), (fvtest::Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    EncryptedKey made{upload->key().value_or(""), upload->link().value_or("") + "#" + (*prepared)->fragment(), ""};
    auto words = e2e::newSecretPart(e2e::KeyKind::TypedParked);
    auto secret = e2e::fromB64u((*prepared)->fragment());
    EXPECT_TRUE(words.ok() && secret);
    if (!words.ok() || !secret) return made;
    const e2e::TypedKey typed{made.digits, words->copy(), e2e::KeyKind::TypedParked};
    auto slot = sealTypedParkedKey(server.apiBaseUrl(), typed, e2e::Secret(*secret));
    EXPECT_TRUE(slot.ok());
    if (!slot.ok()) return made;
    auto slotReports = std::make_shared<fvtest::TransferDelegate>();
    auto give = BaseTask::create<KeySlotTask>(slotReports, made.digits, std::move(*slot));
    runAsTheOtherDevice(*give);
    EXPECT_EQ(slotReports->finished(), (fvtest::Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    made.typed = e2e::formatTypedKey(made.digits, words->view());
    KeyServerTask::setAuthToken(std::nullopt);
    return made;
  }
  // Every received file is on disk and identical to what was sent.
  void expectArrivedIdentical(const std::vector<SentFile>& files) {
    const std::string downloads = InternalStorageUtils::getDefaultDownloadDirectory();
    for (std::size_t i = 0; i < files.size(); ++i)
      EXPECT_EQ(fvtest::sha256OfFile(downloads + "/" + files[i].name), fvtest::sha256OfFile(*sent[i].path()))
          << files[i].name;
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
    receive->inputKeyCell()->setKey("");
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
  expectArrivedIdentical(files);
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("receive-by-key-result.png").string())));
}

// The typed key as a person types it (no middle dot, capitals, the digits
// run together), and the link pasted whole, each receive every file.
TEST_F(ReceiveByKeyTest, AnEncryptedKeyTypedWithItsWordsOrPastedAsItsLinkArrivesIdentical) {
  const std::vector<SentFile> files = {{"notes.txt", 10'000}, {"photos/trip.bin", 300'000}};
  const EncryptedKey key = parkEncrypted(files);
  ASSERT_FALSE(key.typed.empty());
  std::string typed = key.digits + "  " + key.typed.substr(key.typed.find("\xC2\xB7") + 3);
  typed[typed.size() - 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(typed.back())));
  openReceiveScreen();
  for (const std::string& given : {typed, key.link}) {
    startReceiving(given);
    auto& session = *app->transferManager();
    EXPECT_EQ(session.key(), given == typed ? key.digits : key.link.substr(0, key.link.find('#')));
    ASSERT_TRUE(fvtest::pumpUntil([&] { return session.isFinished(); }, kArgon2idWait)) << given;
    ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
    auto result = std::dynamic_pointer_cast<TransferResult>(top());
    ASSERT_TRUE(result) << given << "\n" << driver->printScreen();
    EXPECT_EQ(result->mainTableView()->numberOfRowsInSection(0), static_cast<int>(files.size())) << given;
    expectArrivedIdentical(files);
    if (given == typed) {
      EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("receive-typed-key-result.png").string())));
    }
    for (const auto& file : files)
      (void)platform::FileManager::removeItem(InternalStorageUtils::getDefaultDownloadDirectory() + "/" + file.name);
    app->naviController()->popToViewController(*receive, false);
    driver->settle();
  }
}

// What cannot open an encrypted key is said in the wrong-key alert, in
// words, and writes nothing: the digits alone, a wrong word, a damaged link.
TEST_F(ReceiveByKeyTest, WhatCannotOpenAnEncryptedKeySaysWhyAndWritesNothing) {
  const std::vector<SentFile> files = {{"notes.txt", 10'000}};
  const EncryptedKey key = parkEncrypted(files);
  ASSERT_FALSE(key.typed.empty());
  const std::string words = key.typed.substr(key.typed.find("\xC2\xB7") + 3);
  const std::string last = words.substr(words.rfind(' ') + 1);
  const std::string wrongWord = key.digits + " " + words.substr(0, words.rfind(' ') + 1) + (last == "acorn" ? "zebra" : "acorn");
  struct Case {
    std::string given;
    const char* said;
    const char* png;
  };
  const Case cases[] = {
      {key.digits, "digits alone cannot open it", "receive-digits-only.png"},
      {wrongWord, "words do not match", "receive-wrong-word.png"},
      {key.link.substr(0, key.link.size() - 2), "damaged", "receive-damaged-link.png"},
      {key.digits + " plum orbt", "orbt", nullptr},
  };
  openReceiveScreen();
  for (const auto& c : cases) {
    startReceiving(c.given);
    ASSERT_TRUE(fvtest::pumpUntil([&] { return app->transferManager()->isFinished(); }, kArgon2idWait)) << c.given;
    ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.1))));
    auto alert = alertOnTop();
    ASSERT_TRUE(alert) << c.given << "\n" << driver->printScreen();
    EXPECT_EQ(alert->title(), "Wrong key") << c.given;
    EXPECT_NE(alert->message().find(c.said), std::string::npos) << c.given << ": " << alert->message();
    if (c.png) {
      EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath(c.png).string())));
    }
    EXPECT_FALSE(platform::FileManager::fileExists(InternalStorageUtils::getDefaultDownloadDirectory() + "/notes.txt"))
        << c.given;
    ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
    ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(0)));
    ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
    EXPECT_EQ(top(), receive) << c.given;
  }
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
  ASSERT_TRUE(runWithTheClockUntil([&] { return session.isFinished(); }, std::chrono::seconds(30)));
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
