/*
 * Tests the progress screen by playing engine reports into the receive session of a launched
 * application, then reading screens, alerts and counters through a UI driver. The fixture's
 * receive() builds the navigation stack the screen would sit on, report() feeds one report and
 * settles, and moveUpTo() replays whole files up to one just begun. Tests wait 0.6 seconds
 * wherever the screen leaves after its half-second delay. Together they cover the redraw limits,
 * what the result screen shows after failures and stops, sessions that end before or during an
 * open alert, refused links and wrong keys.
 */
#include "ui/progress/TransferProgress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "analytics/LMA.h"
#include "analytics/StatusEvent.h"
#include "data/base/InternalStorageUtils.h"
#include "engine/TransferFileState.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/ProgressView.h"
#include "transfer/TransferTestSupport.h"
#include "ui/UiTestSupport.h"
#include "ui/progress/TransferResult.h"
#include "ui/progress/UTSPProgressCell.h"
#include "ui/progress/VCCTransferResult.h"

namespace fv {
namespace {

using platform::Duration;
using platform::IndexPath;

// The application at its root with a receive whose key server never
// answers: the test plays the engine's reports into the session itself.
class ProgressScreenTest : public ::testing::Test, public fvtest::ScreenTestGround {
 protected:
  // Each test starts from a freshly reset application, launched and settled, with the progress
  // screen's factory installed, since receive() builds the screen through LaterScreens.
  ProgressScreenTest() {
    platform::Application::sharedApplication().reset();
    EXPECT_TRUE(driver->launch(app));
    driver->settle();
    TransferProgress::install();
  }
  ~ProgressScreenTest() override {
    // Every localized key the screens looked up must exist in the bundle; a missing key fails the
    // test at teardown.
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
    // A download task still running is cancelled before the driver goes, then the analytics and
    // application singletons are reset for the next test.
    if (auto task = session().downloadTask(); task && !task->isFinished()) task->cancel();
    driver.reset();
    LMA::sharedInstance().reset();
    platform::Application::sharedApplication().reset();
  }

  TransferManager& session() { return *app->transferManager(); }

  // A receive of `count` files (each 1000 bytes, the first `done` of them
  // complete) below "album/" of the download directory, its progress
  // screen on top of a stand-in receive screen when `byKey`.
  std::shared_ptr<TransferProgress> receive(int count, bool byKey = true) {
    if (byKey) {
      app->naviController()->pushViewController(std::make_shared<fvtest::StandInScreen>("receive"), false);
      driver->settle();
    }
    session().runDownload(std::string("123456"), byKey);
    // The key server never answers, so each file is added by hand with 0 of its 1000 bytes moved.
    for (int i = 0; i < count; ++i)
      session().addFile4ReceiveWithName(name(i), downloads() + "/" + name(i), 0, 1000);
    // The screen is made through the installed factory, pushed without animation and settled, so
    // viewWillAppear has run before the test goes on.
    auto screen = std::static_pointer_cast<TransferProgress>(LaterScreens::shared().transferProgress());
    app->naviController()->pushViewController(screen, false);
    driver->settle();
    return screen;
  }
  static std::string name(int i) { return "album/file" + std::to_string(i) + ".txt"; }
  static std::string downloads() { return InternalStorageUtils::getDefaultDownloadDirectory(); }

  // One report of the receive's engine task.
  void report(TaskState state, DetailedState detailed, int file = -1, std::uint64_t bytes = 0) {
    // Without a file the report carries an empty value; with one, it carries a file state of
    // `bytes` out of 1000.
    platform::Value object;
    if (file >= 0) {
      auto fileState = std::make_shared<TransferFileState>(name(file), downloads() + "/" + name(file), std::nullopt);
      fileState->setTransferSize(bytes);
      fileState->setTotalSize(1000);
      object = platform::Value(std::shared_ptr<platform::Object>(fileState));
    }
    // Enters the way the engine's listener would, so the session updates itself before it tells
    // its delegate.
    session().TransferTaskListenerOnNotify(TransferMode::Receive, state, detailed, object);
    driver->settle();
  }
  // Files 0 .. `to` - 1 moved whole, then file `to` begun.
  void moveUpTo(int to) {
    // Each earlier file gets a begin report and a full 1000-byte report; moveUpTo(2) sends five
    // reports and ends with file 2 begun.
    for (int i = 0; i < to; ++i) {
      report(TaskState::Transferring, DetailedState::TransferringStartNewFile, i);
      report(TaskState::Transferring, DetailedState::TransferringActive, i, 1000);
    }
    report(TaskState::Transferring, DetailedState::TransferringStartNewFile, to);
  }
  std::shared_ptr<platform::ViewController> top() { return app->naviController()->topViewController(); }
  void save(const std::string& name) {
    // Writes the current screen as a PNG sample under the given name.
    EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath(name).string())));
  }

  // Records what the application made; its transferManager is the session every test drives.
  std::shared_ptr<fvtest::RecordingAppDelegate> app = std::make_shared<fvtest::RecordingAppDelegate>();
};

TEST_F(ProgressScreenTest, AReceiveShowsPathsBelowTheDownloadsAndRedrawsOnlyTheRowItsBytesConcern) {
  // With no files, the screen is still connecting: the spinner runs and the screen is the
  // session's delegate.
  auto screen = receive(0);
  EXPECT_EQ(screen->title(), "Transfer");
  EXPECT_TRUE(screen->navigationItem().hidesBackButton());
  EXPECT_EQ(screen->btnCancel()->currentTitle(), "Stop");
  EXPECT_TRUE(screen->activityIndicator()->isAnimating()) << "connecting while the list is empty";
  EXPECT_EQ(session().delegate(), screen);

  // Thirty files fill more than one screen, so the later rows start off screen.
  for (int i = 0; i < 30; ++i) session().addFile4ReceiveWithName(name(i), downloads() + "/" + name(i), 0, 1000);
  report(TaskState::Preparing, DetailedState::PreparingUpdatedFileList);
  auto& table = *screen->mainTableView();
  ASSERT_EQ(table.numberOfRowsInSection(0), 30);
  EXPECT_EQ(screen->titleForHeaderInSection(table, 0), "Receiving");
  // Every row has the progress cell's fixed height, 79 points.
  EXPECT_EQ(screen->heightForRowAtIndexPath(table, IndexPath{0, 3}), 79);
  auto first = std::dynamic_pointer_cast<UTSPProgressCell>(table.cellForRowAtIndexPath(IndexPath{0, 0}));
  ASSERT_TRUE(first);
  // A receive row shows the path below the download directory.
  EXPECT_EQ(first->lblFileName()->text(), "album/file0.txt");
  EXPECT_FALSE(first->isUserInteractionEnabled());
  // Rows refuse selection as well as taps.
  EXPECT_FALSE(screen->willSelectRowAtIndexPath(table, IndexPath{0, 0}));

  report(TaskState::Transferring, DetailedState::TransferringStartNewFile, 0);
  EXPECT_FALSE(screen->activityIndicator()->isAnimating());
  auto counted = screen->redrawCounts();
  // Half of file 0 arrives: one report is counted, one row is filled, and the remembered cell
  // shows 500 of 1000 bytes.
  report(TaskState::Transferring, DetailedState::TransferringActive, 0, 500);
  EXPECT_EQ(screen->redrawCounts().reports, counted.reports + 1);
  EXPECT_EQ(screen->redrawCounts().rowRedraws, counted.rowRedraws + 1) << "one row for one byte report";
  EXPECT_EQ(first->lblTransferedSize()->text(), "500 bytes / 1.0 kB");
  EXPECT_EQ(first->lblTransferedRate()->text(), "50 %");
  EXPECT_FLOAT_EQ(first->pgvTransferedRate()->progress(), 0.5f);
  std::cout << driver->printScreen();
  save("transfer-progress.png");

  // Row 10 begins: the table scrolls it to the top.
  moveUpTo(10);
  // The scroll is animated, so half a second passes before the visible rows are read.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.5))));  // the scroll is animated
  auto visible = table.indexPathsForVisibleRows();
  auto isVisible = [&](int row) { return std::find(visible.begin(), visible.end(), IndexPath{0, row}) != visible.end(); };
  EXPECT_TRUE(isVisible(10));
  const double belowBars = table.contentOffset().y + table.contentInset().top;
  // Row 10's top sits 22 points below the top inset, which is the height of the header pinned
  // above it.
  EXPECT_EQ(table.rectForRowAtIndexPath(IndexPath{0, 10}).minY() - belowBars, 22) << "just below the pinned header";
  // Back at the top, bytes of row 10 change nothing on screen.
  ASSERT_TRUE(fvtest::succeeded(driver->scrollTo(table, IndexPath{0, 0})));
  driver->settle();
  visible = table.indexPathsForVisibleRows();
  ASSERT_FALSE(isVisible(10));
  const std::string before = driver->printScreen();
  counted = screen->redrawCounts();
  // Bytes for row 10 while it is off screen: the report is counted, no row is filled and the
  // screen prints the same, yet the session still stores the 700 bytes.
  report(TaskState::Transferring, DetailedState::TransferringActive, 10, 700);
  EXPECT_EQ(driver->printScreen(), before);
  EXPECT_EQ(screen->redrawCounts().reports, counted.reports + 1);
  EXPECT_EQ(screen->redrawCounts().rowRedraws, counted.rowRedraws) << "no row for bytes of a row off screen";
  EXPECT_EQ(session().getFiles()[10]->transferSize(), 700u) << "the session itself took the bytes";

  // A picture for a row that does not exist changes nothing either.
  for (int index : {-1, 30, 40}) screen->TransferManagerSavedToPhotosAlbum(index);
  EXPECT_EQ(driver->printScreen(), before);
}

// Checks the cell's percentages: 1 of 1000 shows 1 %, 999 of 1000 shows 99 %, and an unchanged
// pair of sizes leaves the labels alone.
TEST(UTSPProgressCellUpdate, RedrawsSizesOnlyWhenTheyChangeOrTheTotalIsUnknown) {
  fvtest::ScopedEnglishStrings strings;
  UTSPProgressCell cell;
  // 0 of 0, a total not yet known, shows 0 %.
  cell.setFileName("a.txt", 0, 0, nullptr);
  EXPECT_EQ(cell.lblTransferedRate()->text(), "0 %");
  cell.setFileName("a.txt", 1, 1000, nullptr);
  EXPECT_EQ(cell.lblTransferedRate()->text(), "1 %") << "a counted byte never shows 0";
  // The marker text survives only if the next call with the same sizes skips the redraw.
  cell.lblTransferedRate()->setText("drawn");
  cell.setFileName("a.txt", 1, 1000, nullptr);
  EXPECT_EQ(cell.lblTransferedRate()->text(), "drawn") << "same sizes: nothing redrawn";
  cell.setFileName("a.txt", 999, 1000, nullptr);
  EXPECT_EQ(cell.lblTransferedRate()->text(), "99 %") << "never complete before the last byte";
  cell.setFileName("b.txt", 1000, 1000, nullptr);
  EXPECT_EQ(cell.lblTransferedRate()->text(), "100 %");
  EXPECT_EQ(cell.lblFileName()->text(), "b.txt");
}

TEST_F(ProgressScreenTest, AFailedReceiveEndsOnResultsWhereOnlyArrivedFilesOpen) {
  auto screen = receive(4);
  // Files 0 and 1 arrive whole and file 2 has begun when the receive fails.
  moveUpTo(2);
  report(TaskState::Finished, DetailedState::FinishedError);
  // Right after the final report the progress screen is still on top, because the result is
  // scheduled 0.5 s later and 0.6 s covers that.
  EXPECT_EQ(top(), screen) << "the result follows half a second later";
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
  auto result = std::dynamic_pointer_cast<TransferResult>(top());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->title(), "Result");
  EXPECT_EQ(result->btnDone()->currentTitle(), "Home");
  EXPECT_FALSE(result->writeReviewAlert()) << "no review prompt after a failure";
  auto& table = *result->mainTableView();
  ASSERT_EQ(table.numberOfRowsInSection(0), 4);
  std::vector<std::string> outcomes;
  for (int row = 0; row < 4; ++row) {
    auto cell = std::dynamic_pointer_cast<VCCTransferResult>(table.cellForRowAtIndexPath(IndexPath{0, row}));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->lblFileName()->text(), name(row));
    const bool succeeded = cell->isSucceeded();
    // Each row reads as ok, as failed when its fail label shows, or as "?" so that an unexpected
    // state appears in the comparison.
    outcomes.push_back(succeeded ? "ok" : !cell->lblResultFail()->isHidden() ? "failed" : "?");
    // Only succeeded rows get a disclosure mark and accept selection.
    EXPECT_EQ(cell->accessoryType() == platform::TableViewCellAccessoryType::DisclosureIndicator, succeeded);
    EXPECT_EQ(result->willSelectRowAtIndexPath(table, IndexPath{0, row}).has_value(), succeeded);
  }
  // Two arrived and two did not: both the file that had begun and the one that never began count
  // as failed.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok", "failed", "failed"}));
  // The receive ended failed with no error of its own: the sender's side
  // ended it.
  EXPECT_EQ(fvtest::failureReasonOn(table), "The sender's upload failed or stopped.");
  std::cout << driver->printScreen();
  save("transfer-result-failed.png");

  // An arrived file offers preview and "open in".
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(table, IndexPath{0, 1})));
  auto alert = std::dynamic_pointer_cast<TRAlertView>(alertOnTop());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->indexPath, (IndexPath{0, 1}));
  EXPECT_EQ(alert->url->filePath(), downloads() + "/" + name(1));
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("Cancel")));
  driver->settle();
  EXPECT_FALSE(result->av4SelectFile());
  // Its preview opens over the result screen, and closing it leaves the
  // screen as it was.
  std::filesystem::create_directories(downloads() + "/album");
  std::ofstream(downloads() + "/" + name(1)) << "arrived";
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(table, IndexPath{0, 1})));
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("Preview")));
  driver->settle();
  ASSERT_TRUE(result->presentedViewController());
  result->dismissViewController(false);
  driver->settle();
  EXPECT_EQ(top(), result);
  EXPECT_TRUE(later.made().empty()) << "no received box after the preview";

  // Home: the root, the session reset.
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*result->btnDone())));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
  EXPECT_EQ(app->naviController()->viewControllers().size(), 1u);
  EXPECT_EQ(session().type(), TransferMode::None);
}

// The line above a failed receive's files says why when the server or the
// sender's side ended it; a failure of this device's own (its disk full,
// or the transfer ended here) adds none. Each receive is a new session: it
// does not say what ended the one before.
TEST_F(ProgressScreenTest, AFailedReceiveSaysWhyOnlyForTheServerOrTheSendersSide) {
  // Each case names how the receive ends and the reason line expected, empty when there is none.
  struct Case {
    std::string what;
    std::function<void()> end;
    std::string reason;
  } cases[] = {
      {"a server error with no request recorded",
       [&] {
         report(TaskState::Error, DetailedState::ErrorServerNetwork);
         report(TaskState::Finished, DetailedState::FinishedError);
       },
       "The server cannot be reached."},
      {"no error of its own", [&] { report(TaskState::Finished, DetailedState::FinishedError); },
       "The sender's upload failed or stopped."},
      {"this device's disk full",
       [&] {
         report(TaskState::Error, DetailedState::ErrorFileNoDiskSpace);
         report(TaskState::Finished, DetailedState::FinishedError);
       },
       ""},
      {"ended here", [&] { session().forceFailDownload(); }, ""},
      {"the sender's side again", [&] { report(TaskState::Finished, DetailedState::FinishedError); },
       "The sender's upload failed or stopped."},
  };
  // Each round starts a two-file receive, begins file 1, ends the receive the case's way, checks
  // the line and taps Home, so the next round starts at the root with a new session.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    receive(2);
    moveUpTo(1);
    c.end();
    driver->settle();
    ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
    auto result = std::dynamic_pointer_cast<TransferResult>(top());
    ASSERT_TRUE(result) << driver->printScreen();
    EXPECT_EQ(fvtest::failureReasonOn(*result->mainTableView()), c.reason);
    ASSERT_TRUE(fvtest::succeeded(driver->tap(*result->btnDone())));
    ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
    ASSERT_EQ(app->naviController()->viewControllers().size(), 1u);
  }
}

TEST_F(ProgressScreenTest, AReceiveSaysWhichNamesItSavedWithoutTheCharactersThatHideOrTurnText) {
  // Starts with no files, so only the three below are listed.
  receive(0);
  // As the engine lists them: the name as sent, the path as saved.
  const struct {
    std::string sent;
    std::string saved;
  } files[] = {
      {"invoice_\u202efdp.exe", "invoice__fdp.exe"},
      {"notes.txt", "notes.txt"},
      {"album/zero\u200bwidth.jpg", "album/zero_width.jpg"},
  };
  for (const auto& file : files)
    session().addFile4ReceiveWithName(file.sent, downloads() + "/" + file.saved, 0, 1000);
  report(TaskState::Preparing, DetailedState::PreparingUpdatedFileList);
  // A successful end still lists the renamed files on the reason line, in list order.
  report(TaskState::Finished, DetailedState::FinishedSuccess);
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
  auto result = std::dynamic_pointer_cast<TransferResult>(top());
  ASSERT_TRUE(result) << driver->printScreen();
  EXPECT_EQ(fvtest::failureReasonOn(*result->mainTableView()),
            "Names that held characters which hide or turn text around are saved with _ in their place: "
            "invoice__fdp.exe, album/zero_width.jpg");
}

TEST_F(ProgressScreenTest, AStopMidFileMarksEarlierRowsSucceededAndTheRestCancelled) {
  auto screen = receive(3);
  // File 0 is done and file 1 has begun when stop is pressed.
  moveUpTo(1);
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->btnCancel())));
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title(), "Stop transfer");
  EXPECT_EQ(alert->message(), "Do you want to stop the transfer?");
  EXPECT_EQ(alert->tag(), TransferProgress::kAlertStopTag);
  // Marks the count of analytics calls, so only calls made after the stop button are checked.
  const std::uint64_t usageMark = StatusEvent::sharedInstance().recordedCallCount();
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("Stop transfer")));
  driver->settle();
  EXPECT_TRUE(session().isCanceled());
  std::vector<std::int64_t> clicks;
  // Exactly one onClick, with the receive's stop code, must be recorded.
  for (const auto& call : StatusEvent::sharedInstance().recordedCallsSince(usageMark))
    if (call.method == "onClick" && call.arguments.size() == 1) clicks.push_back(call.arguments[0].asInt());
  EXPECT_EQ(clicks, std::vector<std::int64_t>{static_cast<std::int64_t>(StatusEventClickCode::StopRecv)});
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
  auto result = std::dynamic_pointer_cast<TransferResult>(top());
  ASSERT_TRUE(result);
  std::vector<std::string> outcomes;
  for (int row = 0; row < 3; ++row) {
    auto cell =
        std::dynamic_pointer_cast<VCCTransferResult>(result->mainTableView()->cellForRowAtIndexPath(IndexPath{0, row}));
    ASSERT_TRUE(cell);
    // Each row reads as ok, as cancelled when its cancel label shows, or as "?".
    outcomes.push_back(cell->isSucceeded() ? "ok" : !cell->lblResultCancel()->isHidden() ? "cancelled" : "?");
  }
  // The finished file stays ok; the file begun and the one never begun both count as cancelled.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "cancelled", "cancelled"}));
}

TEST_F(ProgressScreenTest, AStopAlertOpenWhenTheTransferEndsGoesAwayAndALateStopCancelsNothing) {
  auto screen = receive(2);
  moveUpTo(1);
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*screen->btnCancel())));
  auto stop = screen->alertStop();
  ASSERT_TRUE(stop);
  // File 1 completes and the receive ends while the stop alert is still open.
  report(TaskState::Transferring, DetailedState::TransferringActive, 1, 1000);
  report(TaskState::Finished, DetailedState::FinishedSuccess);
  EXPECT_FALSE(alertOnTop()) << "the stop alert left with the transfer's end";
  // Its button, pressed all the same, changes nothing.
  screen->clickedButtonAtIndex(*stop, 1);
  EXPECT_FALSE(session().isCanceled());
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
  auto result = std::dynamic_pointer_cast<TransferResult>(top());
  ASSERT_TRUE(result);
  // A successful end may ask for a review, unlike the failed receive above.
  EXPECT_TRUE(result->writeReviewAlert()) << "a transfer that went well may ask for a review";
  auto cell =
      std::dynamic_pointer_cast<VCCTransferResult>(result->mainTableView()->cellForRowAtIndexPath(IndexPath{0, 1}));
  ASSERT_TRUE(cell);
  EXPECT_TRUE(cell->isSucceeded());
}

TEST_F(ProgressScreenTest, AReceiveThatEndedBeforeTheScreenAppearedStillMovesOn) {
  app->naviController()->pushViewController(std::make_shared<fvtest::StandInScreen>("receive"), false);
  driver->settle();
  // The receive starts and finishes before any progress screen exists, so no screen hears its
  // final report.
  session().runDownload(std::string("123456"), true);
  session().addFile4ReceiveWithName(name(0), downloads() + "/" + name(0), 1000, 1000);
  report(TaskState::Finished, DetailedState::FinishedSuccess);
  ASSERT_TRUE(session().isFinished());
  auto screen = std::static_pointer_cast<TransferProgress>(LaterScreens::shared().transferProgress());
  app->naviController()->pushViewController(screen, false);
  driver->settle();
  // On appearing, the screen finds the session finished and moves on to the result.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
  EXPECT_TRUE(std::dynamic_pointer_cast<TransferResult>(top()));
}

TEST_F(ProgressScreenTest, ALinkArrivingWhileTheProgressScreenIsOnTopIsRefused) {
  auto screen = receive(1);
  // A link for another key arrives in the middle of the receive.
  EXPECT_TRUE(driver->openURL("ferrovane://k/777777"));
  driver->settle();
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  // The link is refused with the base controller's running alert, and the running receive keeps
  // its screen and its key.
  EXPECT_EQ(alert->tag(), BaseController::kAlertRunningTag);
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
  EXPECT_EQ(top(), screen);
  EXPECT_EQ(session().key(), OptionalText("123456")) << "the running receive goes on";
}

TEST_F(ProgressScreenTest, AReceiveWhoseListStayedEmptyReturnsToTheReceiveScreen) {
  receive(0);
  report(TaskState::Finished, DetailedState::FinishedError);
  ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
  auto back = std::dynamic_pointer_cast<fvtest::StandInScreen>(top());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->made, "receive");
  EXPECT_EQ(session().type(), TransferMode::None) << "the session was reset";
}

TEST_F(ProgressScreenTest, AWrongKeyShowsOnlyItsAlertThenReturnsWhereTheReceiveBegan) {
  struct Case {
    bool byKey;
    std::size_t stackAfter;  // the root, and the receive screen when it began there
  };
  // A typed key returns to the receive screen, leaving two screens on the stack; a link returns to
  // the root, leaving one.
  for (const Case c : {Case{true, 2}, Case{false, 1}}) {
    SCOPED_TRACE(c.byKey ? "typed key" : "link");
    auto screen = receive(0, c.byKey);
    // The wrong-key error comes before the final report, which then shows only the alert.
    report(TaskState::Error, DetailedState::ErrorWrongKey);
    report(TaskState::Finished, DetailedState::FinishedError);
    auto alert = alertOnTop();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Wrong key");
    EXPECT_EQ(alert->tag(), TransferProgress::kAlertWrongKeyTag);
    // Waiting past the leave delay brings no result screen; only OK moves on.
    ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
    EXPECT_EQ(top(), screen) << "no result after a wrong key";
    ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("OK")));
    ASSERT_TRUE(fvtest::succeeded(driver->advance(Duration(0.6))));
    EXPECT_EQ(app->naviController()->viewControllers().size(), c.stackAfter);
    EXPECT_EQ(session().type(), TransferMode::None);
    // Back to the root before the next case.
    app->naviController()->popToRootViewController(false);
    driver->settle();
  }
}

}  // namespace
}  // namespace fv
