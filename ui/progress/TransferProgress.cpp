/*
 * Drives the progress screen from the session's reports. TransferManagerOnNotify sorts each report
 * into a full table reload, a scroll to the file just begun, or a redraw of the one visible row it
 * concerns; each of these is posted to the main run loop through bindWeak. takeSessionEnd can be
 * reached from a final report or from viewWillAppear, acts once behind ended_, and schedules the
 * next screen kLeaveDelay later unless the wrong-key alert comes first. The stop and wrong-key
 * alerts share clickedButtonAtIndex and are told apart by pointer, not by tag. Every table
 * callback reads the session's current file list, so rows follow the session rather than a copy.
 */
#include "ui/progress/TransferProgress.h"

#include "analytics/StatusEvent.h"
#include "data/base/InternalStorageUtils.h"
#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/View.h"
#include "transfer/session/TransferFileInfo.h"
#include "ui/frame/LaterScreens.h"
#include "ui/progress/ProgressSupport.h"
#include "ui/progress/TransferResult.h"
#include "ui/progress/UTSPProgressCell.h"

namespace fv {

namespace {

constexpr double kProgressBottomBarHeight = 44;
constexpr double kSpinnerSide = 20;

// Only sends to devices and receives are followed; reports of any other mode neither redraw nor
// end this screen.
bool followsProgress(TransferMode mode) { return mode == TransferMode::SendToDevices || mode == TransferMode::Receive; }

}  // namespace

TransferProgress::TransferProgress() : BaseController("TransferProgress") {}

// Detaches this screen from any alert it still holds, so that alert no longer calls back into it.
TransferProgress::~TransferProgress() {
  for (const auto& alert : {alertStop_, alertWrongKey_})
    if (alert) alert->setDelegate({});
}

void TransferProgress::install() {
  // Registers a factory, so each call of LaterScreens::shared().transferProgress() makes a new
  // screen; the tests call install() before they build any screen.
  LaterScreens::shared().transferProgress = []() -> LaterScreens::Screen {
    return std::make_shared<TransferProgress>();
  };
}

// shared_from_this works only once the screen is owned by a shared_ptr, which is why it must be
// made with std::make_shared; the cast gives back the derived type.
std::shared_ptr<TransferProgress> TransferProgress::selfAsProgress() {
  return std::static_pointer_cast<TransferProgress>(shared_from_this());
}

// A receive row shows the saved path with every "downloads/" prefix removed, so
// "downloads/album/file0.txt" shows as "album/file0.txt"; a file with no path shows an empty
// string.
std::string TransferProgress::rowText(TransferMode mode, const TransferFileInfo& file) {
  if (mode == TransferMode::SendToDevices) return file.name();
  return platform::replaceAll(file.path().value_or(""),
                              platform::format("%@/", InternalStorageUtils::getDefaultDownloadDirectory()), "");
}

// --- Life

void TransferProgress::viewDidLoad() {
  view()->setBackgroundColor(platform::Color::white());
  mainTableView_ = addTableAboveBottomBar(selfAsProgress());

  BaseController::viewDidLoad();

  activityIndicator_ = std::make_shared<platform::ActivityIndicator>(platform::ActivityIndicatorStyle::Gray);
  activityIndicator_->setHidesWhenStopped(true);
  // The spinner sits 12 points in from the left and is centred in the 44-point bar: (44 - 20) / 2
  // = 12 points from the top.
  activityIndicator_->setFrame(platform::Rect{12, (kProgressBottomBarHeight - kSpinnerSide) / 2, kSpinnerSide,
                                              kSpinnerSide});
  bottomView()->addSubview(activityIndicator_);
  btnCancel_ = addCentredBarButton(*bottomView(), "btn_stop");
  // Escape acts like a tap on the stop button.
  btnCancel_->setKeyEquivalent(platform::KeyEquivalent::Escape);
  btnCancel_->setTintColor(platform::Color::rgb255(197, 18, 54));
  btnCancel_->setTitleColor(platform::Color::rgb255(197, 18, 54));
  btnCancel_->setOpaque(true);
  // A tap goes through onPressedCancel, which asks for confirmation before anything is stopped.
  btnCancel_->addTarget(selfAsProgress(), &TransferProgress::onPressedCancel, platform::kControlEventTouchUpInside);

  setTitle(platform::localized("mv_transfer_progress_title"));
  // An empty back title means a screen pushed above this one shows its back button with no text.
  navigationItem().setBackBarButtonItem(platform::BarButtonItem::withTitle(""));
}

// Hides the back button, animated, in place of the base class's left item.
void TransferProgress::viewDidLoadBarbuttonItemLeft() { navigationItem().setHidesBackButton(true, true); }

void TransferProgress::viewWillAppear(bool animated) {
  BaseController::viewWillAppear(animated);
  // With no rows yet, the session is taken to be still connecting, so the spinner runs; once there
  // are rows it stops.
  if (rowCount() == 0) {
    showConnecting();
  } else {
    hideConnecting();
  }
  // The session's final report went to the screen before this one when the
  // session ended before this screen took over.
  if (auto session = transferManager(); session && session->isFinished() && followsProgress(session->type()))
    takeSessionEnd();
}

void TransferProgress::viewWillDisappear(bool animated) {
  BaseController::viewWillDisappear(animated);
  // Stops the spinner so it is not left running on a hidden screen.
  hideConnecting();
}

bool TransferProgress::btnPressed() { return BaseController::btnPressed(); }

void TransferProgress::showConnecting() {
  if (activityIndicator_) activityIndicator_->startAnimating();
}

void TransferProgress::hideConnecting() {
  if (activityIndicator_) activityIndicator_->stopAnimating();
}

// --- The session

int TransferProgress::rowCount() const {
  // No session counts as zero rows, which viewWillAppear reads as still connecting.
  auto session = transferManager();
  return session ? static_cast<int>(session->getFiles().size()) : 0;
}

void TransferProgress::TransferManagerOnNotify(TaskState state, DetailedState detailedState,
                                               const platform::Value& object) {
  // The base class handles every report first, whatever this screen then does with it.
  BaseController::TransferManagerOnNotify(state, detailedState, object);
  auto session = transferManager();
  // Once the end has been taken, or for a mode this screen does not follow, reports are dropped
  // before they are counted in redrawCounts_.reports.
  if (!session || ended_ || !followsProgress(session->type())) return;
  ++redrawCounts_.reports;
  // currentIndex can be negative before any file begins; the scroll below skips such a value, and
  // no visible row can match it.
  const int current = session->currentIndex();
  switch (detailedState) {
    case DetailedState::PreparingUpdatedFileList:
      // A new file list reloads the whole table; nullopt stands for no single row.
      drawReloadMainTableView(std::nullopt);
      break;
    case DetailedState::TransferringStartNewFile:
      hideConnecting();
      // A new file means the session has connected, so the spinner stops and the file's row is
      // scrolled to the top.
      if (current >= 0) drawAutoScrollMainTableView(platform::IndexPath{0, current});
      break;
    case DetailedState::TransferringActive: {
      const platform::IndexPath path{0, current};
      // A byte report posts a redraw only when its row is among the visible rows; for row 10 while
      // rows 0 to 9 are shown, nothing is posted.
      for (const auto& visible : mainTableView_ ? mainTableView_->indexPathsForVisibleRows()
                                                : std::vector<platform::IndexPath>{})
        if (visible == path) {
          drawReloadMainTableView(path);
          break;
        }
      break;
    }
    default:
      break;
  }
  if (state != TaskState::Finished) return;
  // A send's end is its final report outside the three progress reports; a
  // receive ends at any final report.
  if (session->type() == TransferMode::SendToDevices &&
      (detailedState == DetailedState::PreparingUpdatedFileList ||
       detailedState == DetailedState::TransferringActive || detailedState == DetailedState::TransferringStartNewFile))
    return;
  // Runs at most once per screen: takeSessionEnd sets ended_, and the guard above then drops every
  // later report.
  takeSessionEnd();
}

void TransferProgress::takeSessionEnd() {
  // Both the final report and viewWillAppear can call this; the flag turns the second call into a
  // no-op.
  if (ended_) return;
  ended_ = true;
  // An open stop alert is closed first, so its button cannot be pressed against a session that has
  // already ended.
  dismissStopAlert();
  auto session = transferManager();
  // A wrong key shows only its alert; leaving waits for the alert's button.
  if (session && session->type() == TransferMode::Receive && session->isReceivedWrongKeyEvent()) {
    showWrongKeyAlert();
    return;
  }
  dismissModalView();
  // A receive that never listed a file goes back to the receive screen instead of showing an empty
  // result.
  if (session && session->type() == TransferMode::Receive && session->getFiles().empty()) {
    showDownloadFileSelectorOnMainThread(kLeaveDelay);
  } else {
    showTransferResultOnMainThread(kLeaveDelay);
  }
}

void TransferProgress::TransferManagerSavedToPhotosAlbum(int index) {
  // Indexes outside the table's rows, such as -1 or 30 when there are 30 rows, are ignored.
  if (!mainTableView_ || index < 0 || index >= mainTableView_->numberOfRowsInSection(0)) return;
  drawReloadMainTableView(platform::IndexPath{0, index});
}

// --- Stop and the wrong key

void TransferProgress::onPressedCancel() {
  // When btnPressed returns true, no alert is shown.
  if (btnPressed()) return;
  // Any earlier stop alert is closed first, so alertStop_ holds at most one.
  dismissStopAlert();
  alertStop_ = showStopTransferAlert(std::weak_ptr<platform::AlertViewDelegate>(selfAsProgress()), kAlertStopTag);
}

void TransferProgress::dismissStopAlert() {
  dismissSilently(alertStop_);
}

void TransferProgress::showWrongKeyAlert() {
  // A key that names files it cannot open (words that do not match, a
  // damaged link, an encrypted key's digits alone) says why in its words.
  auto session = transferManager();
  // A session that names a specific key failure shows that reason; otherwise the general wrong-key
  // message is used.
  const std::optional<std::string> why = session ? session->keyFailure() : std::nullopt;
  alertWrongKey_ = std::make_shared<platform::AlertView>(
      platform::localized("altdlg_wrong_key_by_main_title"),
      why.value_or(platform::localized("altdlg_wrong_key_by_main_message")),
      std::weak_ptr<platform::AlertViewDelegate>(selfAsProgress()), platform::localized("btn_confirm"));
  // The tag lets callers outside this screen tell the two alerts apart; this screen compares
  // pointers instead.
  alertWrongKey_->setTag(kAlertWrongKeyTag);
  alertWrongKey_->show();
}

void TransferProgress::clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) {
  auto session = transferManager();
  // Each alert is matched by identity, and its pointer is cleared before anything else happens.
  if (&alert == alertStop_.get()) {
    alertStop_.reset();
    // A session that ended meanwhile is not cancelled after the fact.
    if (buttonIndex != 1 || ended_ || !session || session->isFinished()) return;
    // Button 1 confirms the stop: the click code for the session's mode is recorded, then the
    // matching cancel call runs.
    if (session->type() == TransferMode::SendToDevices) {
      StatusEvent::sharedInstance().onClick(static_cast<std::int32_t>(StatusEventClickCode::StopSend));
      session->cancelUpload2Device();
    } else {
      StatusEvent::sharedInstance().onClick(static_cast<std::int32_t>(StatusEventClickCode::StopRecv));
      session->cancelDownload();
    }
    return;
  }
  if (&alert == alertWrongKey_.get()) {
    alertWrongKey_.reset();
    dismissModalView();
    // A receive begun by typing a key returns to the receive screen. Any other receive pops to the
    // root and resets the session.
    if (session && session->isStartReceiveByKey()) {
      showDownloadFileSelectorOnMainThread(kLeaveDelay);
      return;
    }
    if (auto navigation = navigationController()) navigation->popToRootViewController(true);
    if (session) session->reset();
  }
}

// --- Redraws

void TransferProgress::drawReloadMainTableView(const std::optional<platform::IndexPath>& path) {
  // The redraw runs later on the main run loop, bound to the screen through bindWeak rather than
  // held by the report that asked for it.
  platform::RunLoop::main()->post(platform::bindWeak(
      selfAsProgress(), [path](TransferProgress& screen) { screen.drawReloadMainTableViewThread(path); }));
}

void TransferProgress::drawReloadMainTableViewThread(const std::optional<platform::IndexPath>& path) {
  if (!mainTableView_) return;
  // The remembered cell is locked at redraw time, so a cell that has already been freed counts as
  // none; the lambda refills a cell from the row's file.
  redrawProgressRow(*mainTableView_, path, utspProgressCell_.lock(),
                    [this, path](UTSPProgressCell& cell) { fillCell(cell, path->row); });
}

void TransferProgress::drawAutoScrollMainTableView(const platform::IndexPath& path) {
  platform::RunLoop::main()->post(platform::bindWeak(selfAsProgress(), [path](TransferProgress& screen) {
    // The row is checked against the row count when the post runs, not when the report came, since
    // the list may have changed in between.
    if (screen.mainTableView_ && path.row < screen.mainTableView_->numberOfRowsInSection(0))
      screen.mainTableView_->scrollToRowAtIndexPath(path, platform::TableViewScrollPosition::Top, true);
  }));
}

// --- Ways out

void TransferProgress::showTransferResult() {
  // Pushes the result screen, then dismisses what this screen presents and stops the spinner.
  if (auto navigation = navigationController())
    navigation->pushViewController(std::make_shared<TransferResult>(), true);
  dismissViewController(true);
  hideConnecting();
}

void TransferProgress::showTransferResultOnMainThread(platform::Duration delay) {
  // Scheduled kLeaveDelay later (half a second); the tests wait this out by advancing 0.6 seconds.
  platform::RunLoop::main()->schedule(
      delay, platform::bindWeak(selfAsProgress(), [](TransferProgress& screen) { screen.showTransferResult(); }));
}

void TransferProgress::showDownloadFileSelector() {
  // The session is reset before popping back, so the receive screen returned to finds the session
  // in mode None.
  if (auto session = transferManager()) session->reset();
  if (auto navigation = navigationController()) navigation->popViewController(true);
  dismissViewController(true);
  hideConnecting();
}

void TransferProgress::showDownloadFileSelectorOnMainThread(platform::Duration delay) {
  platform::RunLoop::main()->schedule(
      delay, platform::bindWeak(selfAsProgress(), [](TransferProgress& screen) { screen.showDownloadFileSelector(); }));
}

// --- The table

int TransferProgress::numberOfRowsInSection(platform::TableView&, int) { return rowCount(); }

std::optional<std::string> TransferProgress::titleForHeaderInSection(platform::TableView&, int) {
  auto session = transferManager();
  // A session that is not a send, or no session at all, gets the receiving header.
  const bool send = session && session->type() == TransferMode::SendToDevices;
  return platform::localized(send ? "trans_mode_send" : "trans_mode_receive");
}

std::optional<double> TransferProgress::heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) {
  return UTSPProgressCell::height();
}

// Copies the file list, checks the row against it and counts a row redraw only when a cell is
// actually filled.
void TransferProgress::fillCell(UTSPProgressCell& cell, int row) {
  auto session = transferManager();
  if (!session) return;
  const auto files = session->getFiles();
  if (row < 0 || static_cast<std::size_t>(row) >= files.size()) return;
  ++redrawCounts_.rowRedraws;
  const auto& file = files[static_cast<std::size_t>(row)];
  // sizes() gives the transferred and total bytes; for example, 500 and 1000 show as "500 bytes /
  // 1.0 kB" and 50 %.
  const auto [transferred, total] = file->sizes();
  cell.setFileName(rowText(session->type(), *file), transferred, total, file->thumbnail());
}

std::shared_ptr<platform::TableViewCell> TransferProgress::cellForRowAtIndexPath(platform::TableView& table,
                                                                                 const platform::IndexPath& path) {
  // Reuses the dequeued cell when it is a progress cell; otherwise a new one is made.
  auto cell = std::dynamic_pointer_cast<UTSPProgressCell>(table.dequeueReusableCell(UTSPProgressCell::identifier()));
  if (!cell) cell = std::make_shared<UTSPProgressCell>();
  fillCell(*cell, path.row);
  // Rows never take taps, and willSelectRowAtIndexPath also refuses every selection.
  cell->setUserInteractionEnabled(false);
  cell->setIndexPath(path);
  // The last cell handed out is remembered weakly, so a redraw can reach it in place while the
  // table still keeps it.
  utspProgressCell_ = cell;
  return cell;
}

}  // namespace fv
