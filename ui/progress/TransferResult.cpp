/*
 * The result screen after a send or a receive: a one-section table lists every file of the session
 * with its cancelled and failed marks. A header above the table gives the failure reason and any
 * received names saved otherwise than sent. Choosing an openable row raises a TRAlertView kept in
 * av4SelectFile_; its answer redraws that row and then previews the file or hands it on. The done
 * button waits kDoneDelay, returns to the root screen and resets the session. Table redraws are
 * posted to the main run loop through a weak binding, so a screen freed in the meantime is not
 * touched.
 */
#include "ui/progress/TransferResult.h"

#include "data/library/UTLMediaWriteToAlbum.h"
#include "engine/DownloadTask.h"
#include "platform/core/Strings.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/DownloadsFolder.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/View.h"
#include "transfer/session/TransferFileInfo.h"
#include "transfer/sharing/WriteReviewAlert.h"
#include "ui/progress/FailureTexts.h"
#include "ui/progress/ProgressSupport.h"
#include "ui/progress/TransferProgress.h"
#include "ui/progress/UTSPProgressCell.h"
#include "ui/progress/VCCTransferResult.h"

namespace fv {
namespace {

// The names a receive saved otherwise than they were sent, because they
// held characters that would make them read as other names on disk
// (DownloadTask::localFileName), as they are saved; none when there is none.
std::optional<std::string> renamedFilesText(const TransferManager& session) {
  // Only a receive can save names otherwise, so a send returns nothing at once.
  if (session.type() != TransferMode::Receive) return std::nullopt;
  std::string names;
  for (const auto& file : session.getFiles()) {
    const std::string sent = file->name();
    // A file with no path is skipped, as is one whose localFileName equals the name it was sent
    // under.
    if (!file->path() || DownloadTask::localFileName(sent) == sent) continue;
    // Rows are joined with ", ", so two renamed files read "first, second", each in the form the
    // progress rows show.
    names += (names.empty() ? "" : ", ") + TransferProgress::rowText(session.type(), *file);
  }
  if (names.empty()) return std::nullopt;
  // The joined list fills the NAMES placeholder of the localized sentence.
  return platform::localized("transfer_result_renamed", {{"NAMES", names}});
}

}  // namespace

TransferResult::TransferResult() : BaseController("TransferResult") {}

TransferResult::~TransferResult() {
  // Clearing the delegate keeps an alert that is still open from answering into a screen that no
  // longer exists.
  if (av4SelectFile_) av4SelectFile_->setDelegate({});
}

std::shared_ptr<TransferResult> TransferResult::selfAsResult() {
  return std::static_pointer_cast<TransferResult>(shared_from_this());
}

// --- Life

void TransferResult::viewDidLoad() {
  view()->setBackgroundColor(platform::Color::white());
  // The table is made before the header, because the header's width is taken from the table's
  // bounds.
  mainTableView_ = addTableAboveBottomBar(selfAsResult());
  // A failed transfer says why above its files, where it is read first;
  // a receive says there too which names it saved otherwise than sent.
  if (auto session = transferManager()) {
    std::vector<std::string> said;
    // The failure reason comes first and the renamed list second, one per line; with neither, no
    // header is set.
    if (const auto reason = sessionFailureText(*session)) said.push_back(*reason);
    if (const auto renamed = renamedFilesText(*session)) said.push_back(*renamed);
    if (!said.empty())
      mainTableView_->setTableHeaderView(
          failureReasonHeader(platform::join(said, "\n"), mainTableView_->bounds().width()));
  }

  BaseController::viewDidLoad();

  btnDone_ = addCentredBarButton(*bottomView(), "go_main");
  // The one way on from a result: Return and Escape both take it.
  btnDone_->setKeyEquivalent(platform::KeyEquivalent::ReturnAndEscape);
  // The target is this screen itself, through its shared pointer.
  btnDone_->addTarget(selfAsResult(), &TransferResult::onPressedDone, platform::kControlEventTouchUpInside);

  setTitle(platform::localized("mv_transfer_result_title"));
  navigationItem().setBackBarButtonItem(platform::BarButtonItem::withTitle(""));
  // The album writer reports on this view until viewWillDisappear passes it null.
  UTLMediaWriteToAlbum::sharedInstance()->showResultOn(view());
  auto session = transferManager();
  // The review prompt appears only when a session exists and it was neither cancelled nor failed.
  if (session && !session->isCanceled() && !session->isFailed()) {
    writeReviewAlert_ = WriteReviewAlert::create();
    writeReviewAlert_->show();
  }
}

// With the back button hidden, the done button is the only way off this screen.
void TransferResult::viewDidLoadBarbuttonItemLeft() { navigationItem().setHidesBackButton(true); }

void TransferResult::viewWillDisappear(bool animated) {
  BaseController::viewWillDisappear(animated);
  UTLMediaWriteToAlbum::sharedInstance()->showResultOn(nullptr);
  // The review prompt is dismissed without animation so that it does not outlive the screen.
  if (writeReviewAlert_) writeReviewAlert_->dismiss(false);
}

bool TransferResult::btnPressed() { return BaseController::btnPressed(); }

void TransferResult::TransferManagerSavedToPhotosAlbum(int index) {
  // An index outside the table's rows is ignored; for example, index 5 with three files redraws
  // nothing.
  if (!mainTableView_ || index < 0 || index >= mainTableView_->numberOfRowsInSection(0)) return;
  drawReloadMainTableView(platform::IndexPath{0, index});
}

// --- Buttons and the file alert

void TransferResult::onPressedDone() {
  // When the base class reports the press as already handled, nothing is scheduled.
  if (btnPressed()) return;
  // The weak binding means a screen freed during the 0.5-second wait never runs showModeSelector.
  platform::RunLoop::main()->schedule(
      kDoneDelay, platform::bindWeak(selfAsResult(), [](TransferResult& screen) { screen.showModeSelector(); }));
}

void TransferResult::showModeSelector() {
  if (auto navigation = navigationController()) navigation->popToRootViewController(true);
  dismissViewController(true);
  // The session is reset last, after the screen has left the navigation stack.
  if (auto session = transferManager()) session->reset();
}

void TransferResult::onSelectedFile(const platform::Url& url, const platform::IndexPath& path) {
  // Only one file alert exists at a time; the old one is silenced before it is replaced, so its
  // answer cannot reach this screen.
  if (av4SelectFile_) {
    av4SelectFile_->setDelegate({});
    av4SelectFile_.reset();
  }
  av4SelectFile_ = TRAlertView::showFor(std::weak_ptr<platform::AlertViewDelegate>(selfAsResult()), url, path);
}

void TransferResult::clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) {
  // Answers from any other alert are ignored.
  if (&alert != av4SelectFile_.get()) return;
  // The URL and the row are copied out before the reset, which may free the alert.
  const auto url = av4SelectFile_->url;
  const auto path = av4SelectFile_->indexPath;
  av4SelectFile_.reset();
  // The row is redrawn whichever button was pressed; Cancel does nothing more.
  if (path) drawReloadMainTableView(path);
  if (buttonIndex == kButtonPreview) openOrPreviewWithUrl(url);
  if (buttonIndex == kButtonOpenIn) showInFolderOrOpenInWithUrl(url);
}

void TransferResult::drawReloadMainTableView(const std::optional<platform::IndexPath>& path) {
  // The redraw is posted rather than run now, and it is dropped if the screen is gone by then.
  platform::RunLoop::main()->post(platform::bindWeak(selfAsResult(), [path](TransferResult& screen) {
    auto& table = screen.mainTableView_;
    if (!table) return;
    if (!path) {
      table->reloadData();
      return;
    }
    // The row is checked against the count when the post runs, since the rows may have changed by
    // then.
    if (path->row >= table->numberOfRowsInSection(0)) return;
    table->beginUpdates();
    table->reloadRowsAtIndexPaths({*path}, platform::TableViewRowAnimation::None);
    table->endUpdates();
  }));
}

// --- The table

int TransferResult::numberOfRowsInSection(platform::TableView&, int) {
  auto session = transferManager();
  // There is one row per session file; with no session the table is empty.
  return session ? static_cast<int>(session->getFiles().size()) : 0;
}

std::optional<std::string> TransferResult::titleForHeaderInSection(platform::TableView&, int) {
  auto session = transferManager();
  // Only SendToDevices reads as a send; any other mode, or no session, is titled as a receive.
  const bool send = session && session->type() == TransferMode::SendToDevices;
  return platform::localized(send ? "trans_mode_send" : "trans_mode_receive");
}

std::optional<std::string> TransferResult::titleForFooterInSection(platform::TableView&, int) {
  auto session = transferManager();
  // The footer appears only for a receive when the downloads folder is the host's own.
  if (!session || session->type() != TransferMode::Receive || !platform::downloadsFolderIsTheHosts()) return std::nullopt;
  return platform::localizedFormat("result_received_into", platform::downloadsFolder());
}

std::optional<double> TransferResult::heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) {
  return UTSPProgressCell::height();
}

std::pair<bool, bool> TransferResult::marksOf(int row) const {
  auto session = transferManager();
  // Rows before doneCount went through cleanly. With doneCount 2 on a failed session, rows 0 and 1
  // carry no mark and rows 2 onward are marked failed.
  if (!session || row < session->doneCount()) return {false, false};
  return {session->isCanceled(), session->isFailed()};
}

bool TransferResult::isOpenable(int row) const {
  auto session = transferManager();
  if (!session) return false;
  const auto files = session->getFiles();
  // A row outside the file list, or one whose file has no path, is never openable.
  if (row < 0 || static_cast<std::size_t>(row) >= files.size()) return false;
  if (!files[static_cast<std::size_t>(row)]->path()) return false;
  const auto [cancel, fail] = marksOf(row);
  // A sent file exists locally even if the send stopped, so it stays openable; a received file is
  // openable only with neither mark.
  return session->type() == TransferMode::SendToDevices || (!cancel && !fail);
}

std::shared_ptr<platform::TableViewCell> TransferResult::cellForRowAtIndexPath(platform::TableView& table,
                                                                               const platform::IndexPath& path) {
  // A reused cell is taken when it is a VCCTransferResult; otherwise a new one is made.
  auto cell = std::dynamic_pointer_cast<VCCTransferResult>(table.dequeueReusableCell(VCCTransferResult::identifier()));
  if (!cell) cell = std::make_shared<VCCTransferResult>();
  auto session = transferManager();
  const auto files = session ? session->getFiles() : TransferManager::FileList{};
  // A row outside the file list gets a blank cell rather than an out-of-range read.
  if (path.row < 0 || static_cast<std::size_t>(path.row) >= files.size()) return cell;
  const auto& file = files[static_cast<std::size_t>(path.row)];
  const auto [transferred, total] = file->sizes();
  const auto [cancel, fail] = marksOf(path.row);
  cell->setFileName(TransferProgress::rowText(session->type(), *file), transferred, total, file->thumbnail(), cancel,
                    fail);
  showOpenable(*cell, isOpenable(path.row));
  return cell;
}

std::optional<platform::IndexPath> TransferResult::willSelectRowAtIndexPath(platform::TableView&,
                                                                            const platform::IndexPath& path) {
  // Rows that cannot be opened cannot be selected at all.
  return isOpenable(path.row) ? std::optional<platform::IndexPath>(path) : std::nullopt;
}

void TransferResult::didSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath& path) {
  // The check is repeated here because the session and the file path are dereferenced below.
  if (!isOpenable(path.row)) return;
  const auto files = transferManager()->getFiles();
  onSelectedFile(platform::Url::fileUrl(*files[static_cast<std::size_t>(path.row)]->path()), path);
}

}  // namespace fv
