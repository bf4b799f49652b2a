/*
 * Drives the receive screen with the UI test driver in a freshly launched application: typing,
 * Start, Return, a scanner fed camera pictures, and leaving the screen. The fixture pushes a new
 * DownloadFileSelector over the root screen. The driver's advance() moves time, so each test can
 * check that a receive starts only after the half-second delay. Receives are counted by the
 * progress screens the factory made, clicks by the analytics counts above their fixture baselines,
 * and the session is read through the application's TransferManager.
 */
#include "ui/receive/DownloadFileSelector.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "analytics/LMA.h"
#include "platform/media/Bitmap.h"
#include "platform/media/Camera.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/controls/TextField.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/views/Label.h"
#include "qrcode/ZembraEncoder.h"
#include "ui/UiTestSupport.h"

namespace fv {
namespace {

using platform::Duration;
using platform::IndexPath;

// A full link with scheme and host; the scan test expects the session to get it unchanged.
const std::string kReceiveLink = "https://www.ferrovane.io/k/482913";

// A 480 x 360 camera picture, white, with the QR code of `text` (150
// pixels) in its middle; no code for no text.
platform::Bitmap cameraPictureOfCode(const std::string& text) {
  // Centring a 150-pixel code in a 480 x 360 picture puts its top-left corner at ((480-150)/2,
  // (360-150)/2) = (165, 105).
  platform::Bitmap picture = *platform::Bitmap::create(480, 360);
  picture.fill({255, 255, 255, 255});
  // An empty text gives a blank frame, on which the scanner finds nothing.
  if (text.empty()) return picture;
  const auto code = ZembraEncoder::encode(text, 150);
  // A failed encode fails the test and yields the blank picture.
  EXPECT_TRUE(code);
  if (!code) return picture;
  for (int row = 0; row < code->height; ++row)
    for (int column = 0; column < code->width; ++column) {
      const std::uint8_t* rgba = code->pixel(column, row);
      // Each code pixel is copied as fully opaque, whatever its own alpha.
      picture.setPixel(165 + column, 105 + row, {rgba[0], rgba[1], rgba[2], 255});
    }
  return picture;
}

// The application at its root with the receive screen pushed over it; the
// progress screen is a stand-in, and the key server holds every reply, so
// a receive that starts stays under way.
class ReceiveScreenTest : public ::testing::Test, public fvtest::ScreenTestGround {
 protected:
  ReceiveScreenTest() {
    // The application is reset and launched anew so no state crosses tests. The screen is made
    // only after launch so it takes the running session.
    platform::Application::sharedApplication().reset();
    EXPECT_TRUE(driver->launch(app));
    driver->settle();
    screen = std::make_shared<DownloadFileSelector>();
    app->naviController()->pushViewController(screen, false);
    driver->settle();
  }
  ~ReceiveScreenTest() override {
    // Every test also fails on a localized key missing from the bundle or on an action the driver
    // refused.
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
    EXPECT_EQ(driver->refusals(), std::vector<std::string>{});
    platform::CaptureDevice::installFrameSource(nullptr);
    // A receive left running is cancelled and the key server stopped before the driver and the
    // application are reset.
    if (auto task = session().downloadTask(); task && !task->isFinished()) task->cancel();
    keyServer.stop();
    driver.reset();
    LMA::sharedInstance().reset();
    platform::Application::sharedApplication().reset();
  }

  TransferManager& session() { return *app->transferManager(); }
  // The key field of the screen's current key row; valid only while that row lives.
  platform::TextField& keyField() { return *screen->inputKeyCell()->txtfKey(); }
  void typeKey(const std::string& key) {
    ASSERT_TRUE(fvtest::succeeded(driver->tap(keyField())));
    ASSERT_TRUE(fvtest::succeeded(driver->type(key)));
  }
  // The counts are taken against baselines that the member initialisers set before the constructor
  // body launches anything.
  int startClicks() const { return fvtest::recordedClicks(20) - startClicksBefore; }
  int scanClicks() const { return fvtest::recordedClicks(22) - scanClicksBefore; }
  // One progress screen is made per started receive, so counting them counts receives.
  long receivesStarted() const {
    const auto made = later.made();
    return std::count(made.begin(), made.end(), "progress");
  }
  std::shared_ptr<platform::ViewController> top() { return app->naviController()->topViewController(); }

  std::shared_ptr<fvtest::RecordingAppDelegate> app = std::make_shared<fvtest::RecordingAppDelegate>();
  // Made once the application runs: a screen takes the session it has.
  std::shared_ptr<DownloadFileSelector> screen;
  const int startClicksBefore = fvtest::recordedClicks(20);
  const int scanClicksBefore = fvtest::recordedClicks(22);
};

// The title, button words, headers and rows come from the bundle's strings. Start is off with an
// empty key, and the screen is the session's delegate.
TEST_F(ReceiveScreenTest, ShowsTheKeyRowAndTheScanRowWithStartDisabled) {
  EXPECT_EQ(screen->title(), "Receive");
  EXPECT_EQ(screen->btnCancel()->currentTitle(), "Cancel");
  EXPECT_EQ(screen->btnStart()->currentTitle(), "Start");
  EXPECT_FALSE(screen->btnStart()->isEnabled());
  EXPECT_EQ(session().delegate(), screen);
  EXPECT_EQ(screen->itemsDetectDevice(), std::vector<std::string>{strings.text("mvrcv_input_file_discoverable_subtitle")});

  auto& table = *screen->mainTableView();
  ASSERT_EQ(table.numberOfSections(), 2);
  for (int section : {0, 1}) {
    EXPECT_EQ(table.numberOfRowsInSection(section), 1);
    EXPECT_EQ(screen->heightForRowAtIndexPath(table, IndexPath{section, 0}), 44);
  }
  EXPECT_EQ(screen->titleForHeaderInSection(table, 0), "Key");
  EXPECT_EQ(screen->titleForHeaderInSection(table, 1), "QR code");
  // Section 2 is not in the table, yet its header still gives the nearby-devices word.
  EXPECT_EQ(screen->titleForHeaderInSection(table, 2), "Nearby devices");

  auto cell = screen->inputKeyCell();
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->reuseIdentifier(), "InputKeyCell");
  EXPECT_EQ(cell->lblKeyHint()->text(), strings.text("mvrcv_input_file_input_key_edtbx"));
  EXPECT_FALSE(cell->lblKeyHint()->isHidden());
  auto scan = table.cellForRowAtIndexPath(IndexPath{1, 0});
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->reuseIdentifier(), "DefaultCellIdentifier");
  EXPECT_EQ(scan->textLabel()->text(), "Scan a QR code");
  EXPECT_TRUE(scan->imageView()->image()) << "the camera icon";
  EXPECT_EQ(scan->accessoryType(), platform::TableViewCellAccessoryType::DisclosureIndicator);
  // A picture of the empty screen is saved as a UI sample.
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("receive-empty.png").string())));

  // The no-permission alert is dismissed with its only button.
  screen->showAlertNoPermission();
  driver->settle();
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message(), strings.text("altdlg_local_service_access_deny"));
  EXPECT_TRUE(fvtest::succeeded(driver->tapPanelButton("OK")));
}

TEST_F(ReceiveScreenTest, TypingEnablesStartClearingDisablesItAndARedrawPutsTheKeyBack) {
  auto cell = screen->inputKeyCell();
  typeKey("48");
  EXPECT_EQ(screen->inputedKey(), "48");
  EXPECT_TRUE(screen->btnStart()->isEnabled());
  EXPECT_TRUE(cell->lblKeyHint()->isHidden());

  // Deleting both characters empties the key, turns Start off and brings the hint back.
  ASSERT_TRUE(fvtest::succeeded(driver->backspace(2)));
  EXPECT_EQ(screen->inputedKey(), "");
  EXPECT_FALSE(screen->btnStart()->isEnabled());
  EXPECT_FALSE(cell->lblKeyHint()->isHidden()) << "the hint is back over the empty field";

  ASSERT_TRUE(fvtest::succeeded(driver->type("482913")));
  // Text set directly on the field is never reported, so inputedKey_ keeps 482913.
  keyField().setText("lost");  // behind the screen's back: no change reported
  // A spinner row's cancel makes the screen redraw its table.
  auto progressRow = VCCActiveProgress::load();
  // Cancel on a spinner row calls VCCActiveProgressCancel(), which reloads the whole table;
  // cellForRowAtIndexPath then puts inputedKey_ back into the field.
  progressRow->setDelegate(screen);
  progressRow->btnCancel()->tap();
  driver->settle();
  ASSERT_TRUE(screen->inputKeyCell());
  EXPECT_EQ(screen->inputKeyCell()->txtfKey()->text(), "482913");
  EXPECT_TRUE(screen->btnStart()->isEnabled());

  // The screen's text dump must hold the title, the headers, the restored key, the scan row's
  // words and Start.
  const std::string text = driver->printScreen();
  for (const char* shown : {"\"Receive\"", "\"Key\"", "482913", "\"QR code\"", "\"Scan a QR code\"", "\"Start\""})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " in\n" << text;
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("receive-typed-key.png").string())));
}

TEST_F(ReceiveScreenTest, StartReceivesByTheTypedKeyHalfASecondLater) {
  typeKey("482913");
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->btnStart())));
  EXPECT_EQ(startClicks(), 1);
  // kStartDelay is 0.5 s. At 0.45 s nothing has started and the session is idle; by 0.55 s one
  // receive runs with the typed key, and its progress screen is on top.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.45))));
  EXPECT_EQ(receivesStarted(), 0);
  EXPECT_EQ(session().type(), TransferMode::None);

  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.1))));
  EXPECT_EQ(receivesStarted(), 1);
  EXPECT_EQ(session().type(), TransferMode::Receive);
  EXPECT_EQ(session().key(), "482913");
  EXPECT_TRUE(session().isStartReceiveByKey());
  EXPECT_EQ(top(), later.screens.back());
}

// A pasted link's secret goes to the session apart from its digits: the
// key row is emptied at Start, the key read there waits with the screen only
// until the delayed start hands it over, and the session searches the link
// without its fragment (plain digits stay in the row: see the test above).
TEST_F(ReceiveScreenTest, APastedLinksSecretLeavesTheKeyRowAtStartAndGoesToTheSessionApart) {
  // The 22-letter fragment is the link's secret part.
  const std::string fragment(22, 'A');
  typeKey("https://keys.example/r/482913#" + fragment);
  // Start wipes the row at once because the read key held a link secret, which turns Start off;
  // the read key waits with the screen.
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->btnStart())));
  EXPECT_EQ(screen->inputedKey(), "");
  EXPECT_EQ(keyField().text(), "");
  EXPECT_FALSE(screen->btnStart()->isEnabled());
  EXPECT_TRUE(screen->holdsStartingKey());

  // After the delay the screen hands the key over. The session searches the link without its
  // fragment, and the download takes the secret, which is never drawn.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.55))));
  EXPECT_EQ(receivesStarted(), 1);
  EXPECT_FALSE(screen->holdsStartingKey()) << "taken by the start";
  EXPECT_EQ(session().key(), "https://keys.example/r/482913");
  ASSERT_TRUE(session().downloadTask());
  EXPECT_FALSE(session().holdsKeySecret()) << "the download took it";
  EXPECT_EQ(driver->printScreen().find(fragment), std::string::npos);
}

TEST_F(ReceiveScreenTest, ATypedKeyIsSearchedWithoutSpacesOrDashesAndInTheKeysCase) {
  // Spaces and the dash are dropped and letters lower-cased: " 4A2 9-1b " is searched as 4a291b.
  typeKey(" 4A2 9-1b ");
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->btnStart())));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.55))));
  EXPECT_EQ(receivesStarted(), 1);
  EXPECT_EQ(session().key(), "4a291b");
}

TEST_F(ReceiveScreenTest, OneReceiveStartsUntilTheScreenAppearsAgain) {
  typeKey("482913");
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->btnStart())));
  // A second press, a Return and a scan-row tap before the delay are all refused. So one receive
  // and one click result, and no scanner opens.
  screen->onPressedStart();  // a second press before the screen changes
  ASSERT_TRUE(fvtest::succeeded(driver->pressReturn()));
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*screen->mainTableView(), IndexPath{1, 0})));
  EXPECT_FALSE(screen->presentedViewController()) << "no scanner while the receive is on its way";
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(1))));
  EXPECT_EQ(receivesStarted(), 1);
  EXPECT_EQ(startClicks(), 1);
  // The first receive's task is kept to tell it apart from the next one.
  const auto task = session().downloadTask();

  // Back on the receive screen, Return starts the next one.
  ASSERT_TRUE(fvtest::succeeded(driver->tapBack()));
  // Going back shows the screen again. The plain key stayed in the row, so Return alone starts a
  // second receive with a new task.
  ASSERT_EQ(top(), screen);
  ASSERT_TRUE(fvtest::succeeded(driver->tap(keyField())));
  ASSERT_TRUE(fvtest::succeeded(driver->pressReturn()));
  EXPECT_FALSE(keyField().isFirstResponder()) << "Return puts the keyboard away";
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.55))));
  EXPECT_EQ(receivesStarted(), 2);
  EXPECT_NE(session().downloadTask(), task);
  // The fixture cancels only the session's current task, so the first one is cancelled here.
  if (task && !task->isFinished()) task->cancel();
}

TEST_F(ReceiveScreenTest, ReturnOnAnEmptyFieldStartsNothing) {
  ASSERT_TRUE(fvtest::succeeded(driver->tap(keyField())));
  // Return on an empty field calls onPressedStart(), which startReceive() refuses, so no receive,
  // no click and no screen change follow.
  ASSERT_TRUE(fvtest::succeeded(driver->pressReturn()));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(1))));
  EXPECT_EQ(receivesStarted(), 0);
  EXPECT_EQ(startClicks(), 0);
  EXPECT_EQ(session().type(), TransferMode::None);
  EXPECT_EQ(top(), screen);
}

TEST_F(ReceiveScreenTest, AStartPendingWhenTheScreenIsLeftIsDropped) {
  typeKey("482913");
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->btnStart())));
  // Cancel pops the screen before the delay ends. The delayed start then finds no navigation
  // controller and drops the key it took.
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->btnCancel())));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(1))));
  EXPECT_EQ(receivesStarted(), 0);
  EXPECT_EQ(session().type(), TransferMode::None);
  EXPECT_NE(top(), screen);
  EXPECT_FALSE(screen->holdsStartingKey()) << "the key read at Start goes with the dropped start";

  // Gone altogether: the delayed start holds the screen only weakly.
  auto next = std::make_shared<DownloadFileSelector>();
  // A second screen is popped and released with a start pending; the weak bindings let it die, and
  // nothing starts.
  app->naviController()->pushViewController(next, false);
  driver->settle();
  next->inputKeyCellOnChanged("482913");
  next->onPressedStart();
  app->naviController()->popViewController(false);
  std::weak_ptr<DownloadFileSelector> gone = next;
  next.reset();
  driver->settle();
  EXPECT_TRUE(gone.expired());
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(1))));
  EXPECT_EQ(receivesStarted(), 0);
}

TEST_F(ReceiveScreenTest, AScannedLinkIsReceivedWholeByKeyHalfASecondAfterTheRead) {
  // The frames come in order: a blank one, then one carrying the link, so the scanner must read
  // past a frame with no code.
  platform::CaptureDevice::installFrameSource(
      platform::frameListSource({cameraPictureOfCode(""), cameraPictureOfCode(kReceiveLink)}, 10));
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*screen->mainTableView(), IndexPath{1, 0})));
  EXPECT_EQ(scanClicks(), 1);
  auto scanner = std::dynamic_pointer_cast<ZXingScanner>(screen->presentedViewController());
  ASSERT_TRUE(scanner);
  // The scanner holds the screen as its delegate.
  EXPECT_EQ(scanner->scannerDelegate(), screen);

  // Waits up to 2 s for the read to close the scanner. The delay counts from that read, so 0.45 s
  // later nothing has started and 0.55 s later one receive has.
  ASSERT_TRUE(fvtest::succeeded(
      driver->runUntil([&] { return !screen->presentedViewController(); }, Duration(2))));
  EXPECT_EQ(receivesStarted(), 0);
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.45), Duration(0.02))));
  EXPECT_EQ(receivesStarted(), 0);
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.1), Duration(0.02))));
  EXPECT_EQ(receivesStarted(), 1);
  EXPECT_EQ(session().key(), kReceiveLink) << "scheme and host included";
  EXPECT_TRUE(session().isStartReceiveByKey());
  // Only Start records a start click; the scan row's click is counted separately.
  EXPECT_EQ(startClicks(), 0) << "only Start reports the start";
}

TEST_F(ReceiveScreenTest, ACancelledScanClosesTheScannerAndStartsNothing) {
  platform::CaptureDevice::installFrameSource(platform::frameListSource({cameraPictureOfCode("")}, 10));
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*screen->mainTableView(), IndexPath{1, 0})));
  auto scanner = std::dynamic_pointer_cast<ZXingScanner>(screen->presentedViewController());
  ASSERT_TRUE(scanner);
  // After 0.3 s of blank frames, the overlay's cancel closes the scanner at once.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.3), Duration(0.02))));
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*scanner->overlayView()->cancelButton())));
  EXPECT_FALSE(screen->presentedViewController());
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(1))));
  EXPECT_EQ(receivesStarted(), 0);
  EXPECT_EQ(top(), screen);
  // A cancelled scan leaves the screen on top and taking presses again.
  EXPECT_FALSE(screen->btnPressed()) << "the screen takes presses again";
}

}  // namespace
}  // namespace fv
