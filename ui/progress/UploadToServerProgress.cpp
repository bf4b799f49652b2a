/*
 * Shows an upload to the server while it runs: a key table above a file table, a stop button in
 * the bottom bar, and a hand-over to the result screen once the session finishes. Session notices
 * arrive in TransferManagerOnNotify, which posts redraws and scrolls to the main run loop. Each
 * posted task is bound weakly, so one that runs after the screen is gone does nothing. The screen
 * is the data source and delegate of both tables and tells them apart by address. ended_ is set
 * once, by whichever of viewWillAppear or a finished notice comes first, and after that the screen
 * ignores later notices and the stop button.
 */
#include "ui/progress/UploadToServerProgress.h"

#include "analytics/StatusEvent.h"
#include "platform/core/Mutex.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/View.h"
#include "transfer/session/TransferFileInfo.h"
#include "ui/frame/BarLayout.h"
#include "ui/frame/LaterScreens.h"
#include "ui/progress/ProgressSupport.h"
#include "ui/progress/UTSPProgressCell.h"
#include "ui/progress/UploadToServerResult.h"

namespace fv {

namespace {

// Height taken for the bottom bar when the file table is built, and in drawMainLayout when
// bottomView() gives none.
constexpr double kUploadBottomBarHeight = 44;
// Passed to topBelowBars to place the key table's top in drawMainLayout.
constexpr double kUploadKeyTableTabletTop = 64;
// The tables' gap to the bottom bar after a key redraw.
constexpr double kUploadKeyRedrawBottomGap = 4;

}  // namespace

UploadToServerProgress::UploadToServerProgress() : BaseController("UploadToServerProgress") {}

UploadToServerProgress::~UploadToServerProgress() {
  // A stop alert still on screen is given an empty delegate here, so it no longer points back at
  // this screen.
  if (alertStop_) alertStop_->setDelegate({});
}

// Registers the factory other screens use to open this one; make_shared matters because
// selfAsUploadProgress relies on shared_from_this.
void UploadToServerProgress::install() {
  LaterScreens::shared().uploadToServerProgress = []() -> LaterScreens::Screen {
    return std::make_shared<UploadToServerProgress>();
  };
}

// Valid only while a shared_ptr owns the screen, as the factory in install makes sure.
std::shared_ptr<UploadToServerProgress> UploadToServerProgress::selfAsUploadProgress() {
  return std::static_pointer_cast<UploadToServerProgress>(shared_from_this());
}

// --- Life

void UploadToServerProgress::viewDidLoad() {
  const platform::Rect bounds = view()->bounds();
  view()->setBackgroundColor(platform::Color::white());
  const auto me = selfAsUploadProgress();
  // Both tables get the screen as weak data source and delegate; the table callbacks below tell
  // them apart by comparing table addresses.
  auto makeTable = [&](platform::Rect frame) {
    auto table = std::make_shared<platform::TableView>(frame);
    table->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
    table->setDataSource(std::weak_ptr<platform::TableViewDataSource>(me));
    table->setDelegate(std::weak_ptr<platform::TableViewDelegate>(me));
    return table;
  };
  // The file table first: it is the one the bars push down.
  mainTableViewFiles_ = makeTable(platform::Rect{0, kKeyTableEmptyHeight, bounds.width(),
                                                 bounds.height() - kKeyTableEmptyHeight - kUploadBottomBarHeight});
  mainTableViewFiles_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth |
                                           platform::kAutoresizingFlexibleHeight);
  view()->addSubview(mainTableViewFiles_);
  // Added after the file table, so it lies above it where they overlap; it never scrolls, since it
  // holds at most one row.
  mainTableViewKey_ = makeTable(platform::Rect{0, 0, bounds.width(), kKeyTableEmptyHeight});
  mainTableViewKey_->setScrollEnabled(false);
  view()->addSubview(mainTableViewKey_);

  // Runs after both tables exist and before the stop button is placed on bottomView().
  BaseController::viewDidLoad();

  btnCancel_ = addCentredBarButton(*bottomView(), "btn_stop");
  // Escape presses stop as well; the red title and tint mark it as ending the upload.
  btnCancel_->setKeyEquivalent(platform::KeyEquivalent::Escape);
  btnCancel_->setTintColor(platform::Color::rgb255(197, 18, 54));
  btnCancel_->setTitleColor(platform::Color::rgb255(197, 18, 54));
  btnCancel_->addTarget(me, &UploadToServerProgress::onPressedCancel, platform::kControlEventTouchUpInside);

  setTitle(platform::localized("mvsnd_upload_to_server_title"));
  // Screens pushed after this one show a back button without a title.
  navigationItem().setBackBarButtonItem(platform::BarButtonItem::withTitle(""));
}

// The back button is hidden, with animation, while this screen shows the upload.
void UploadToServerProgress::viewDidLoadBarbuttonItemLeft() { navigationItem().setHidesBackButton(true, true); }

void UploadToServerProgress::viewWillAppear(bool animated) {
  BaseController::viewWillAppear(animated);
  // Each time the screen appears the key table starts at its empty height, with the file table's
  // top just below it; drawMainLayout in viewDidAppear then sets the key's real height.
  platform::Rect key = mainTableViewKey_->frame();
  mainTableViewKey_->setFrame(platform::Rect{key.minX(), key.minY(), key.width(), kKeyTableEmptyHeight});
  platform::Rect files = mainTableViewFiles_->frame();
  mainTableViewFiles_->setFrame(platform::Rect{files.minX(), kKeyTableEmptyHeight, files.width(), files.height()});
  // The upload's final report went to the screen before this one when it
  // ended before this screen took over.
  if (auto session = transferManager();
      session && session->isFinished() && session->type() == TransferMode::UploadToServer)
    takeSessionEnd();
}

void UploadToServerProgress::viewDidAppear(bool animated) {
  BaseController::viewDidAppear(animated);
  drawMainLayout();
}

// A true answer means the press is dropped, as onPressedCancel reads it.
bool UploadToServerProgress::btnPressed() { return BaseController::btnPressed(); }

// --- Layout

bool UploadToServerProgress::hasKey() const {
  // A key that is present but empty counts as none, so the key table shows no row.
  auto session = transferManager();
  return session && session->key() && !session->key()->empty();
}

int UploadToServerProgress::fileCount() const {
  auto session = transferManager();
  return session ? static_cast<int>(session->getFiles().size()) : 0;
}

// With a key this is the empty height plus the key cell's 102; without one, the empty height
// alone.
double UploadToServerProgress::keyTableHeight() const {
  return kKeyTableEmptyHeight + (hasKey() ? UTSRKeyCell::getHeight() : 0);
}

void UploadToServerProgress::drawMainLayout() {
  // Before viewDidLoad the tables do not exist, so nothing is laid out.
  if (!mainTableViewKey_) return;
  const platform::Rect bounds = view()->bounds();
  const double keyHeight = keyTableHeight();
  // The key table's top comes from topBelowBars; the file table starts at keyHeight from the
  // view's top and reaches down to the bottom bar.
  mainTableViewKey_->setFrame(platform::Rect{0, topBelowBars(kUploadKeyTableTabletTop), bounds.width(), keyHeight});
  // Falls back to 44 when there is no bottom bar view.
  const double bottom = bottomView() ? bottomView()->frame().height() : kUploadBottomBarHeight;
  mainTableViewFiles_->setFrame(platform::Rect{0, keyHeight, bounds.width(), bounds.height() - keyHeight - bottom});
}

// Reloads the key table on the main run loop, then animates both tables to the height the key now
// needs.
void UploadToServerProgress::drawReloadmainTableViewKey(const std::optional<platform::IndexPath>& path) {
  platform::RunLoop::main()->post(platform::bindWeak(selfAsUploadProgress(), [path](UploadToServerProgress& screen) {
    auto& table = screen.mainTableViewKey_;
    if (!table) return;
    // A path inside the table reloads that one row; no path, or a row past the current count,
    // reloads the whole table, which also picks up a changed row count.
    if (path && path->row < table->numberOfRowsInSection(0)) {
      table->reloadRowsAtIndexPaths({*path}, platform::TableViewRowAnimation::None);
    } else {
      table->reloadData();
    }
    const auto weakScreen = screen.weak_from_this();
    // The animation block holds the screen weakly too and does nothing once it is gone.
    platform::View::animate(kKeyLayoutAnimation, [weakScreen] {
      auto me = std::static_pointer_cast<UploadToServerProgress>(weakScreen.lock());
      if (!me) return;
      const platform::Rect bounds = me->view()->bounds();
      const double keyHeight = me->keyTableHeight();
      const platform::Rect key = me->mainTableViewKey_->frame();
      me->mainTableViewKey_->setFrame(platform::Rect{key.minX(), key.minY(), key.width(), keyHeight});
      // Here the file table ends 4 points above the bottom, not above the bottom bar's height as
      // in drawMainLayout.
      me->mainTableViewFiles_->setFrame(platform::Rect{0, keyHeight, bounds.width(),
                                                       bounds.height() - keyHeight - kUploadKeyRedrawBottomGap});
    });
  }));
}

// --- The session

void UploadToServerProgress::TransferManagerOnNotify(TaskState state, DetailedState detailedState,
                                                     const platform::Value& object) {
  // The base sees every notice, even after the end; this screen stops reacting once ended_ is set
  // or no session is left.
  BaseController::TransferManagerOnNotify(state, detailedState, object);
  auto session = transferManager();
  if (!session || ended_) return;
  const int current = session->currentIndex();
  switch (detailedState) {
    // A changed key reloads the whole key table, so the row count is asked again and the key row
    // can appear.
    case DetailedState::PreparingUpdatedKey:
      drawReloadmainTableViewKey(std::nullopt);
      return;
    case DetailedState::PreparingUpdatedFileList:
      drawReloadmainTableViewFiles(std::nullopt);
      return;
    // Progress of the current file redraws its row only while that row is on screen; other rows
    // are filled when they scroll in.
    case DetailedState::TransferringActive: {
      if (!mainTableViewFiles_) return;
      const platform::IndexPath path{0, current};
      for (const auto& visible : mainTableViewFiles_->indexPathsForVisibleRows())
        if (visible == path) {
          drawReloadmainTableViewFiles(path);
          break;
        }
      return;
    }
    case DetailedState::TransferringStartNewFile:
      // The main thread is this one: the scroll happens before returning.
      if (current >= 0 && mainTableViewFiles_ && current < mainTableViewFiles_->numberOfRowsInSection(0)) {
        // The same filesMutex_ is held around every redraw and scroll of the file table.
        platform::MutexLock lock(filesMutex_);
        mainTableViewFiles_->scrollToRowAtIndexPath(platform::IndexPath{0, current},
                                                    platform::TableViewScrollPosition::Top, true);
      }
      return;
    default:
      break;
  }
  // Only notices not handled above reach this line, so a finished session hands over to the result
  // screen from here.
  if (state == TaskState::Finished) takeSessionEnd();
}

// Runs at most once, from a finished notice or from viewWillAppear; the stop alert and any modal
// screen are closed first, and the result screen follows after kLeaveDelay.
void UploadToServerProgress::takeSessionEnd() {
  if (ended_) return;
  ended_ = true;
  dismissStopAlert();
  dismissModalView();
  showUploadToServerResultOnMainThread(kLeaveDelay);
}

// --- Stop

void UploadToServerProgress::onPressedCancel() {
  // A dropped press, or an upload that already ended, opens no alert; a previous stop alert is
  // closed first, so at most one is kept.
  if (btnPressed() || ended_) return;
  dismissStopAlert();
  alertStop_ = showStopTransferAlert(std::weak_ptr<platform::AlertViewDelegate>(selfAsUploadProgress()), kAlertStopTag);
}

void UploadToServerProgress::dismissStopAlert() {
  dismissSilently(alertStop_);
}

void UploadToServerProgress::clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) {
  // Answers only the stop alert it keeps, and forgets that alert whichever button was pressed.
  if (&alert != alertStop_.get()) return;
  alertStop_.reset();
  auto session = transferManager();
  // An upload that ended meanwhile is not cancelled after the fact.
  if (buttonIndex != 1 || ended_ || !session || session->isFinished()) return;
  // Button 1 confirms the stop: the click is counted as StopSend before the session cancels the
  // upload.
  StatusEvent::sharedInstance().onClick(static_cast<std::int32_t>(StatusEventClickCode::StopSend));
  session->cancelUpload2Server();
}

void UploadToServerProgress::dismissAlertDialog(platform::AlertView& alert) {
  // Called by UTSRKeyCell's copy-confirmation timer to close its alert: first button, no
  // animation.
  alert.dismissWithClickedButtonIndex(0, false);
}

// --- Redraws

void UploadToServerProgress::drawReloadmainTableViewFiles(const std::optional<platform::IndexPath>& path) {
  // Posted and bound weakly; under filesMutex_, redrawProgressRow gets the last file cell made and
  // a filler that sets a cell from the file at path's row.
  platform::RunLoop::main()->post(platform::bindWeak(selfAsUploadProgress(), [path](UploadToServerProgress& screen) {
    auto& table = screen.mainTableViewFiles_;
    if (!table) return;
    platform::MutexLock lock(screen.filesMutex_);
    redrawProgressRow(*table, path, screen.utspProgressCell_.lock(),
                      [&screen, path](UTSPProgressCell& cell) { screen.fillFileCell(cell, path->row); });
  }));
}

void UploadToServerProgress::drawAutoScrollmainTableViewFiles(const std::optional<platform::IndexPath>& path) {
  platform::RunLoop::main()->post(platform::bindWeak(selfAsUploadProgress(), [path](UploadToServerProgress& screen) {
    auto& table = screen.mainTableViewFiles_;
    // Nothing scrolls without a path or for a row outside the table.
    if (!table || !path || path->row < 0 || path->row >= table->numberOfRowsInSection(0)) return;
    platform::MutexLock lock(screen.filesMutex_);
    table->scrollToRowAtIndexPath(*path, platform::TableViewScrollPosition::Top, true);
  }));
}

// --- The way out

void UploadToServerProgress::showUploadToServerResult() {
  // The result screen is pushed before this one is dismissed; with no navigation controller only
  // the dismissal happens.
  if (auto navigation = navigationController())
    navigation->pushViewController(std::make_shared<UploadToServerResult>(), true);
  dismissViewController(true);
}

void UploadToServerProgress::showUploadToServerResultOnMainThread(platform::Duration delay) {
  // Waits `delay` on the main run loop; a screen gone by then shows nothing.
  platform::RunLoop::main()->schedule(delay, platform::bindWeak(selfAsUploadProgress(), [](UploadToServerProgress& s) {
                                        s.showUploadToServerResult();
                                      }));
}

// --- The tables

int UploadToServerProgress::numberOfRowsInSection(platform::TableView& table, int) {
  // One key row when the session has a non-empty key, none otherwise; the file table has one row
  // per session file.
  if (&table == mainTableViewKey_.get()) return hasKey() ? 1 : 0;
  return fileCount();
}

std::optional<std::string> UploadToServerProgress::titleForHeaderInSection(platform::TableView& table, int) {
  if (&table == mainTableViewKey_.get()) return platform::localized("mvsnd_sendto_key_subtitle");
  // The file count fills FILE_CNT, so three files put 3 in the header.
  return platform::localized("mvsnd_sendto_filelist_subtitle", {{"FILE_CNT", std::to_string(fileCount())}});
}

std::optional<double> UploadToServerProgress::heightForRowAtIndexPath(platform::TableView& table,
                                                                      const platform::IndexPath&) {
  // The key row is 102 high when a key exists and the empty height otherwise; every file row has
  // UTSPProgressCell's fixed height.
  if (&table == mainTableViewKey_.get()) return hasKey() ? UTSRKeyCell::getHeight() : kKeyTableEmptyHeight;
  return UTSPProgressCell::height();
}

void UploadToServerProgress::fillFileCell(UTSPProgressCell& cell, int row) const {
  auto session = transferManager();
  if (!session) return;
  const auto files = session->getFiles();
  // A missing session or a row outside the file list leaves the cell as it was.
  if (row < 0 || static_cast<std::size_t>(row) >= files.size()) return;
  const auto& file = files[static_cast<std::size_t>(row)];
  // sizes() gives the sent size and the total size, in that order.
  const auto [transferred, total] = file->sizes();
  cell.setFileName(file->name(), transferred, total, file->thumbnail());
}

std::shared_ptr<platform::TableViewCell> UploadToServerProgress::cellForRowAtIndexPath(
    platform::TableView& table, const platform::IndexPath& path) {
  auto session = transferManager();
  if (&table == mainTableViewKey_.get()) {
    // A new key cell is made with make_shared because UTSRKeyCell calls shared_from_this.
    auto cell = std::dynamic_pointer_cast<UTSRKeyCell>(table.dequeueReusableCell(UTSRKeyCell::getIdentifier()));
    if (!cell) cell = std::make_shared<UTSRKeyCell>();
    // Set on each call: the cell holds the screen weakly to present the QR code screen and to
    // close its copy alert.
    cell->setParent(std::static_pointer_cast<BaseController>(selfAsUploadProgress()));
    cell->setTransferType(static_cast<int>(TransferMode::UploadToServer));
    if (session) {
      // The key as a person types it, once its words are kept with it.
      cell->setKey(session->typedKey().value_or(session->key().value_or("")));
      // With neither key the empty string leaves the cell as setKey found it; the expiry is set
      // every time.
      cell->setExpirationTime(session->getExpiresTime());
    }
    // Kept as the key cell handed out last.
    utsrKeyCell_ = cell;
    return cell;
  }
  auto cell = std::dynamic_pointer_cast<UTSPProgressCell>(table.dequeueReusableCell(UTSPProgressCell::identifier()));
  if (!cell) cell = std::make_shared<UTSPProgressCell>();
  // File rows are filled from the session and take no touches; the last one made is kept for
  // redrawProgressRow.
  fillFileCell(*cell, path.row);
  cell->setUserInteractionEnabled(false);
  cell->setIndexPath(path);
  utspProgressCell_ = cell;
  return cell;
}

std::optional<platform::IndexPath> UploadToServerProgress::willSelectRowAtIndexPath(platform::TableView& table,
                                                                                    const platform::IndexPath& path) {
  // Only the key row can be selected; file rows return no path.
  if (&table == mainTableViewKey_.get()) return path;
  return std::nullopt;
}

void UploadToServerProgress::didSelectRowAtIndexPath(platform::TableView& table, const platform::IndexPath& path) {
  if (&table != mainTableViewKey_.get()) return;
  auto session = transferManager();
  // The help gets the session's raw key, not the typed form the cell shows.
  const std::string key = session ? session->key().value_or("") : std::string();
  // Help opens only when a keyHelp factory is registered and it returns a screen.
  if (LaterScreens::shared().keyHelp)
    if (auto help = LaterScreens::shared().keyHelp(LaterScreens::KeyHelpFrom::UploadToServerProgress, key))
      presentInNavigation(help);
  // The tapped key row is then redrawn through the posted reload.
  drawReloadmainTableViewKey(path);
}

}  // namespace fv
