/*
 * Drives the send screen inside the launched application, with a local key server that hands out
 * real keys and can be told to refuse, stop or require invitations. Most tests follow the same
 * order: push a SendTo with a few files, wait until the key row appears, then work the screen
 * through the driver, or play session reports into it, and check the table, the alerts and the
 * screen that ends up on top. Screen changes made after a delay only happen when the test moves
 * the manual clock by hand, so tests advance it in amounts chosen to fall before or after those
 * delays. The fixture's constructor and destructor reset the shared login state, the shared
 * application and analytics, so tests do not leak into each other. The tests at the end hand in
 * content the way the system would and also check the device-row helpers, the key cell and the
 * friend question.
 */
#include "ui/send/SendTo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "analytics/LMA.h"
#include "analytics/StatusEvent.h"
#include "data/prefs/PrefDeviceInfo.h"
#include "e2e/Keys.h"
#include "data/db/DeviceDB.h"
#include "data/db/FriendDB.h"
#include "data/prefs/PrefManager.h"
#include "engine/KeyServerTask.h"
#include "platform/core/Json.h"
#include "platform/storage/FolderFiles.h"
#include "platform/storage/UserDefaults.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/controls/TextField.h"
#include "platform/ui/driver/InputMapper.h"
#include "platform/ui/driver/ScreenRenderer.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/tables/TableViewCell.h"
#include "platform/ui/UiTestSupport.h"
#include "testing/ChildProcess.h"
#include "testing/TemporaryDirectory.h"
#include "testing/keyserver/KeyServer.h"
#include "transfer/TransferTestSupport.h"
#include "ui/menu/KeyHelpViewController.h"
#include "ui/frame/KeyUtils.h"
#include "ui/menu/MenuScreens.h"
#include "ui/friends/RegisterFriendAlertView.h"
#include "ui/progress/TransferProgress.h"
#include "ui/progress/TransferResult.h"
#include "ui/progress/VCCTransferResult.h"
#include "transfer/sharing/WriteReviewAlert.h"
#include "transfer/tasks/PushKeyTaskManager.h"
#include "ui/send/STKeyCell.h"
#include "ui/UiTestSupport.h"

namespace fv {
namespace {

using platform::Duration;
using platform::IndexPath;

// The application launched to its root with the local key server, so that
// a send gets a real key and then waits for a receiver.
class SendScreenTest : public ::testing::Test, public fvtest::ScreenTestGround {
 protected:
  // Clears any login and last user left from an earlier test, so the first send registers again
  // with this key server. The API server is set before the device info reloads and the app
  // launches, so the launched application talks to this server from its first request.
  explicit SendScreenTest(fvtest::KeyServerOptions options = {}) : keyService(std::move(options)) {
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
    PrefManager::setApiServer(keyService.apiBaseUrl());
    PrefDeviceInfo::sharedInstance()->reload();
    platform::Application::sharedApplication().reset();
    EXPECT_TRUE(driver->launch(app));
    driver->settle();
  }
  // Runs after every test. It fails the test if any localized string was looked up without a
  // translation. Both kinds of upload the session may still be running are cancelled, so no send
  // keeps talking to the key server after its test ends. Only then are the driver, the analytics
  // and the shared application reset.
  ~SendScreenTest() override {
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
    if (auto session = app->transferManager())
      for (const auto& task : {session->upload2DeviceTask(), session->upload2ServerTask()})
        if (task && !task->isFinished()) task->cancel();
    KeyServerTask::setAuthToken(std::nullopt);
    driver.reset();
    LMA::sharedInstance().reset();
    platform::Application::sharedApplication().reset();
  }

  // `count` small files in the documents folder.
  std::vector<AnyFileInfo> files(int count) {
    // Every test writes into the sandbox's documents folder, which may not exist yet on a fresh
    // sandbox.
    const std::filesystem::path documents = sandbox.sandbox().documentsDirectory();
    std::filesystem::create_directories(documents);
    std::vector<AnyFileInfo> list;
    for (int i = 0; i < count; ++i) {
      // Names run file0.txt up to file(count-1).txt, in creation order. Tests depend on this: with
      // 25 files the last row must read "file24.txt".
      const std::string name = "file" + std::to_string(i) + ".txt";
      std::ofstream(documents / name) << "content " << i;
      list.emplace_back(name, (documents / name).string());
    }
    return list;
  }
  // The send screen pushed on the root with these files.
  std::shared_ptr<SendTo> push(const std::vector<AnyFileInfo>& content) {
    // The content goes in before the push because the screen reads its content when it loads. The
    // push is not animated and is settled, so the screen and its session have started when this
    // returns.
    auto screen = std::make_shared<SendTo>();
    screen->addSelectedAnyFiles(content);
    app->naviController()->pushViewController(screen, false);
    driver->settle();
    return screen;
  }
  void waitForKey(SendTo& screen) {
    ASSERT_TRUE(fvtest::pumpUntil([&] {
      driver->settle();
      return screen.mainTableView()->numberOfRowsInSection(SendTo::kSectionKey) == 1;
    })) << "key " << app->transferManager()->key().value_or("<none>") << " delegate "
        << (app->transferManager()->delegate().get() == static_cast<TransferManagerDelegate*>(&screen));
  }
  // The send screen of one file, its key come and Ann's and Bob's devices
  // listed (in that order); null when they did not come.
  std::shared_ptr<SendTo> pushWithAnnAndBobNearby() {
    // Stores Ann's and Bob's devices and a record of transfers with both, so that device detection
    // lists them in that order.
    fvtest::storeDevice("dev-ann", "android", "Ann");
    fvtest::storeDevice("dev-bob", "ios", "Bob");
    fvtest::recordTransfers({"dev-ann", "dev-bob"});
    auto screen = push(files(1));
    waitForKey(*screen);
    const bool listed = fvtest::pumpUntil([&] {
      driver->settle();
      return screen->detectDevice()->devices().size() == 2;
    });
    driver->settle();
    // An ASSERT inside waitForKey only returns from that helper, not from this one.
    // HasFatalFailure catches that case, and the caller then gets null instead of a screen with no
    // key.
    return listed && !::testing::Test::HasFatalFailure() ? screen : nullptr;
  }
  int rows(SendTo& screen, int section) { return screen.mainTableView()->numberOfRowsInSection(section); }
  std::string rowText(SendTo& screen, IndexPath path) {
    auto cell = screen.mainTableView()->cellForRowAtIndexPath(path);
    // Returns "<off screen>" for a row with no cell, so callers scroll to a row before reading it.
    return cell ? cell->textLabel()->text() : "<off screen>";
  }
  void save(const std::string& name) {
    EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath(name).string())));
  }
  // A send of two files with the real progress screen, up to the report
  // that a receiver took the file list (played into the session).
  TransferManager& sendTwoFilesUntilTheReceiverTakesTheList() {
    // Installs the real progress screen, so that tests built on this helper can go on to the
    // progress and result screens.
    TransferProgress::install();
    auto screen = push(files(2));
    waitForKey(*screen);
    auto& session = *app->transferManager();
    // The report goes into the session as its upload task would send it, not straight into the
    // screen. It therefore takes the session's own path to the screen that holds the delegate.
    session.TransferTaskListenerOnNotify(TransferMode::SendToDevices, TaskState::Preparing,
                                         DetailedState::PreparingUpdatedFileList, {});
    return session;
  }
  // The alert on top once the key server's refusal (and its retries, which
  // wait on the manual clock) has come back.
  std::shared_ptr<platform::AlertView> waitForAlert() {
    // Moves the manual clock half a second each turn, because the key server's retries wait on it.
    // It stops as soon as any alert is on top and returns that alert, or null if the pump gave up.
    std::shared_ptr<platform::AlertView> alert;
    EXPECT_TRUE(fvtest::pumpUntil([&] {
      EXPECT_TRUE(fvtest::succeeded(driver->advance(Duration(0.5))));
      alert = alertOnTop();
      if (alert) return true;
      // Keep the loop turning while the key server answers a retry.
      platform::RunLoop::main()->post([] {});
      return false;
    }));
    return alert;
  }
  // Leaves the send screen by its confirmed stop button.
  void stop(SendTo& screen) {
    // Stop always asks first, so OK on its confirmation is what leaves. Popping to the root
    // afterwards lets the next part of a test start from the same place every time.
    ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen.btnCancel())));
    ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("OK")));
    driver->settle();
    app->naviController()->popToRootViewController(false);
    driver->settle();
  }

  // Declared before app and built in the constructor's initializer list from the options passed
  // in, so the invited-server fixture can start it with invitations required.
  fvtest::KeyServer keyService;
  std::shared_ptr<fvtest::RecordingAppDelegate> app = std::make_shared<fvtest::RecordingAppDelegate>();
};

TEST_F(SendScreenTest, BeforeTheKeyOnlyFilesShowThenTheKeyItsCountdownAndDevices) {
  // With this timeout the countdown starts at "10:00", as checked below.
  PrefManager::setTimeout(600000);
  auto screen = push(files(2));
  EXPECT_EQ(screen->title(), "Send");
  EXPECT_TRUE(screen->navigationItem().hidesBackButton());
  EXPECT_EQ(screen->btnCancel()->currentTitle(), "Stop");
  EXPECT_EQ(app->transferManager()->delegate(), screen);
  // The local key server may already have answered; until it has, the
  // screen shows the files alone.
  if (!app->transferManager()->key()) {
    EXPECT_FALSE(screen->btnSend()->isEnabled());
    EXPECT_EQ(rows(*screen, SendTo::kSectionKey), 0);
    EXPECT_EQ(rows(*screen, SendTo::kSectionDevices), 0);
  }

  waitForKey(*screen);
  EXPECT_EQ(rows(*screen, SendTo::kSectionFiles), 2);
  // The device section has one row per detected device plus one more row. The keyboard test below
  // calls it the refresh or more row.
  EXPECT_EQ(rows(*screen, SendTo::kSectionDevices), screen->detectDevice()->deviceCountAll() + 1);
  EXPECT_EQ(screen->titleForHeaderInSection(*screen->mainTableView(), 2),
            "Files (2)");
  EXPECT_TRUE(screen->btnSend()->isEnabled());
  auto cell = screen->keyCell();
  ASSERT_TRUE(cell);
  // End-to-end encrypted: the key as a person types it, its digits and two
  // words, and a link (shared, copied, in the QR code) with the secret in
  // its fragment.
  const auto& session = *app->transferManager();
  EXPECT_TRUE(session.isEncrypted());
  ASSERT_TRUE(session.typedKey());
  EXPECT_EQ(cell->key(), *session.typedKey());
  auto typed = e2e::parseTypedKey(cell->key());
  ASSERT_TRUE(typed.ok()) << cell->key();
  EXPECT_EQ(typed->lookedUp, *session.key());
  EXPECT_EQ(typed->kind, e2e::KeyKind::DeviceToDevice);
  // rfind with position 0 is a prefix test. The typed key must begin with the formatted looked-up
  // key followed by a space, a separator and a space.
  EXPECT_EQ(cell->key().rfind(e2e::formatLookedUp(*session.key()) + " \xC2\xB7 ", 0), 0u) << cell->key();
  const std::string link = cell->link().value_or("");
  EXPECT_EQ(link, session.getLink().value_or("-"));
  // Everything before '#' is the key server's base URL, then "r/", then the session's key. The
  // fragment after '#' holds the secret.
  EXPECT_EQ(link.substr(0, link.find('#')), keyService.baseUrl() + "r/" + *session.key()) << link;
  EXPECT_EQ(link.size() - link.find('#') - 1, 22u) << link;
  // One label for each character of the key as KeyUtils splits it, so the labels and the typed key
  // cannot drift apart.
  EXPECT_EQ(cell->keyLabels().size(), KeyUtils::characters(cell->key()).size());
  EXPECT_EQ(cell->lblHelpMessage()->text(), "End-to-end encrypted");
  EXPECT_EQ(cell->lblRemaindTime()->text(), "10:00");
  save("send-key.png");
  std::cout << driver->printScreen();

  // Waits until the countdown's loop is asleep on the manual clock, so the advance below wakes it.
  // It would not see an advance made before it went to sleep.
  ASSERT_TRUE(clock->awaitSleepers(1)) << "the countdown's loop is asleep";
  clock->advance(Duration(1.05));  // ticks come once a whole second has passed
  // The tick reaches the label through the main loop, so the pump settles until the label reads
  // "9:59". The failure message adds the timer's own remaining time to compare with the label.
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return cell->lblRemaindTime()->text() == "9:59";
  }, std::chrono::seconds(3))) << cell->lblRemaindTime()->text() << " remaining " << screen->timmer()->getRemaindTime();
}

TEST_F(SendScreenTest, TwentyFiveFilesShowTenThenTwentyThenAll) {
  // Traced from VIEW_COUNT_UNIT_4FILES = 10: 25 files show 10 rows plus a "More" row, so 11 rows.
  // Each tap on "More" shows 10 more (21 rows). The next tap would reach 30, which is more than
  // 25, so all 25 show with no "More" row.
  auto screen = push(files(25));
  waitForKey(*screen);
  auto& table = *screen->mainTableView();
  EXPECT_EQ(rows(*screen, SendTo::kSectionFiles), 11);
  ASSERT_TRUE(fvtest::succeeded(driver->scrollTo(table, IndexPath{2, 10})));
  EXPECT_EQ(rowText(*screen, IndexPath{2, 10}), "More");
  // The key row has a fixed height. The default of any other row would come back as nullopt.
  EXPECT_EQ(screen->heightForRowAtIndexPath(table, IndexPath{0, 0}), 112);
  // willSelectRowAtIndexPath returns nullopt for file rows, so tapping one selects nothing.
  EXPECT_FALSE(screen->willSelectRowAtIndexPath(table, IndexPath{2, 3})) << "file rows do nothing";
  // This tap only lands on the row after the scroll above has put it on screen.
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(table, IndexPath{2, 10})));
  driver->settle();
  EXPECT_EQ(rows(*screen, SendTo::kSectionFiles), 21);
  ASSERT_TRUE(fvtest::succeeded(driver->scrollTo(table, IndexPath{2, 20})));
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(table, IndexPath{2, 20})));
  driver->settle();
  EXPECT_EQ(rows(*screen, SendTo::kSectionFiles), 25);
  ASSERT_TRUE(fvtest::succeeded(driver->scrollTo(table, IndexPath{2, 24})));
  EXPECT_EQ(rowText(*screen, IndexPath{2, 24}), "file24.txt");
}

TEST(SendToDeviceRows, TitleSubtitleIconAndConfirmationLabel) {
  struct Case {
    OptionalText profile, name, os;
    bool isFriend;
    std::string title;
    std::optional<std::string> subtitle;
    std::string icon, label;
  };
  // Read from the cases. The title is the profile name, else the device name, else "Unknown
  // Device". The subtitle is the device name, but only with a profile and a non-empty name.
  // Android and iOS get a phone icon and the others a PC icon, with "_new" when the device is not
  // a friend's. The label is "profile (name)" or whichever of the two exists, and "unknown device"
  // when neither does.
  const std::vector<Case> cases = {
      {"Ann", "Pixel", "android", true, "Ann", "Pixel", "ic_phone.png", "Ann (Pixel)"},
      {"Ann", "Pixel", "ios", false, "Ann", "Pixel", "ic_phone_new.png", "Ann (Pixel)"},
      {std::nullopt, "Desk", "windows", true, "Desk", std::nullopt, "ic_pc.png", "Desk"},
      {"Bob", "", "mac", false, "Bob", std::nullopt, "ic_pc_new.png", "Bob"},
      {std::nullopt, std::nullopt, std::nullopt, false, "Unknown Device", std::nullopt, "ic_pc_new.png",
       "unknown device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title + " " + c.icon);
    // Each case gets the same device id, because the id plays no part in the row or the label.
    const DetectPeerDeviceInfo device(c.profile, c.name, "id-1", c.os, c.isFriend, true);
    const auto row = SendTo::deviceRow(device);
    EXPECT_EQ(row.title, c.title);
    EXPECT_EQ(row.subtitle, c.subtitle);
    EXPECT_EQ(row.icon, c.icon);
    EXPECT_EQ(SendTo::deviceLabel(device), c.label);
  }
}

TEST(STKeyCellDrawing, RedrawsKeepOneLabelPerCharacterAndTheCountdownNeverGoesNegative) {
  fvtest::ScopedEnglishStrings strings;
  auto cell = std::make_shared<STKeyCell>();
  cell->setFrame(platform::Rect{0, 0, 320, STKeyCell::kHeight});
  // Setting the same key 100 times still leaves eight labels. A redraw replaces the labels instead
  // of adding new ones.
  for (int i = 0; i < 100; ++i) cell->setKey(std::string("12345678"));
  EXPECT_EQ(cell->keyLabels().size(), 8u);
  // The key view holds the character labels and the help button, so the count is the number of
  // characters plus one.
  EXPECT_EQ(cell->viewKey()->subviews().size(), 9u) << "eight characters and the help button";
  // Within one key, the first label and the fifth are drawn in different colours, the dark and the
  // light one that KeyUtils gives for 1.
  EXPECT_EQ(cell->keyLabels()[0]->textColor(), KeyUtils::getDarkColor(1));
  EXPECT_EQ(cell->keyLabels()[4]->textColor(), KeyUtils::getLightColor(1));
  cell->setKey(std::string("ab12"));
  EXPECT_EQ(cell->keyLabels().size(), 4u) << "a new key replaces the labels";
  EXPECT_EQ(cell->viewKey()->subviews().size(), 5u);
  // An empty key is ignored, so the cell keeps showing the last real key.
  cell->setKey(std::string());
  EXPECT_EQ(cell->key(), "ab12") << "an empty key draws nothing";

  // These pairs show the remaining time rounded up to whole seconds and never shown below zero.
  // For example 598.95 rounds up to 599 and shows 9:59, 599.4 rounds up to 600 and shows 10:00,
  // 0.2 shows 0:01, and -3 shows 0:00.
  const std::vector<std::pair<double, std::string>> times = {
      {600, "10:00"}, {599.4, "10:00"}, {598.95, "9:59"}, {61, "1:01"}, {0.2, "0:01"}, {0, "0:00"}, {-3, "0:00"}};
  for (const auto& [seconds, text] : times) {
    cell->setRemaindTime(seconds);
    EXPECT_EQ(cell->lblRemaindTime()->text(), text) << seconds;
  }
}

TEST_F(SendScreenTest, AFinishedSendAfterTheReceiverTookTheListGoesOnWithoutAnError) {
  auto screen = push(files(1));
  waitForKey(*screen);
  // This report sets the screen's file-list-taken flag. The "Finished" report after it is then the
  // normal end of a send, not an error.
  screen->TransferManagerOnNotify(TaskState::Preparing, DetailedState::PreparingUpdatedFileList, {});
  // 0.2 s is less than the 0.5 s progress delay, so the progress screen must not have been made
  // yet when the finish arrives.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.2))));
  screen->TransferManagerOnNotify(TaskState::Finished, DetailedState::FinishedSuccess, {});
  driver->settle();
  EXPECT_FALSE(alertOnTop()) << "no network error";
  EXPECT_TRUE(later.made().empty());
  // 0.2 + 0.35 = 0.55 s is past kProgressDelay, so the delayed move to the progress screen runs
  // exactly once.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.35))));
  EXPECT_EQ(later.made(), std::vector<std::string>{"progress"});
  EXPECT_EQ(app->naviController()->topViewController(), later.screens.back());
}

TEST_F(SendScreenTest, AFinishedReportWithoutTheListShowsTheNetworkErrorAndReturns) {
  auto screen = push(files(1));
  waitForKey(*screen);
  // Without the file-list report first, a finish of any kind means the send never reached a
  // receiver. The screen shows the network error and leaves.
  screen->TransferManagerOnNotify(TaskState::Finished, DetailedState::FinishedError, {});
  driver->settle();
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title(), "Network error");
  EXPECT_EQ(alert->message(), "The send failed.");
  EXPECT_NE(app->naviController()->topViewController(), screen);
  ASSERT_TRUE(screen->timmer());
  // Leaving has to finish the timer. Otherwise its ticks and its expiry would keep reaching a
  // screen that is gone.
  EXPECT_TRUE(screen->timmer()->isFinished()) << "leaving stops the countdown";
}

TEST_F(SendScreenTest, TheUploadNoticeIsSkippedAfterDontShowAgain) {
  auto& seams = LaterScreens::shared();
  int uploads = 0;
  // Counts how often the screen asks the shared LaterScreens for the upload progress screen and
  // hands back a named placeholder screen. No real upload screen is needed.
  seams.uploadToServerProgress = [&]() -> LaterScreens::Screen {
    ++uploads;
    return std::make_shared<fvtest::StandInScreen>("upload progress");
  };
  // Turns the notice back on, so that the first send shows it whatever an earlier test chose.
  PrefManager::setShowAlertUploadToServer(true);
  auto screen = push(files(1));
  waitForKey(*screen);
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->btnSend())));
  auto notice = alertOnTop();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->message(), "The files will be uploaded to the server and kept there under this key.");
  // "Don't show again" turns the setting off and still goes on with the upload. That is why the
  // count is already 1 here.
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("Don't show again")));
  driver->settle();
  EXPECT_FALSE(PrefManager::isShowAlertUploadToServer());
  EXPECT_EQ(uploads, 1);

  // A second send: the notice is skipped.
  app->naviController()->popToRootViewController(false);
  driver->settle();
  auto next = push(files(1));
  // The Send button is disabled until the new screen has its own key. The tap only counts once it
  // is enabled.
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return next->btnSend()->isEnabled();
  }));
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*next->btnSend())));
  driver->settle();
  // With the setting off, no notice may come up. Any alert is reported with its title and message
  // to show what appeared instead.
  if (auto alert = alertOnTop()) ADD_FAILURE() << "an alert: " << alert->title() << ": " << alert->message();
  EXPECT_EQ(uploads, 2);
}

TEST_F(SendScreenTest, StopConfirmedReturnsAndCancelsTheSend) {
  auto screen = push(files(1));
  waitForKey(*screen);
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->btnCancel())));
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message(), "Do you want to stop the send?");
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("OK")));
  driver->settle();
  // After OK the screen is no longer on top, and its timer has finished as well.
  EXPECT_NE(app->naviController()->topViewController(), screen);
  EXPECT_TRUE(screen->timmer()->isFinished());
}

TEST_F(SendScreenTest, AServerNetworkErrorShowsItsMessageAndReturnsToTheChooser) {
  // A screen pushed below the send screen plays the chooser. After the error the test can check
  // which screen the send returns to.
  app->naviController()->pushViewController(std::make_shared<fvtest::StandInScreen>("chooser"), false);
  auto screen = push(files(1));
  waitForKey(*screen);
  auto& session = *app->transferManager();
  // An error report followed by the finish. The alert must use the error's own message, not the
  // generic "The send failed." that a bare finish gets.
  session.TransferTaskListenerOnNotify(TransferMode::SendToDevices, TaskState::Error,
                                       DetailedState::ErrorServerNetwork, {});
  session.TransferTaskListenerOnNotify(TransferMode::SendToDevices, TaskState::Finished, DetailedState::FinishedError,
                                       {});
  driver->settle();
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title(), strings.text("network_error"));
  EXPECT_EQ(alert->message(), strings.text("network_error_server_network"));
  auto chooser = std::dynamic_pointer_cast<fvtest::StandInScreen>(app->naviController()->topViewController());
  ASSERT_TRUE(chooser);
  EXPECT_EQ(chooser->made, "chooser");
}

// The key server refuses the send's key (each attempt of the budget), or
// cannot be reached at all: the alert says what happened, in the words the
// application's table gives it.
TEST_F(SendScreenTest, AKeyTheServerRefusedSaysWhyAndAServerOutOfReachSaysItCannotBeReached) {
  struct Case {
    // Status 0 stops the key server for good. That case comes last, because nothing starts the
    // server again.
    int status;  // 0: the key server has stopped
    std::string title;
    std::string message;
  } cases[] = {
      {507, "Send failed", "The server is out of storage."},
      {429, "Send failed", "The server is busy. Try again later."},
      {503, "Send failed", "The server is busy. Try again later."},
      {413, "Send failed", "The files are too large for the server."},
      {403, "Send failed", "The server refused this device."},
      {500, "Send failed", "The server failed. Try again later."},
      {418, "Send failed", "The server refused the request (HTTP 418)."},
      {0, "Network error", "The server cannot be reached."},
  };
  bool saved = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    if (c.status == 0)
      keyService.stop();
    else
      keyService.failNext("key/create", 3, c.status);
    auto screen = push(files(1));
    const auto alert = waitForAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), c.title);
    EXPECT_EQ(alert->message(), c.message);
    EXPECT_EQ(rows(*screen, SendTo::kSectionKey), 0) << "no key shows";
    // The flag makes sure only the first out-of-storage case saves a picture.
    if (c.status == 507 && !saved) {
      save("send-refused-out-of-storage.png");
      saved = true;
    }
    // Closes the alert with its first button and goes back to the root, so each case starts from a
    // new screen.
    ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(0)));
    app->naviController()->popToRootViewController(false);
    driver->settle();
  }
}

// A server that takes files only from the devices its operator invited.
class InvitedSendScreenTest : public SendScreenTest {
 protected:
  // The fixture's only difference: its key server requires invitations. The base class starts it
  // with these options.
  InvitedSendScreenTest() : SendScreenTest(invitationsRequired()) {}
  static fvtest::KeyServerOptions invitationsRequired() {
    fvtest::KeyServerOptions options;
    options.invitationsRequired = true;
    return options;
  }
};

// The send is refused for want of an invitation: the screen asks for one
// (hidden as it is typed), says in words when the one typed does not work,
// and with the right one registers again, makes the key and keeps the
// invitation with the server in the secure store, never in the plain
// preferences nor in what the server's log keeps.
TEST_F(InvitedSendScreenTest, ARefusedSendAsksForTheInvitationAndWithItMakesTheKey) {
  // Asks the key server for an invitation code. Parts of the test below split it at '-'.
  const std::string code = keyService.createInvitation(1);
  auto screen = push(files(1));
  auto alert = waitForAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert, screen->alertInvitation());
  EXPECT_EQ(alert->title(), strings.text("invitation_title"));
  EXPECT_EQ(alert->message(), strings.text("invitation_needed"));
  EXPECT_EQ(alert->alertViewStyle(), platform::AlertViewStyle::SecureTextInput);
  // The first other button stays disabled while the field is empty
  // (alertViewShouldEnableFirstOtherButton). Typing anything enables it, as checked after the
  // wrong code.
  EXPECT_FALSE(alert->isFirstOtherButtonEnabled()) << "nothing typed yet";
  EXPECT_EQ(rows(*screen, SendTo::kSectionKey), 0) << "no key shows";
  save("send-invitation-needed.png");

  // A code of the right shape with a wrong secret.
  const std::string wrong = code.substr(0, code.find('-') + 1) + std::string(32, '0');
  ASSERT_TRUE(fvtest::succeeded(driver->type(wrong)));
  EXPECT_TRUE(alert->isFirstOtherButtonEnabled());
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(strings.text("btn_send"))));
  // The wrong code is refused as well. The screen reuses the same alert object for the invitation
  // question and only changes its message.
  alert = waitForAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert, screen->alertInvitation());
  EXPECT_EQ(alert->message(), strings.text("invitation_not_working"));

  // The part after '-' must never show: not on a saved screen, not in the preferences, not in any
  // request to the server.
  const std::string secret = code.substr(code.find('-') + 1);
  ASSERT_TRUE(fvtest::succeeded(driver->type(code)));
  EXPECT_EQ(alert->textFieldAtIndex(0)->text(), code);
  // The field is a secure text input, so the printed screen shows dots instead of the secret.
  EXPECT_EQ(alert->printedText().find(secret), std::string::npos) << "a saved screen shows it as dots";
  save("send-invitation-asked.png");
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(strings.text("btn_send"))));
  waitForKey(*screen);
  EXPECT_EQ(driver->topPanel(), nullptr);
  // The whole code is kept with the server in use. The check below makes sure the plain user
  // defaults never contain the secret.
  EXPECT_EQ(PrefManager::getInvitation(), code);
  const std::string preferences =
      platform::jsonEncode(platform::Value(sandbox.sandbox().userDefaults().dictionaryRepresentation())).value_or("");
  EXPECT_EQ(preferences.find(secret), std::string::npos) << preferences;
  for (const auto& request : keyService.requests("device/create")) {
    EXPECT_EQ(platform::jsonEncode(request.body).value_or("").find(secret), std::string::npos);
  }
  // At least two registrations: the one before the refusal and the one made again with the
  // invitation.
  EXPECT_GE(keyService.requests("device/create").size(), 2u) << "registered again, with the invitation";
}

// Cancel leaves the send as a refusal does, keeping nothing.
TEST_F(InvitedSendScreenTest, CancellingTheInvitationLeavesTheSendAndKeepsNothing) {
  app->naviController()->pushViewController(std::make_shared<fvtest::StandInScreen>("chooser"), false);
  push(files(1));
  auto alert = waitForAlert();
  ASSERT_TRUE(alert);
  ASSERT_TRUE(fvtest::succeeded(driver->type("something")));
  // Cancel closes the question and leaves the send, even though text was typed.
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(strings.text("btn_cancel"))));
  driver->settle();
  auto chooser = std::dynamic_pointer_cast<fvtest::StandInScreen>(app->naviController()->topViewController());
  ASSERT_TRUE(chooser);
  // Nothing typed before Cancel is kept as the invitation.
  EXPECT_EQ(PrefManager::getInvitation(), std::nullopt);
}

TEST_F(SendScreenTest, AKeyTheServerNoLongerKnowsShowsTheExpiryAlertNotANetworkError) {
  app->naviController()->pushViewController(std::make_shared<fvtest::StandInScreen>("chooser"), false);
  auto screen = push(files(1));
  waitForKey(*screen);
  auto& session = *app->transferManager();
  // A wrong-key error means the key server no longer knows the key. The screen treats it like an
  // expired countdown and shows the timeout alert, not a network error.
  session.TransferTaskListenerOnNotify(TransferMode::SendToDevices, TaskState::Error, DetailedState::ErrorWrongKey, {});
  session.TransferTaskListenerOnNotify(TransferMode::SendToDevices, TaskState::Finished, DetailedState::FinishedError,
                                       {});
  driver->settle();
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title(), strings.text("timeout"));
  EXPECT_EQ(alert->message(), strings.text("expired"));
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(0)));
  // Moves the clock a second after the alert is closed. Any expiry the timer still had pending
  // would then come in and could add a second alert, which the last check rules out.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(1))));
  auto chooser = std::dynamic_pointer_cast<fvtest::StandInScreen>(app->naviController()->topViewController());
  ASSERT_TRUE(chooser);
  EXPECT_EQ(chooser->made, "chooser");
  EXPECT_FALSE(alertOnTop()) << "one alert: the countdown's own end adds none";
}

TEST_F(SendScreenTest, ASuccessJustAfterTheReceiverTookTheListEndsOnTheResultScreen) {
  auto& session = sendTwoFilesUntilTheReceiverTakesTheList();
  // 0.2 s is less than the progress delay, so the success arrives before the progress screen is
  // shown.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.2))));
  session.TransferTaskListenerOnNotify(TransferMode::SendToDevices, TaskState::Finished,
                                       DetailedState::FinishedSuccess, {});
  driver->settle();
  EXPECT_FALSE(alertOnTop()) << "no network error";
  // The progress screen still comes, once 0.55 s in total has passed.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.35))));
  EXPECT_TRUE(std::dynamic_pointer_cast<TransferProgress>(app->naviController()->topViewController()));
  // Another 0.55 s lets the progress screen move on to the results, with one row for each of the
  // two files.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.55))));
  auto result = std::dynamic_pointer_cast<TransferResult>(app->naviController()->topViewController());
  ASSERT_TRUE(result) << driver->printScreen();
  EXPECT_EQ(result->titleForHeaderInSection(*result->mainTableView(), 0), "Sending");
  EXPECT_EQ(result->mainTableView()->numberOfRowsInSection(0), 2);
}

TEST_F(SendScreenTest, AStoppedSendEndsOnResultsWhoseCancelledRowsStillOpen) {
  auto& session = sendTwoFilesUntilTheReceiverTakesTheList();
  // After 0.55 s the progress screen is on top and takes over the session.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.55))));
  auto progress = std::dynamic_pointer_cast<TransferProgress>(app->naviController()->topViewController());
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->titleForHeaderInSection(*progress->mainTableView(), 0), "Sending");
  // Marks how many analytics calls there were, so that only the calls from the stop are looked at.
  const std::uint64_t usageMark = StatusEvent::sharedInstance().recordedCallCount();
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*progress->btnCancel())));
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("Stop transfer")));
  driver->settle();
  // The whole chain has to end as cancelled: the session, the engine's upload task, and the key on
  // the server, which records "cancel". The server never got a "put" request, so no file's bytes
  // were sent.
  EXPECT_TRUE(session.isCanceled());
  // The engine's upload itself ends cancelled and its file server hears
  // so; no file's bytes went.
  const auto task = session.upload2DeviceTask();
  ASSERT_TRUE(task);
  ASSERT_TRUE(fvtest::pumpUntil([&] { return task->isFinished(); }));
  EXPECT_TRUE(task->isCancelled());
  const auto parked = keyService.inspectKey(session.key().value_or(""));
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->endedWith, "cancel");
  EXPECT_TRUE(keyService.requests("put").empty());
  const auto calls = StatusEvent::sharedInstance().recordedCallsSince(usageMark);
  ASSERT_FALSE(calls.empty());
  // The stop is recorded first as a click with the StopSend code.
  EXPECT_EQ(calls[0].method, "onClick");
  EXPECT_EQ(calls[0].arguments.at(0).asInt(), static_cast<std::int64_t>(StatusEventClickCode::StopSend));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.55))));
  auto result = std::dynamic_pointer_cast<TransferResult>(app->naviController()->topViewController());
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->writeReviewAlert());
  // Every row shows its cancelled label and still has a disclosure indicator, so the file can
  // still be opened.
  for (int row = 0; row < 2; ++row) {
    auto cell =
        std::dynamic_pointer_cast<VCCTransferResult>(result->mainTableView()->cellForRowAtIndexPath(IndexPath{0, row}));
    ASSERT_TRUE(cell);
    EXPECT_FALSE(cell->lblResultCancel()->isHidden()) << row;
    EXPECT_EQ(cell->accessoryType(), platform::TableViewCellAccessoryType::DisclosureIndicator)
        << "a sent file can be opened whatever became of the send";
  }
  EXPECT_EQ(fvtest::failureReasonOn(*result->mainTableView()), "") << "a stop is no failure to explain";
}

// The file server ends the send as failed with no error of its own: the
// receiver's download failed or stopped, and the result says so.
TEST_F(SendScreenTest, ASendTheReceiversSideEndedSaysSoAboveItsRows) {
  auto& session = sendTwoFilesUntilTheReceiverTakesTheList();
  // By now the file list was taken and the progress screen is on top. A failed finish from here on
  // reads as the receiver's side ending the send.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.55))));
  session.TransferTaskListenerOnNotify(TransferMode::SendToDevices, TaskState::Finished, DetailedState::FinishedError,
                                       {});
  driver->settle();
  // Because the list was taken, the screen must not show a network error. The result screen
  // explains the failure above its rows instead.
  EXPECT_FALSE(alertOnTop()) << "no network error";
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.55))));
  auto result = std::dynamic_pointer_cast<TransferResult>(app->naviController()->topViewController());
  ASSERT_TRUE(result) << driver->printScreen();
  EXPECT_EQ(fvtest::failureReasonOn(*result->mainTableView()), "The receiver's download failed or stopped.");
  save("send-result-receiver-stopped.png");
}

TEST_F(SendScreenTest, TheConfirmationPushesTheKeyToTheDeviceItNamedWhenTheListChangesUnderIt) {
  // Devices stored by hand tell no key: what is pushed to them is a plain key.
  fvtest::ScopedSendContent plain(TransferManager::SendContent::Plain);
  auto screen = pushWithAnnAndBobNearby();
  ASSERT_TRUE(screen);
  save("send-devices.png");
  // A copy of Ann's entry taken before the list changes. It is compared later with what the alert
  // names and with where the push goes.
  const DetectPeerDeviceInfo ann = screen->detectDevice()->devices()[0];
  ASSERT_EQ(ann.deviceId(), OptionalText("dev-ann"));
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*screen->mainTableView(), IndexPath{SendTo::kSectionDevices, 0})));
  driver->settle();
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message(), "Send the key to " + SendTo::deviceLabel(ann) + "?");

  // Detection runs again while the alert is open: Ann is gone from the list.
  ASSERT_TRUE(DeviceDB().deleteByDeviceId("dev-ann"));
  screen->runDetectDevice();
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    const auto list = screen->detectDevice()->devices();
    return !list.empty() && list[0].deviceId() == OptionalText("dev-bob");
  }));
  // A refreshed list must neither close the question nor replace it with a new one.
  ASSERT_EQ(alertOnTop(), alert);
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("OK")));
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return !keyService.requests("key/push/").empty();
  }));
  const auto pushes = keyService.requests("key/push/");
  ASSERT_EQ(pushes.size(), 1u);
  // The push still goes to Ann's device. The confirmation keeps the device it named
  // (confirmDevice_) and does not read the row again from the refreshed list.
  EXPECT_EQ(pushes[0].body["target_device_id"].asString(), "dev-ann");
  EXPECT_EQ(pushes[0].key, *app->transferManager()->key());

  // The key server does not know Ann's device, so the push fails: its alert
  // must come up here, not on top of the next test's screens.
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return PushKeyTaskManager::sharedInstance()->pushKeyTaskContainerList().empty();
  }));
  driver->settle();
  auto failed = alertOnTop();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message(), "The key could not be sent to the device.");
}

// A desktop keyboard on the send screen: Tab reaches the named help
// button, every device row and the refresh row; Return on a device row
// asks, and Return on the question pushes the key to that device.
TEST_F(SendScreenTest, TheKeyboardReachesEveryDeviceRowAndPushesTheKeyToTheOneChosen) {
  // Devices stored by hand tell no key: what is pushed to them is a plain key.
  fvtest::ScopedSendContent plain(TransferManager::SendContent::Plain);
  auto screen = pushWithAnnAndBobNearby();
  ASSERT_TRUE(screen);
  const int deviceRows = rows(*screen, SendTo::kSectionDevices);
  ASSERT_EQ(deviceRows, 3) << "two devices and the refresh or more row";
  platform::InputMapper input;
  const auto rowStop = [](int row) {
    return "row " + IndexPath{SendTo::kSectionDevices, row}.description() + ":";
  };
  std::vector<std::string> reached;
  // Presses Tab at most 20 times and stops once the focus comes back to where it first was. Every
  // place Tab reaches is collected, so the whole focus ring is known.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(input.pressTab());
    reached.push_back(platform::keyboardFocusDescription());
    if (i > 0 && reached.back() == reached.front()) break;
  }
  std::string all;
  for (const auto& stop : reached) all += stop + "\n";
  for (const std::string& expected :
       {std::string("button \"How to receive\" (image)"), rowStop(0), rowStop(1), rowStop(2), std::string("button \"Stop\"")})
    EXPECT_NE(all.find(expected), std::string::npos) << expected << " in\n" << all;
  // Every image button must have a name. A nameless one would be described as "button (image)".
  EXPECT_EQ(all.find("button (image)"), std::string::npos) << "no button goes unnamed:\n" << all;

  // To Ann's row, then Return: the question, then Return on it pushes.
  for (int i = 0; i < 20 && platform::keyboardFocusDescription().rfind(rowStop(0), 0) != 0; ++i)
    ASSERT_TRUE(input.pressTab());
  save("send-keyboard-device-row.png");
  // Return on the row opens the question, just as a tap does. Return on the question answers it
  // the same way as OK.
  ASSERT_TRUE(input.pressReturn());
  driver->settle();
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message(), "Send the key to " + SendTo::deviceLabel(screen->detectDevice()->devices()[0]) + "?");
  ASSERT_TRUE(input.pressReturn());
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return !keyService.requests("key/push/").empty();
  }));
  EXPECT_EQ(keyService.requests("key/push/")[0].body["target_device_id"].asString(), "dev-ann");
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return PushKeyTaskManager::sharedInstance()->pushKeyTaskContainerList().empty();
  }));
  driver->settle();
  // The key server does not know the stored devices, so the push may fail. If its failure alert
  // comes up, it has to close with Escape.
  if (auto failed = alertOnTop()) {
    ASSERT_TRUE(input.pressEscape()) << "the push's failure closes by Escape";
  }
  driver->settle();
  // Clears the keyboard focus, so no focused view is left behind for later tests.
  platform::setKeyboardFocus({});
}

// In a desktop window the send screen lays out to the window's size: its
// key, devices, files and buttons all inside it, small or whole-screen.
TEST_F(SendScreenTest, TheSendScreenLaysOutToTheWindowsSize) {
  // One small window and one full-screen size. Each size launches the application again with that
  // screen size in place.
  for (const platform::Size size : {platform::Size{420, 640}, platform::Size{1920, 1080}}) {
    const std::string name = std::to_string(static_cast<int>(size.width)) + "x" + std::to_string(static_cast<int>(size.height));
    SCOPED_TRACE(name);
    const fvtest::ScopedScreenSize screenSize(size);
    platform::Application::sharedApplication().reset();
    app = std::make_shared<fvtest::RecordingAppDelegate>();
    ASSERT_TRUE(driver->launch(app));
    driver->settle();
    auto screen = pushWithAnnAndBobNearby();
    ASSERT_TRUE(screen);
    auto window = platform::Application::sharedApplication().keyWindow();
    ASSERT_TRUE(window);
    // The shown views inside the window are checked, and none of them may lie outside it.
    EXPECT_EQ(fvtest::shownOutside(*window), std::vector<std::string>{});
    EXPECT_EQ(screen->mainTableView()->bounds().width(), size.width) << "the list fills the window's width";
    // Converts the Stop button's bounds to window coordinates, so its bottom edge can be compared
    // with the window height. It has to sit within 60 points of the bottom.
    const platform::Rect stop = screen->btnCancel()->convertRectTo(screen->btnCancel()->bounds(), nullptr);
    EXPECT_LE(stop.maxY(), size.height) << "the bottom buttons stay at the window's bottom";
    EXPECT_GT(stop.maxY(), size.height - 60);
    save("send-" + name + ".png");
    // Cancels this size's upload before the next launch, so the two sends do not overlap.
    if (auto session = app->transferManager())
      if (auto task = session->upload2DeviceTask(); task && !task->isFinished()) task->cancel();
    driver->settle();
  }
}

TEST_F(SendScreenTest, StaleCountdownMessagesFromAnyThreadChangeNothing) {
  PrefManager::setTimeout(600000);
  app->naviController()->pushViewController(std::make_shared<fvtest::StandInScreen>("chooser"), false);
  auto screen = push(files(1));
  waitForKey(*screen);
  // An earlier countdown's expiry, from the timer's thread, while this key's
  // countdown runs.
  std::thread([&] { screen->TimmerOnExpired(); }).join();
  driver->settle();
  if (auto alert = alertOnTop())
    ADD_FAILURE() << "no timeout, but an alert is on top: \"" << alert->title() << "\" \"" << alert->message() << "\"";
  EXPECT_EQ(app->naviController()->topViewController(), screen);

  // Ticks after the screen left leave its key cell alone.
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->btnCancel())));
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("OK")));
  driver->settle();
  auto cell = screen->keyCell();
  ASSERT_TRUE(cell);
  // A marker text. If it is still there after the ticks, no tick reached the cell after the screen
  // left.
  cell->lblRemaindTime()->setText("left");
  // After leaving, the screen is reached only through the pointer this test holds. The screen
  // handles the timer's messages on the main loop through a weak reference, so they change
  // nothing.
  std::thread([&] {
    screen->TimmerTictoc();
    screen->TimmerOnExpired();
  }).join();
  driver->settle();
  EXPECT_EQ(cell->lblRemaindTime()->text(), "left");
  EXPECT_FALSE(alertOnTop());
}

TEST_F(SendScreenTest, HandedOverContentRunsThroughTheRealScreens) {
  // Installs the real send and progress screens, so that handed-over content opens them the way
  // the application does.
  SendTo::install();
  // A document (the system puts it into the documents' "Inbox"): the send
  // screen with that file gets its key.
  const std::string source = sandbox.sandbox().temporaryDirectory() + "/note.txt";
  std::ofstream(source) << "a note";
  // Opens a file as if the system handed in a document. After the handover delays, the send screen
  // must be on top with that file.
  auto opened = driver->openDocument(source);
  ASSERT_TRUE(opened.ok() && *opened);
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.55))));
  auto send = std::dynamic_pointer_cast<SendTo>(app->naviController()->topViewController());
  ASSERT_TRUE(send);
  waitForKey(*send);
  EXPECT_EQ(rowText(*send, IndexPath{SendTo::kSectionFiles, 0}), "note.txt");
  stop(*send);

  // A picked contact: the send screen with the contact's card.
  platform::Person ann;
  ann.firstName = "Ann";
  ann.lastName = "Lee";
  // A picked contact opens a send screen with one entry in the files section, the contact's card.
  app->naviController()->pushViewController(LaterScreens::shared().sendToWithContact(ann), false);
  driver->settle();
  send = std::dynamic_pointer_cast<SendTo>(app->naviController()->topViewController());
  ASSERT_TRUE(send);
  waitForKey(*send);
  EXPECT_EQ(send->mainTableView()->numberOfRowsInSection(SendTo::kSectionFiles), 1);
  stop(*send);

  // A link whose key the server does not know: the progress screen, the
  // wrong-key alert, then the root again.
  EXPECT_TRUE(driver->openURL("ferrovane://k/999999"));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.55))));
  EXPECT_TRUE(std::dynamic_pointer_cast<TransferProgress>(app->naviController()->topViewController()));
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    driver->settle();
    return alertOnTop() != nullptr;
  }));
  EXPECT_EQ(alertOnTop()->title(), "Wrong key");
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("OK")));
  driver->settle();
  EXPECT_EQ(app->naviController()->viewControllers().size(), 1u);
  EXPECT_EQ(app->transferManager()->type(), TransferMode::None);
}

#ifdef FERRO_SESSION_RECEIVER
// A folder handed to the application (as the desktop hands one: its files
// by the command's walk, each handed in where it is) arrives as the same
// tree, byte for byte, at a receiver through the key server: nested
// subfolders, two files of one name in different subfolders under their
// own paths, an empty subfolder adding nothing, a link and a FIFO left out.
TEST_F(SendScreenTest, AHandedFolderArrivesAsTheSameTreeByteForByte) {
  namespace fs = std::filesystem;
  SendTo::install();
  PrefManager::setTimeout(600000);
  fvtest::TemporaryDirectory dir("ui-folder-send");
  const fs::path trip = dir.file("trip");
  const auto write = [](const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  };
  std::string photo(200 * 1024, '\0');
  // Fills 200 KiB with bytes that change from one position to the next, so a misplaced or dropped
  // chunk would not match when compared.
  for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  // A std::map keeps its keys sorted. That order is the one the send screen's rows are compared
  // with below.
  const std::map<std::string, std::string> sent = {
      {"trip/2024/06/photo.bin", photo},
      {"trip/day 1/notes.txt", "the first day"},
      {"trip/day 2/notes.txt", "the second day, longer"},
      {"trip/map.txt", "the way there"},
  };
  // Creates the tree on disk. Outside it go an empty subfolder, a file outside the folder, a link
  // to that file and a FIFO.
  for (const auto& [name, bytes] : sent) write(dir.path() / name, bytes);
  fs::create_directories(trip / "empty");
  write(dir.file("outside.txt"), "not in the folder");
  fs::create_symlink(dir.file("outside.txt"), trip / "link.txt");
  ASSERT_EQ(::mkfifo((trip / "pipe").c_str(), 0600), 0);

  const platform::FolderFiles found = platform::filesInFolder(trip.string());
  ASSERT_TRUE(found.ok()) << found.reason;
  // The folder walk leaves out exactly the link and the FIFO. The empty subfolder counts for
  // nothing, because it holds no file.
  ASSERT_EQ(found.skipped.size(), 2u) << "the link and the FIFO";
  for (const auto& file : found.files) {
    // Each file is handed in where it lies, under its path from the folder's parent, through the
    // same route the desktop uses.
    auto opened = platform::Application::sharedApplication().openHandedDocument({file.path, file.name}, "files");
    ASSERT_TRUE(opened.ok() && *opened) << file.name;
  }
  // Files handed in where they lie must not be copied into the documents' Inbox.
  EXPECT_FALSE(fs::exists(sandbox.sandbox().documentsDirectory() + "/Inbox/notes.txt")) << "the folder was copied";
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.55))));
  auto send = std::dynamic_pointer_cast<SendTo>(app->naviController()->topViewController());
  ASSERT_TRUE(send);
  waitForKey(*send);
  std::vector<std::string> rows;
  for (int row = 0; row < send->mainTableView()->numberOfRowsInSection(SendTo::kSectionFiles); ++row)
    rows.push_back(rowText(*send, IndexPath{SendTo::kSectionFiles, row}));
  std::vector<std::string> names;
  for (const auto& entry : sent) names.push_back(entry.first);
  EXPECT_EQ(rows, names) << "the send screen lists each file by its path from the folder's parent";
  ASSERT_TRUE(app->transferManager()->typedKey());
  const std::string key = *app->transferManager()->typedKey();

  const std::string log = (dir.path() / "receiver.log").string();
  // Starts a separate receiver process that takes the typed key from the key server and writes its
  // progress to the log named in failure messages.
  fvtest::ChildProcess receiver(FERRO_SESSION_RECEIVER,
                                {"--home", (dir.path() / "receiver").string(), "--server", keyService.apiBaseUrl(), key},
                                log);
  ASSERT_TRUE(fvtest::pumpUntil([&] {
    EXPECT_TRUE(fvtest::succeeded(driver->advance(Duration(0.1))));
    // Moves the clock 0.1 s a turn for up to 60 s, until the sender's session finishes.
    return app->transferManager()->isFinished();
  }, std::chrono::seconds(60))) << "receiver log: " << log;
  std::vector<std::string> received;
  std::string line;
  // Reads the receiver's lines until one starts with "done: ". Each "received: " line gives a
  // received path, and substr(10) drops that 10-character prefix.
  for (line = receiver.readLine(std::chrono::seconds(60)); !line.empty() && !line.starts_with("done: ");
       line = receiver.readLine(std::chrono::seconds(60)))
    if (line.starts_with("received: ")) received.push_back(line.substr(10));
  EXPECT_EQ(line, "done: FINISHED_SUCCESS") << "receiver log: " << log;

  // Each file under its own path (the received paths end with it, the same
  // folder above all of them), with its bytes; nothing more.
  ASSERT_EQ(received.size(), sent.size()) << "receiver log: " << log;
  std::set<std::string> bases;
  for (const auto& [name, bytes] : sent) {
    SCOPED_TRACE(name);
    const auto at = std::find_if(received.begin(), received.end(),
                                 [&](const std::string& path) { return path.ends_with("/" + name); });
    ASSERT_NE(at, received.end());
    // Removing the sent name from the end of each received path leaves its base. One base for all
    // files means they arrived in one tree.
    bases.insert(at->substr(0, at->size() - name.size()));
    std::ifstream in(*at, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes) << "the received bytes differ";
  }
  EXPECT_EQ(bases.size(), 1u) << "the files arrived in different trees";
}

TEST_F(SendScreenTest, AWholeSendToAnotherDeviceRunsFromTheKeyToTheResults) {
  TransferProgress::install();
  PrefManager::setTimeout(600000);
  auto content = files(3);
  {
    // One file large enough to show its progress on the way.
    std::ofstream big(content[1].path(), std::ios::binary | std::ios::trunc);
    const std::string block(64 * 1024, 'x');
    // 48 blocks of 64 KiB make 3 MiB. That is enough for the transfer to still be running while
    // the progress screen is on.
    for (int i = 0; i < 48; ++i) big << block;
  }
  // Builds the entry again from the file as it is now, after the rewrite.
  content[1] = AnyFileInfo(content[1].name(), content[1].path());
  auto screen = push(content);
  waitForKey(*screen);
  // The receiver types the key as the screen shows it, words and all.
  ASSERT_TRUE(app->transferManager()->typedKey());
  const std::string key = *app->transferManager()->typedKey();
  EXPECT_EQ(screen->keyCell()->key(), key);
  std::cout << "--- the key\n" << driver->printScreen();
  save("whole-send-key.png");

  fvtest::TemporaryDirectory dir("ui-whole-send");
  const std::string log = (dir.path() / "receiver.log").string();
  fvtest::ChildProcess receiver(FERRO_SESSION_RECEIVER,
                                {"--home", (dir.path() / "receiver").string(), "--server", keyService.apiBaseUrl(), key},
                                log);
  auto top = [&] { return app->naviController()->topViewController(); };
  // The network wakes the main loop; the screen changes wait on the manual
  // clock, which moves on a little at every turn while the files move.
  // A send that ends before the progress screen's delay still shows it on
  // the way to the results (a loaded machine gets there in a few turns).
  bool progressShown = false;
  // Saves a picture of the progress screen once, the first time it is on top. Both loops below
  // check for it, because a quick send may only pass through it.
  auto noteProgress = [&] {
    if (!progressShown && std::dynamic_pointer_cast<TransferProgress>(top())) {
      progressShown = true;
      std::cout << "--- progress\n" << driver->printScreen();
      save("whole-send-progress.png");
    }
  };
  // While the files move, the main loop runs and the clock is moved 0.1 s at a time, for up to 60
  // s, until the session finishes.
  ASSERT_TRUE(fvtest::pumpWithClockUntil(
      [&] { return app->transferManager()->isFinished(); },
      [&] {
        EXPECT_TRUE(fvtest::succeeded(driver->advance(Duration(0.1))));
        noteProgress();
      },
      std::chrono::seconds(60)))
      << "receiver log: " << log;
  // Then it waits up to 2 s on the clock until the result screen is on top.
  ASSERT_TRUE(fvtest::succeeded(driver->runUntil(
      [&] {
        noteProgress();
        return std::dynamic_pointer_cast<TransferResult>(top()) != nullptr;
      },
      Duration(2))));
  EXPECT_TRUE(progressShown);
  auto result = std::static_pointer_cast<TransferResult>(top());
  // The result may offer a review alert. It is closed first, so it does not cover the printed and
  // saved screen.
  if (auto review = result->writeReviewAlert(); review && review->alert()) review->dismiss(false);
  driver->settle();
  std::cout << "--- result\n" << driver->printScreen();
  save("whole-send-result.png");
  auto& table = *result->mainTableView();
  ASSERT_EQ(table.numberOfRowsInSection(0), 3);
  for (int row = 0; row < 3; ++row) {
    auto cell = std::dynamic_pointer_cast<VCCTransferResult>(table.cellForRowAtIndexPath(IndexPath{0, row}));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->lblFileName()->text(), "file" + std::to_string(row) + ".txt");
    EXPECT_TRUE(cell->isSucceeded()) << row;
    EXPECT_EQ(cell->accessoryType(), platform::TableViewCellAccessoryType::DisclosureIndicator);
  }
  std::string line;
  // Reads the receiver's output until its "done: " line, which has to report success.
  for (line = receiver.readLine(std::chrono::seconds(60)); !line.empty() && !line.starts_with("done: ");
       line = receiver.readLine(std::chrono::seconds(60))) {
  }
  EXPECT_EQ(line, "done: FINISHED_SUCCESS") << "receiver log: " << log;
}
#endif

// Answers of the friend question, recorded.
class FriendRegistered : public RegisterFriendAlertViewDelegate {
 public:
  // Counts how often the friend question reports a registered friend.
  void registerFriendAlertViewOnRegisered() override { ++registered; }
  int registered = 0;
};

TEST_F(SendScreenTest, TheFriendQuestionListsTheDeviceItLastAskedAbout) {
  auto question = std::make_shared<RegisterFriendAlertView>();
  auto delegate = std::make_shared<FriendRegistered>();
  FriendDB().insert("dev-old");
  FriendDB().setHide(true, "dev-old");
  question->showWithDeviceId("dev-new", std::string("Ann"), std::string("Pixel"), delegate);
  // Asking a second time, before an answer, reuses the open alert and names only the last device.
  // OK therefore registers Bob's device and not Ann's.
  question->showWithDeviceId("dev-old", std::string("Bob"), std::string("Desk"), delegate);
  driver->settle();
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert, question->alert()) << "one alert, asked again";
  EXPECT_EQ(alert->title(), "Add a friend");
  EXPECT_EQ(alert->message(), "Add Bob (Desk) to your friends?");
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("OK")));
  // OK on a friend that was hidden shows that friend again.
  EXPECT_TRUE(FriendDB().isFriend("dev-old")) << "a hidden friend shows again";
  EXPECT_FALSE(FriendDB().isFriend("dev-new"));
  EXPECT_EQ(delegate->registered, 1);

  question->showWithDeviceId("dev-new", std::string("Ann"), std::string("Pixel"), delegate);
  // Cancel adds nothing and does not call the delegate.
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("Cancel")));
  EXPECT_FALSE(FriendDB().isFriend("dev-new"));
  question->showWithDeviceId("dev-new", std::string("Ann"), std::string("Pixel"), delegate);
  // hide closes an open question without an answer, so the count stays at the one OK.
  question->hide();
  driver->settle();
  EXPECT_FALSE(alertOnTop());
  EXPECT_EQ(delegate->registered, 1);
}

// The key row opens the send screen's help page, which asks with "?key=".
TEST_F(SendScreenTest, TheKeyRowOpensTheSendHelpPage) {
  // Installs the menu screens, so that the key row can open its help page.
  installMenuScreens(LaterScreens::shared());
  auto screen = push(files(1));
  waitForKey(*screen);
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*screen->mainTableView(), IndexPath{SendTo::kSectionKey, 0})));
  driver->settle();
  auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(screen->presentedViewController());
  auto help = navigation ? std::dynamic_pointer_cast<KeyHelpViewController>(navigation->topViewController()) : nullptr;
  ASSERT_TRUE(help);
  EXPECT_EQ(help->screenName(), "STKeyHelpViewController");
  // The help page's request carries the session's key as its query, "key=" followed by the key.
  EXPECT_EQ(help->webView()->request()->url().query(), "key=" + app->transferManager()->key().value_or("<none>"));
  // Done on the help page dismisses what the send screen presented. Nothing is left presented
  // after that.
  help->bbtDone()->activate();
  driver->settle();
  EXPECT_FALSE(screen->presentedViewController());
}

}  // namespace
}  // namespace fv
