/*
 * Drives the app's screens through the UI driver for the send, upload and receive roads, filling
 * one RoadReport as it goes. A send road opens the content chooser from the root screen, ticks the
 * named entries, taps Send and reads the key off the send screen. It then waits for the progress
 * and result screens, reads each result row and returns to the root screen. A receive road types a
 * key on the receive screen and finishes the same way. When an alert stops a wait, the step
 * returns Waited::Alert or an empty pointer instead of an error, so callers end early and still
 * return the report the wait has filled.
 */
#include "roads/MainRoad.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include "platform/core/Error.h"
#include "platform/core/Try.h"
#include "platform/device/Localized.h"
#include "platform/media/PhotoLibrary.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/alerts/AlertPanel.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/tables/CollectionView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/controls/TextField.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/ViewController.h"
#include "transfer/sharing/WriteReviewAlert.h"
#include "ui/pickers/AnyFileSelector.h"
#include "ui/AppDelegate.h"
#include "ui/ModeSelector.h"
#include "ui/frame/KeyUtils.h"
#include "ui/send/STKeyCell.h"
#include "ui/send/SendTo.h"
#include "ui/progress/TransferProgress.h"
#include "ui/progress/TransferResult.h"
#include "ui/send/UploadFileSelector.h"
#include "ui/progress/UploadToServerProgress.h"
#include "ui/progress/UploadToServerResult.h"
#include "ui/pickers/VCAlbumSelector.h"
#include "ui/pickers/VCPhotoSelector_ios6.h"
#include "transfer/content/PIKAsset.h"
#include "ui/progress/VCCTransferResult.h"
#include "roads/RoadSteps.h"

namespace roads {

using platform::Duration;
using platform::Error;
using platform::IndexPath;
using platform::Result;
using platform::Status;
using platform::UiDriver;

// The switch covers each enumerator; the trailing return handles any other value held by the enum,
// such as one cast from an integer, and reports it as "failed".
const char* roadFileOutcomeName(RoadFileOutcome outcome) {
  switch (outcome) {
    case RoadFileOutcome::Succeeded: return "succeeded";
    case RoadFileOutcome::Cancelled: return "cancelled";
    case RoadFileOutcome::Failed: return "failed";
  }
  return "failed";
}

// An empty file list is not success, so a road that an alert stopped before the result screen,
// with no rows read, returns false even though nothing failed.
bool RoadReport::allSucceeded() const {
  return alert.empty() && !files.empty() &&
         std::all_of(files.begin(), files.end(), [](const RoadFile& f) { return f.outcome == RoadFileOutcome::Succeeded; });
}

namespace steps {

// The key as the send screen shows it: its characters, one label each.
std::string shownKey(const fv::SendTo& screen) {
  // An empty key means the key is not shown yet, either because there is no key cell or its key
  // view is missing or hidden; sendAndReadKey waits on exactly this.
  const auto& cell = screen.keyCell();
  if (!cell || !cell->viewKey() || cell->viewKey()->isHidden()) return {};
  std::string key;
  // Labels not visible on screen are skipped, so only the characters a person would see make up
  // the key.
  for (const auto& label : cell->keyLabels())
    if (label->isVisibleOnScreen()) key += label->text();
  return key;
}

// Clears the result screen of what covers it: the rating question is
// answered "later"; any other alert (the album writer's failure) is noted
// in the report and closed.
void clearResultScreen(UiDriver& driver, const fv::TransferResult& result, RoadReport& report) {
  // At most four panels are handled, so a panel that comes back after each tap cannot keep the
  // loop going.
  for (int panels = 0; panels < 4; ++panels) {
    auto panel = driver.topPanel();
    if (!panel) return;
    const auto& review = result.writeReviewAlert();
    // The rating question is recognised by being the same panel object as the result screen's
    // review alert, not by its text; after it is answered, the next panel is checked.
    if (review && review->alert() && panel == review->alert()) {
      (void)driver.tapPanelButton(fv::WriteReviewAlert::kButtonRemindMeLater);
      continue;
    }
    // Only the first other alert is recorded; later ones are tapped away without overwriting it.
    if (report.alert.empty()) report.alert = describePanel(*panel);
    const auto& titles = panel->buttonTitles();
    // A panel without buttons cannot be tapped away, so clearing stops and leaves it up.
    if (titles.empty()) return;
    (void)driver.tapPanelButton(titles.front());
  }
}

// Reads every row of the result screen, scrolling to each.
Result<std::vector<RoadFile>> readResults(UiDriver& driver, fv::TransferResult& result) {
  // Only section 0 is read, and its row count is taken once before any scrolling.
  auto& table = *result.mainTableView();
  std::vector<RoadFile> files;
  const int rows = table.numberOfRowsInSection(0);
  for (int row = 0; row < rows; ++row) {
    const IndexPath path{0, row};
    FERRO_TRY(during("showing result row " + std::to_string(row), driver.scrollTo(table, path)));
    auto cell = std::dynamic_pointer_cast<fv::VCCTransferResult>(table.cellForRowAtIndexPath(path));
    if (!cell) return roadError("result row " + std::to_string(row) + " is not shown");
    RoadFile file;
    file.name = cell->lblFileName()->text();
    // The outcome follows which label is visible: the success label gives Succeeded, otherwise the
    // cancel label gives Cancelled, and a row showing neither counts as Failed.
    if (!cell->lblResultSuccess()->isHidden()) file.outcome = RoadFileOutcome::Succeeded;
    else if (!cell->lblResultCancel()->isHidden()) file.outcome = RoadFileOutcome::Cancelled;
    else file.outcome = RoadFileOutcome::Failed;
    files.push_back(std::move(file));
  }
  return files;
}

// From the progress screen to the result, its rows read, and home again.
Status finishOnResult(UiDriver& driver, const RoadOptions& options, RoadReport& report) {
  // Kept to read its counts once it has given way.
  const auto progress = topAs<fv::TransferProgress>(driver);
  // Copies the progress screen's redraw counters into the report; it does nothing when no progress
  // screen was on top at entry.
  auto noteRedraws = [&] {
    if (!progress) return;
    report.progressReports = progress->redrawCounts().reports;
    report.progressRowRedraws = progress->redrawCounts().rowRedraws;
  };
  if (options.onProgress) options.onProgress(driver);
  auto waited = waitFor(
      driver, [&] { return topAs<fv::TransferResult>(driver) != nullptr; }, options.transferTimeout,
      "the result screen", report);
  // The counters are noted before the wait's outcome is checked, so they reach the report on a
  // timeout or an alert as well.
  noteRedraws();
  if (!waited.ok()) return waited.error();
  // An alert during the wait is not an error: waitFor has already recorded it in the report.
  if (*waited == Waited::Alert) return {};
  // Said at once: whoever times the road takes this as the transfer's end.
  if (options.out) *options.out << "result screen" << std::endl;
  auto result = topAs<fv::TransferResult>(driver);
  driver.settle();
  clearResultScreen(driver, *result, report);
  // Rows are read only after the covering alerts are cleared, and a row that cannot be read ends
  // the road with an error.
  report.files = FERRO_TRY(readResults(driver, *result));
  FERRO_TRY(during("tapping " + platform::localized("go_main"),
                   tapWhenUsable(driver, *result->btnDone(), options.stepTimeout)));
  waited = waitFor(
      driver, [&] { return topAs<fv::ModeSelector>(driver) != nullptr; }, options.stepTimeout, "the root screen",
      report);
  // Reaching the root screen or meeting an alert on the way both count as success; only a failed
  // wait becomes an error.
  return waited.ok() ? Status() : Status(waited.error());
}

// Where a road that met an alert ended up, once the screens have settled.
void noteWhereTheAlertLeft(UiDriver& driver, const RoadOptions& options, RoadReport& report) {
  // The progress screen leaves after its alert; a road that cannot leave it
  // ends there when the wait runs out.
  (void)driver.runUntil(
      [&] { return !driver.topPanel() && !topAs<fv::TransferProgress>(driver) && driver.topScreen() != nullptr; },
      options.stepTimeout);
  // The wait's outcome is ignored: the top screen is recorded whether or not the screens settled
  // in time, and it is empty when no screen is on top.
  report.endScreen = driver.topScreen() ? driver.topScreen()->screenName() : "";
}

// From a picker with its entries ticked: Send, then the key read off the
// send screen and printed.
Result<Waited> sendAndReadKey(UiDriver& driver, platform::Button& sendButton, const RoadOptions& options,
                              RoadReport& report) {
  FERRO_TRY(during("tapping send", driver.tap(sendButton)));
  // Each call stores whatever key is shown in the report, so the report holds the latest reading
  // and the check passes once it is non-empty.
  auto keyShown = [&] {
    auto send = topAs<fv::SendTo>(driver);
    if (send) report.key = shownKey(*send);
    return !report.key.empty();
  };
  // When the key appears first, or the first wait times out, nothing is answered; otherwise the
  // top panel gets the answerAlert callback once before the main wait.
  if (options.answerAlert) {
    // A question on the way that the road answers (once) before it waits on.
    auto status = driver.runUntil([&] { return keyShown() || driver.topPanel() != nullptr; }, options.stepTimeout);
    if (status.ok() && !keyShown()) {
      if (auto panel = driver.topPanel()) (void)options.answerAlert(driver, *panel);
    }
  }
  auto waited = waitFor(driver, keyShown, options.stepTimeout, "the key", report);
  // On an error or an alert the key and link are not printed.
  if (!waited.ok() || *waited == Waited::Alert) return waited;
  (void)driver.recordMoment("key");
  if (options.out) {
    *options.out << "key: " << report.key << std::endl;
    // The key's link, its secret in the fragment, as Copy and Share give it.
    if (auto send = topAs<fv::SendTo>(driver); send && send->keyCell() && send->keyCell()->link())
      *options.out << "link: " << *send->keyCell()->link() << std::endl;
  }
  return waited;
}

// Launches and goes from the root to the content chooser; Waited::Alert
// when an alert stopped the way.
Result<Waited> openChooser(UiDriver& driver, const std::shared_ptr<fv::AppDelegate>& app, const RoadOptions& options,
                           RoadReport& report) {
  auto waited = launchToRoot(driver, app, options, report);
  if (!waited.ok() || *waited == Waited::Alert) return waited;
  // The root screen's send button is found by its localized title.
  FERRO_TRY(during("tapping send", driver.tap(platform::localized("btn_send"))));
  return waitFor(
      driver, [&] { return topAs<fv::UploadFileSelector>(driver) != nullptr; }, options.stepTimeout, "the chooser",
      report);
}

}  // namespace steps

Status stopMidFile(UiDriver& driver, Duration timeout) {
  using namespace steps;
  // The rows' progress as the screen prints it: "progress 37%".
  auto partWay = [&] {
    // Only a progress screen, for a transfer or an upload, can show a file part of the way
    // through.
    if (!topAs<fv::TransferProgress>(driver) && !topAs<fv::UploadToServerProgress>(driver)) return false;
    const std::string text = driver.printScreen();
    // Every "progress " in the printed screen is checked, and atoi reads the number 9 characters
    // on, just past that word: "progress 37%" gives 37, which is in range; "progress 0%" and
    // "progress 100%" are not.
    for (auto at = text.find("progress "); at != std::string::npos; at = text.find("progress ", at + 1)) {
      const int percent = std::atoi(text.c_str() + at + 9);
      if (percent >= 1 && percent <= 80) return true;
    }
    return false;
  };
  FERRO_TRY(during("waiting for a file part of the way through", driver.runUntil(partWay, timeout)));
  (void)driver.recordMoment("mid-file");
  FERRO_TRY(during("tapping stop", driver.tap(platform::localized("btn_stop"))));
  // The stop is confirmed with the panel button titled by the localized stop-transfer text.
  return during("confirming the stop", driver.tapPanelButton(platform::localized("altdlg_stop_transfer_title")));
}

Result<std::shared_ptr<fv::SendTo>> driveToKey(UiDriver& driver, const std::shared_ptr<fv::AppDelegate>& app,
                                               const std::vector<std::string>& entries, const RoadOptions& options,
                                               RoadReport& report) {
  using namespace steps;
  // An alert returns an empty pointer inside a success, which callers tell apart from an error.
  if (FERRO_TRY(openChooser(driver, app, options, report)) == Waited::Alert) return std::shared_ptr<fv::SendTo>();

  FERRO_TRY(during("tapping the files row", driver.tap(platform::localized("recvbox_title"))));
  std::shared_ptr<fv::AnyFileSelector> browser;
  // The predicate stores the browser as it runs; the wait ends once the browser is on top and its
  // activity indicator has stopped animating.
  if (FERRO_TRY(waitFor(
          driver,
          [&] {
            browser = topAs<fv::AnyFileSelector>(driver);
            return browser && !browser->aiCollecting()->isAnimating();
          },
          options.stepTimeout, "the document browser's listing", report)) == Waited::Alert)
    return std::shared_ptr<fv::SendTo>();

  auto& table = *browser->mainTableView();
  // Each entry's position in files() is used as its row in section 0, so the table rows are taken
  // to be in the same order as that list.
  for (const auto& entry : entries) {
    const auto& files = browser->files();
    // For duplicate names the first match is ticked; a missing name ends the road before anything
    // is sent.
    const auto found = std::find_if(files.begin(), files.end(), [&](const fv::AnyFileInfo& f) { return f.name() == entry; });
    if (found == files.end()) return roadError("the document browser does not list \"" + entry + "\"");
    const IndexPath path{0, static_cast<int>(found - files.begin())};
    FERRO_TRY(during("ticking \"" + entry + "\"", driver.scrollTo(table, path)));
    FERRO_TRY(during("ticking \"" + entry + "\"", driver.tapRow(table, path)));
  }
  (void)driver.recordMoment("ticked");
  // Send is tapped only after every entry is ticked; an alert on the way gives an empty pointer.
  if (FERRO_TRY(sendAndReadKey(driver, *browser->btnSend(), options, report)) == Waited::Alert)
    return std::shared_ptr<fv::SendTo>();
  return topAs<fv::SendTo>(driver);
}

Result<std::shared_ptr<fv::UploadToServerResult>> driveToUploadResult(UiDriver& driver,
                                                                     const std::shared_ptr<fv::AppDelegate>& app,
                                                                     const std::vector<std::string>& entries,
                                                                     const RoadOptions& options, RoadReport& report) {
  using namespace steps;
  auto send = FERRO_TRY(driveToKey(driver, app, entries, options, report));
  // An empty send screen means an alert stopped driveToKey; that is passed on as an empty result.
  if (!send) return std::shared_ptr<fv::UploadToServerResult>();

  FERRO_TRY(during("tapping " + platform::localized("upload"), driver.tap(*send->btnSend())));
  // The notice before the first upload; once "don't show again" was chosen
  // the upload goes ahead without it.
  FERRO_TRY(waitUntil(
      driver, [&] { return driver.topPanel() || topAs<fv::UploadToServerProgress>(driver); }, options.stepTimeout,
      "the upload notice or the upload's progress"));
  // The upload notice may not come; when no panel is up, the upload's progress screen is already
  // on top.
  if (auto panel = driver.topPanel()) {
    if (options.out) *options.out << "check: the notice: " << describePanel(*panel) << std::endl;
    FERRO_TRY(during("confirming the upload", driver.tapPanelButton(platform::localized("btn_confirm"))));
  }
  // The progress screen is waited for only when there is a callback to give it; otherwise a quick
  // upload may go straight to its result.
  if (options.onProgress) {
    FERRO_TRY(waitUntil(
        driver, [&] { return topAs<fv::UploadToServerProgress>(driver) != nullptr; }, options.stepTimeout,
        "the upload's progress"));
    options.onProgress(driver);
  }
  auto waited = FERRO_TRY(waitFor(
      driver, [&] { return topAs<fv::UploadToServerResult>(driver) != nullptr; }, options.transferTimeout,
      "the upload's result", report));
  if (waited == Waited::Alert) return std::shared_ptr<fv::UploadToServerResult>();
  driver.settle();
  // The rating question may follow a good upload; it is answered later.
  for (int panels = 0; panels < 3 && driver.topPanel(); ++panels) {
    const auto& titles = driver.topPanel()->buttonTitles();
    if (titles.empty()) break;
    (void)driver.tapPanelButton(static_cast<int>(titles.size()) - 1);
  }
  return topAs<fv::UploadToServerResult>(driver);
}

Status finishSend(UiDriver& driver, const RoadOptions& options, RoadReport& report) {
  using namespace steps;
  // A quick transfer may go straight to the result screen, so either screen ends the wait; the
  // transfer timeout allows for a receiver that takes long to connect.
  auto waited = FERRO_TRY(waitFor(
      driver, [&] { return topAs<fv::TransferProgress>(driver) || topAs<fv::TransferResult>(driver); },
      options.transferTimeout, "a receiver to take the files", report));
  if (waited == Waited::Alert) return {};
  return finishOnResult(driver, options, report);
}

Result<RoadReport> driveSend(UiDriver& driver, const std::shared_ptr<fv::AppDelegate>& app,
                             const std::vector<std::string>& entries, const RoadOptions& options) {
  RoadReport report;
  // An empty send screen means an alert was met; the report, which already records it, is returned
  // as is.
  if (!FERRO_TRY(driveToKey(driver, app, entries, options, report))) return report;
  FERRO_TRY(finishSend(driver, options, report));
  return report;
}

Result<RoadReport> driveSendFromAlbum(UiDriver& driver, const std::shared_ptr<fv::AppDelegate>& app, AlbumRow row,
                                      const std::string& album, const std::vector<std::string>& photos,
                                      const RoadOptions& options) {
  using namespace steps;
  RoadReport report;
  if (FERRO_TRY(openChooser(driver, app, options, report)) == Waited::Alert) return report;

  // Any row other than Videos opens the photos row.
  const bool videos = row == AlbumRow::Videos;
  FERRO_TRY(during(videos ? "tapping the videos row" : "tapping the photos row",
                   driver.tap(platform::localized(videos ? "mvsnd_file_selector_filetype_video"
                                                         : "mvsnd_file_selector_filetype_image"))));
  std::shared_ptr<fv::VCAlbumSelector> albums;
  // Stays -1 until the album is listed; the search has no break, so with duplicate names the last
  // match wins.
  int albumRow = -1;
  if (FERRO_TRY(waitFor(
          driver,
          [&] {
            albums = topAs<fv::VCAlbumSelector>(driver);
            if (!albums) return false;
            const auto groups = albums->assetGroups();
            for (std::size_t i = 0; i < groups.size(); ++i)
              if (groups[i].name() == album) albumRow = static_cast<int>(i);
            return albumRow >= 0;
          },
          options.stepTimeout, "the album \"" + album + "\"", report)) == Waited::Alert)
    return report;
  // The album's index in assetGroups() is used as its row in section 0 of the album table.
  const IndexPath albumPath{0, albumRow};
  FERRO_TRY(during("opening the album", driver.scrollTo(*albums->tblAlbum(), albumPath)));
  FERRO_TRY(during("opening the album", driver.tapRow(*albums->tblAlbum(), albumPath)));

  std::shared_ptr<fv::VCPhotoSelector_ios6> grid;
  if (FERRO_TRY(waitFor(
          driver,
          [&] {
            grid = topAs<fv::VCPhotoSelector_ios6>(driver);
            // The grid counts as ready once its activity indicator stops animating.
            return grid && !grid->aiCollecting()->isAnimating();
          },
          options.stepTimeout, "the album's grid", report)) == Waited::Alert)
    return report;
  for (const auto& photo : photos) {
    // Each photo is found by file name in elcAssets(), and its index is used as the grid's item in
    // section 0; a missing name ends the road before anything is ticked.
    const auto& items = grid->elcAssets();
    const auto found = std::find_if(items.begin(), items.end(),
                                    [&](const std::shared_ptr<fv::PIKAsset>& item) { return item->asset().fileName() == photo; });
    if (found == items.end()) return roadError("the album's grid does not show \"" + photo + "\"");
    const IndexPath path{0, static_cast<int>(found - items.begin())};
    FERRO_TRY(during("ticking \"" + photo + "\"", driver.scrollTo(*grid->tblPhoto(), path)));
    FERRO_TRY(during("ticking \"" + photo + "\"", driver.tapItem(*grid->tblPhoto(), path)));
  }
  (void)driver.recordMoment("ticked");
  if (FERRO_TRY(sendAndReadKey(driver, *grid->btnSend(), options, report)) == Waited::Alert) return report;
  FERRO_TRY(finishSend(driver, options, report));
  return report;
}

Result<steps::Waited> openReceiveScreen(UiDriver& driver, const std::shared_ptr<fv::AppDelegate>& app,
                                 const RoadOptions& options, RoadReport& report) {
  using namespace steps;
  auto waited = launchToRoot(driver, app, options, report);
  if (!waited.ok() || *waited == Waited::Alert) return waited;
  FERRO_TRY(during("tapping receive", driver.tap(platform::localized("btn_receive"))));
  return waitFor(
      driver,
      [&] {
        auto top = driver.topScreen();
        // The receive screen counts as ready only when its key field is shown, because typing
        // starts there.
        return top && top->screenName() == kReceiveScreenName && shownTextField(top->view()) != nullptr;
      },
      options.stepTimeout, "the receive screen's key field", report);
}

Result<RoadReport> driveReceive(UiDriver& driver, const std::shared_ptr<fv::AppDelegate>& app, const std::string& key,
                                const RoadOptions& options) {
  using namespace steps;
  RoadReport report;
  report.key = key;
  auto waited = FERRO_TRY(openReceiveScreen(driver, app, options, report));
  if (waited == Waited::Alert) return report;

  // The wait just ended with a shown text field on the top screen, so one is found here.
  auto field = shownTextField(driver.topScreen()->view());
  // The field is tapped only when it does not already take typing.
  if (!field->isFirstResponder()) {
    FERRO_TRY(during("tapping the key field", driver.tap(static_cast<platform::View&>(*field))));
  }
  // One character at a time, as a person types; a typed key's middle dot
  // is one character of two bytes.
  for (const std::string& c : fv::KeyUtils::characters(key)) {
    FERRO_TRY(during("typing the key", driver.type(c)));
  }
  (void)driver.recordMoment("typed");
  FERRO_TRY(during("tapping start", driver.tap(platform::localized("btn_start"))));
  // startTaps is the total number of taps: with 3, two more taps follow the first, and their
  // outcome is ignored; 0 or 1 adds none.
  for (int tap = 1; tap < options.startTaps; ++tap) (void)driver.tap(platform::localized("btn_start"));
  return finishReceive(driver, options, report);
}

Result<RoadReport> finishReceive(UiDriver& driver, const RoadOptions& options, RoadReport& report) {
  using namespace steps;
  // The progress screen is waited for with the step timeout here, while finishSend uses the
  // transfer timeout.
  auto waited = FERRO_TRY(waitFor(
      driver, [&] { return topAs<fv::TransferProgress>(driver) || topAs<fv::TransferResult>(driver); },
      options.stepTimeout, "the progress screen", report));
  // After an alert, the screen the road ended on is recorded once the screens settle.
  if (waited == Waited::Alert) {
    noteWhereTheAlertLeft(driver, options, report);
    return report;
  }
  FERRO_TRY(finishOnResult(driver, options, report));
  // An alert noted on the result screen or on the way home also records where the road ended.
  if (!report.alert.empty()) noteWhereTheAlertLeft(driver, options, report);
  return report;
}

}  // namespace roads
