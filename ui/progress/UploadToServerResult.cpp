/*
 * Closes an upload that parked files on the server with one table: for a session neither cancelled
 * nor failed, the key section, the two-row options section and the file section; otherwise the
 * file section alone. A failure text, when the session has one, sits in the table header. File
 * rows with a path open an alert for preview or "open in"; the options rows open other screens or
 * a link share, of which one runs at a time. Table redraws are posted to the main loop and bound
 * weakly, so they drop out once the screen is gone.
 */
#include "ui/progress/UploadToServerResult.h"

#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/View.h"
#include "transfer/session/TransferFileInfo.h"
#include "transfer/sharing/WriteReviewAlert.h"
#include "ui/frame/LaterScreens.h"
#include "ui/friends/SendKeyCell.h"
#include "ui/progress/FailureTexts.h"
#include "ui/progress/ProgressSupport.h"
#include "ui/progress/ShareLinkCell.h"
#include "ui/progress/UTSRResultCell.h"
#include "ui/share/ShareKeySend2Server.h"

namespace fv {

namespace {

// Height given to a key-section row when the session holds no key.
constexpr double kServerResultNoKeyHeight = 22;

}  // namespace

UploadToServerResult::UploadToServerResult() : BaseController("UploadToServerResult") {}

UploadToServerResult::~UploadToServerResult() {
  // Detaches the file alert's delegate so a click after the screen is gone reaches nothing, and
  // stops any link share still running.
  if (av4SelectFile_) av4SelectFile_->setDelegate({});
  if (shareKeySend2Server_) shareKeySend2Server_->cancel();
}

std::shared_ptr<UploadToServerResult> UploadToServerResult::selfAsServerResult() {
  // Needs the screen to be owned by a shared_ptr, as the header's make_shared rule requires.
  return std::static_pointer_cast<UploadToServerResult>(shared_from_this());
}

// --- Life

void UploadToServerResult::viewDidLoad() {
  view()->setBackgroundColor(platform::Color::white());
  // The screen serves as the table's data source and delegate; the table sits above the bottom
  // bar.
  mainTableView_ = addTableAboveBottomBar(selfAsServerResult());
  // A failed transfer says why above its files, where it is read first.
  if (auto session = transferManager())
    if (const auto reason = sessionFailureText(*session))
      mainTableView_->setTableHeaderView(failureReasonHeader(*reason, mainTableView_->bounds().width()));

  BaseController::viewDidLoad();

  btnDone_ = addCentredBarButton(*bottomView(), "go_main");
  // The one way on from a result: Return and Escape both take it.
  btnDone_->setKeyEquivalent(platform::KeyEquivalent::ReturnAndEscape);
  // Return, Escape and a tap all lead to onPressedDone.
  btnDone_->addTarget(selfAsServerResult(), &UploadToServerResult::onPressedDone, platform::kControlEventTouchUpInside);

  setTitle(platform::localized("mvsnd_upload_to_server_title"));
  navigationItem().setBackBarButtonItem(platform::BarButtonItem::withTitle(""));
  // The review prompt follows only an upload that went well; viewWillDisappear takes it away.
  if (showsKeyAndOptions()) {
    writeReviewAlert_ = WriteReviewAlert::create();
    writeReviewAlert_->show();
  }
}

void UploadToServerResult::viewDidLoadBarbuttonItemLeft() { navigationItem().setHidesBackButton(true, true); }

void UploadToServerResult::viewWillDisappear(bool animated) {
  BaseController::viewWillDisappear(animated);
  if (writeReviewAlert_) writeReviewAlert_->dismiss(false);
}

void UploadToServerResult::willRotateToInterfaceOrientation(platform::InterfaceOrientation to,
                                                            platform::Duration duration) {
  BaseController::willRotateToInterfaceOrientation(to, duration);
  // Any rotation drops the running link share.
  cancelShare();
}

// Defers wholly to the base; onPressedDone gives up when this returns true.
bool UploadToServerResult::btnPressed() { return BaseController::btnPressed(); }

bool UploadToServerResult::showsKeyAndOptions() const {
  auto session = transferManager();
  // No session counts as an upload that did not go well.
  return session && !session->isCanceled() && !session->isFailed();
}

bool UploadToServerResult::hasKey() const { return !sessionKey().empty(); }

std::string UploadToServerResult::sessionKey() const {
  auto session = transferManager();
  // A missing key or session gives "", which hasKey reads as no key.
  return session ? session->key().value_or("") : std::string();
}

// --- Buttons, the link share and the file alert

void UploadToServerResult::cancelShare() {
  // Does nothing when no share runs; otherwise cancels it and drops it.
  if (!shareKeySend2Server_) return;
  shareKeySend2Server_->cancel();
  shareKeySend2Server_.reset();
}

void UploadToServerResult::onPressedDone() {
  // Any share is cancelled at once, but the return waits kDoneDelay; the weak binding skips it if
  // the screen is destroyed meanwhile.
  if (btnPressed()) return;
  cancelShare();
  platform::RunLoop::main()->schedule(
      kDoneDelay, platform::bindWeak(selfAsServerResult(), [](UploadToServerResult& screen) {
        screen.showModeSelector();
      }));
}

void UploadToServerResult::showModeSelector() {
  // Order: drop the share, pop to the root, reset the session, then dismiss this screen.
  cancelShare();
  if (auto navigation = navigationController()) navigation->popToRootViewController(true);
  if (auto session = transferManager()) session->reset();
  dismissViewController(true);
}

void UploadToServerResult::didSelectSendLink(const platform::Rect& rect) {
  cancelShare();
  auto session = transferManager();
  if (!session) return;
  shareKeySend2Server_ = ShareKeySend2Server::create();
  shareKeySend2Server_->setParent(selfAsServerResult());
  // A session with no key or link passes "" to the share.
  shareKeySend2Server_->setKey(session->key().value_or(""));
  shareKeySend2Server_->setExpireTime(session->getExpiresTime());
  shareKeySend2Server_->setFullUrl(session->getLink().value_or(""));
  // Only the files that went up whole count, and none of an upload that
  // did not go well.
  std::int32_t count = 0;
  std::uint64_t size = 0;
  // Example: sizes 1000/1000, 500/1000 and 1000/1000 give count 2 and size 2000; a cancelled or
  // failed session gives 0 and 0.
  if (!session->isCanceled() && !session->isFailed()) {
    for (const auto& file : session->getFiles()) {
      const auto [transferred, total] = file->sizes();
      if (transferred != total) continue;
      ++count;
      size += total;
    }
  }
  shareKeySend2Server_->setFilesCount(count);
  shareKeySend2Server_->setFileSize(size);
  shareKeySend2Server_->startFromRect(rect);
}

void UploadToServerResult::onSelectedFile(const platform::Url& url, const platform::IndexPath& path) {
  // The previous alert loses its delegate first, so its late clicks cannot be taken for the new
  // one's.
  if (av4SelectFile_) {
    av4SelectFile_->setDelegate({});
    av4SelectFile_.reset();
  }
  av4SelectFile_ =
      TRAlertView::showFor<UTSRAlertView>(std::weak_ptr<platform::AlertViewDelegate>(selfAsServerResult()), url, path);
}

void UploadToServerResult::clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) {
  // Clicks on any alert but the current file alert are ignored.
  if (&alert != av4SelectFile_.get()) return;
  // URL and row are copied out before the reset releases the alert.
  const auto url = av4SelectFile_->url;
  const auto path = av4SelectFile_->indexPath;
  av4SelectFile_.reset();
  // Reloading the row clears its selection before the file is opened.
  if (path) drawReloadmainTableView(path);
  if (buttonIndex == kButtonPreview) openOrPreviewWithUrl(url);
  if (buttonIndex == kButtonOpenIn) showInFolderOrOpenInWithUrl(url);
}

void UploadToServerResult::dismissAlertDialog(platform::AlertView& alert) {
  // Every alert handed here is closed as if button 0 were pressed, with no animation.
  alert.dismissWithClickedButtonIndex(0, false);
}

void UploadToServerResult::TransferManagerUpdatedTypedKey() { drawReloadmainTableView(std::nullopt); }

void UploadToServerResult::drawReloadmainTableView(const std::optional<platform::IndexPath>& path) {
  // Runs later on the main loop; a null path reloads the whole table.
  platform::RunLoop::main()->post(platform::bindWeak(selfAsServerResult(), [path](UploadToServerResult& screen) {
    auto& table = screen.mainTableView_;
    if (!table) return;
    if (!path) {
      table->reloadData();
      return;
    }
    // A path made stale by a change in sections or rows, such as three sections becoming one, is
    // skipped rather than reloaded.
    if (path->section >= table->numberOfSections() || path->row >= table->numberOfRowsInSection(path->section))
      return;
    table->beginUpdates();
    table->reloadRowsAtIndexPaths({*path}, platform::TableViewRowAnimation::None);
    table->endUpdates();
  }));
}

// --- The table

int UploadToServerResult::numberOfSectionsInTableView(platform::TableView&) { return showsKeyAndOptions() ? 3 : 1; }

int UploadToServerResult::numberOfRowsInSection(platform::TableView&, int section) {
  if (section == filesSection()) {
    auto session = transferManager();
    return session ? static_cast<int>(session->getFiles().size()) : 0;
  }
  // The key section has one row only when a key exists; the options section always has two.
  if (section == kSectionKey) return hasKey() ? 1 : 0;
  return 2;
}

std::optional<std::string> UploadToServerResult::titleForHeaderInSection(platform::TableView& table, int section) {
  if (section == filesSection())
    return platform::localized("upsr_filelist_subtitle",
                               {{"FILE_CNT", std::to_string(numberOfRowsInSection(table, section))}});
  if (section == kSectionKey) return platform::localized("mvsnd_sendto_key_subtitle");
  return platform::localized("additional_options");
}

std::optional<double> UploadToServerResult::heightForRowAtIndexPath(platform::TableView&,
                                                                    const platform::IndexPath& path) {
  if (path.section == filesSection()) return UTSRResultCell::getHeight();
  if (path.section == kSectionKey) return hasKey() ? UTSRKeyCell::getHeight() : kServerResultNoKeyHeight;
  // Options rows: kRowSendKey, else the share-link row.
  return path.row == kRowSendKey ? SendKeyCell::getHeight() : ShareLinkCell::getHeight();
}

bool UploadToServerResult::isOpenable(int row) const {
  auto session = transferManager();
  if (!session) return false;
  const auto files = session->getFiles();
  // Out-of-range rows are never openable; a file is openable only when its path is set.
  return row >= 0 && static_cast<std::size_t>(row) < files.size() && files[static_cast<std::size_t>(row)]->path();
}

std::shared_ptr<platform::TableViewCell> UploadToServerResult::cellForRowAtIndexPath(
    platform::TableView& table, const platform::IndexPath& path) {
  auto session = transferManager();
  if (path.section == filesSection()) {
    auto cell = std::dynamic_pointer_cast<UTSRResultCell>(table.dequeueReusableCell(UTSRResultCell::getIdentifier()));
    if (!cell) cell = std::make_shared<UTSRResultCell>();
    const auto files = session ? session->getFiles() : TransferManager::FileList{};
    // An out-of-range row gets a blank cell; with no session the list is empty, so session is
    // non-null below.
    if (path.row < 0 || static_cast<std::size_t>(path.row) >= files.size()) return cell;
    const auto& file = files[static_cast<std::size_t>(path.row)];
    const auto [transferred, total] = file->sizes();
    cell->setFileName(file->name(), transferred, total, file->thumbnail(), session->isCanceled(),
                      session->isFailed());
    showOpenable(*cell, isOpenable(path.row));
    return cell;
  }
  if (path.section == kSectionKey) {
    auto cell = std::dynamic_pointer_cast<UTSRKeyCell>(table.dequeueReusableCell(UTSRKeyCell::getIdentifier()));
    if (!cell) cell = std::make_shared<UTSRKeyCell>();
    // Parent and transfer type are set on every use, since the cell may be reused.
    cell->setParent(std::static_pointer_cast<BaseController>(selfAsServerResult()));
    cell->setTransferType(static_cast<int>(TransferMode::UploadToServer));
    if (session) {
      // The key as a person types it, once its words are kept with it.
      cell->setKey(session->typedKey().value_or(session->key().value_or("")));
      cell->setExpirationTime(session->getExpiresTime());
      cell->setLink(session->getLink());
    }
    return cell;
  }
  if (path.row == kRowSendKey) {
    auto cell = table.dequeueReusableCell(SendKeyCell::getIdentifier());
    return cell ? cell : std::make_shared<SendKeyCell>();
  }
  auto cell = table.dequeueReusableCell(ShareLinkCell::getIdentifier());
  return cell ? cell : std::make_shared<ShareLinkCell>();
}

std::optional<platform::IndexPath> UploadToServerResult::willSelectRowAtIndexPath(platform::TableView&,
                                                                                  const platform::IndexPath& path) {
  // File rows that cannot be opened refuse selection; other rows always accept it.
  if (path.section == filesSection() && !isOpenable(path.row)) return std::nullopt;
  return path;
}

void UploadToServerResult::didSelectRowAtIndexPath(platform::TableView& table, const platform::IndexPath& path) {
  if (path.section == filesSection()) {
    if (!isOpenable(path.row)) return;
    const auto files = transferManager()->getFiles();
    // isOpenable has just held, so the session exists and the row's path is set.
    onSelectedFile(platform::Url::fileUrl(*files[static_cast<std::size_t>(path.row)]->path()), path);
    return;
  }
  const std::string key = sessionKey();
  if (path.section == kSectionKey) {
    // A missing hook, or a hook that returns no screen, opens nothing.
    if (LaterScreens::shared().keyHelp)
      if (auto help = LaterScreens::shared().keyHelp(LaterScreens::KeyHelpFrom::UploadToServerResult, key))
        presentInNavigation(help);
  } else if (path.row == kRowSendKey) {
    if (LaterScreens::shared().sendKey)
      if (auto sendKey = LaterScreens::shared().sendKey(key)) presentInNavigation(sendKey);
  } else {
    const auto superview = table.superview();
    // The row's rect goes into the superview's coordinates, the space the share sheet opens from.
    didSelectSendLink(table.convertRectTo(table.rectForRowAtIndexPath(path), superview.get()));
  }
  // The row's selection goes before this returns.
  if (path.row < table.numberOfRowsInSection(path.section)) table.reloadRowsAtIndexPaths(
      {path}, platform::TableViewRowAnimation::None);
}

}  // namespace fv
