/*
 * Lists the successful sends straight to devices as groups built from one history query, with a
 * header row per group and one row per file. Pressing a group's send makes a GenSendFileList under
 * the HUD. Its completion either posts the "no file" alert or hands the files to the delegate.
 * Deleting goes through the shared DeleteKey, whose answer rereads the list in place on a tablet
 * and otherwise leaves it to the delegate. Closing cancels any resend and hides the HUD first.
 */
#include "ui/boxes/SentImmediatelyViewController.h"

#include <algorithm>

#include "data/db/HistoryDBUtils.h"
#include "data/files/Utils.h"
#include "engine/TaskState.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/Label.h"
#include "transfer/session/TransferMode.h"
#include "widgets/PGProgressHUD.h"

namespace fv {

namespace {
using HS = HistoryDBUtils;
}  // namespace

const std::vector<std::string>& SentImmediatelyViewController::columns() {
  // Allocated once and never destroyed, so the list stays valid even while static objects are
  // being torn down at exit.
  static const auto* list = new std::vector<std::string>{HS::kKey,          HS::kFilePath,          HS::kFileName,
                                                         HS::kFileLength,   HS::kSucceedCount,      HS::kThumbnailFilePath,
                                                         HS::kTransferredDatetime};
  return *list;
}

SentImmediatelyViewController::SentImmediatelyViewController()
    : HistoryBox("SentImmediatelyViewController") {}

// A resend still under way would otherwise report to a box that is going away.
SentImmediatelyViewController::~SentImmediatelyViewController() { cancelResend(); }

std::shared_ptr<SentImmediatelyViewController> SentImmediatelyViewController::self() {
  return std::static_pointer_cast<SentImmediatelyViewController>(shared_from_this());
}

void SentImmediatelyViewController::viewDidLoad() {
  FVUIModalViewController::viewDidLoad();
  const auto me = self();
  loadBox("menu_send_instantly", "sent_file_not_exist");
  btnDone()->setTarget(me, &SentImmediatelyViewController::onPressedDone);
  // The HUD is made before the history is read, so a send pressed on the first rows always finds
  // it.
  hudProgress_ = PGProgressHUD::initWithView(*view());
  view()->addSubview(hudProgress_);
  prepareHistory();
}

void SentImmediatelyViewController::onPressedDone() { dismissModalViewControllerAnimated(true); }

void SentImmediatelyViewController::cancelResend() {
  if (genSendFileList_) genSendFileList_->cancel();
  genSendFileList_.reset();
}

void SentImmediatelyViewController::dismissModalViewControllerAnimated(bool animated) {
  cancelResend();
  if (hudProgress_) hudProgress_->hide(true);
  dismissViewController(animated);
}

HistoryBox<FVUIModalViewController>::GroupReader SentImmediatelyViewController::groupReader() const {
  return [](HistoryThumbnailManager& thumbnails) {
    // Only rows sent in the send-to-devices mode that ended in the finished-success state are
    // read; failed or partial sends never show.
    const auto rows = HS::query(columns(), HS::getTransferModeString(static_cast<int>(TransferMode::SendToDevices)),
                                HS::getDetailedStateToString(code(DetailedState::FinishedSuccess)));
    // Groups follow runs of equal keys in query order, so keys A, B, A give three groups, not two.
    return groupByRunsOfKey(rows, thumbnails);
  };
}

void SentImmediatelyViewController::tableViewReload(const std::optional<platform::IndexPath>& path) {
  if (!mainTableView()) return;
  if (!path) {
    mainTableView()->reloadData();
  } else if (isVisibleRow(*path)) {
    mainTableView()->beginUpdates();
    mainTableView()->reloadRowsAtIndexPaths({*path}, platform::TableViewRowAnimation::None);
    mainTableView()->endUpdates();
  }
  // Runs after either kind of reload, including when the given row was not visible.
  refreshVisibleRows();
}

// --- The table

std::optional<std::string> SentImmediatelyViewController::titleForHeaderInSection(platform::TableView&, int) {
  // Each section gets the same one-space title.
  return std::string(" ");
}

std::optional<double> SentImmediatelyViewController::heightForRowAtIndexPath(platform::TableView&,
                                                                             const platform::IndexPath& path) {
  // Height is chosen by position (row 0 is the group's header), while the cell is chosen by the
  // row's box mode; the two agree only while each group's header is its first row.
  return path.row == 0 ? HeaderCell::getHeight() : SentImmediatelyItemCell::getHeight();
}

std::shared_ptr<platform::TableViewCell> SentImmediatelyViewController::cellForRowAtIndexPath(
    platform::TableView& table, const platform::IndexPath& path) {
  const platform::Dictionary& row = historys().at(path.section).at(path.row);
  if (boxRowText(row, kBoxMode) == kBoxModeHeader) {
    auto cell = std::dynamic_pointer_cast<HeaderCell>(table.dequeueReusableCell(HeaderCell::kIdentifier));
    if (!cell) cell = std::make_shared<HeaderCell>();
    cell->setParent(self());
    cell->setDelegate(std::weak_ptr<HeaderCellDelegate>(self()));
    cell->setKey(boxRowText(row, HS::kKey));
    // The header's look depends on whether sending is enabled for this box.
    cell->drawDateTaime(boxRowNumber(row, HS::kTransferredDatetime), isEnableSend_);
    return cell;
  }
  auto cell = std::dynamic_pointer_cast<SentImmediatelyItemCell>(
      table.dequeueReusableCell(SentImmediatelyItemCell::kIdentifier));
  if (!cell) cell = std::make_shared<SentImmediatelyItemCell>();
  const std::string filePath = boxRowText(row, HS::kFilePath);
  cell->setFileName(boxRowText(row, HS::kFileName),
                    static_cast<std::uint64_t>(std::max<std::int64_t>(0, boxRowNumber(row, HS::kFileLength))),
                    thumbnailFor(filePath, path), path);
  return cell;
}

std::optional<platform::IndexPath> SentImmediatelyViewController::willSelectRowAtIndexPath(platform::TableView&,
                                                                                           const platform::IndexPath&) {
  return std::nullopt;
}

// --- Resend and deletion

void SentImmediatelyViewController::headerCellOnSend(const std::string& key) {
  if (!isEnableSend_) {
    // With sending disabled the delegate still hears of the press, with empty lists;
    // BaseController then shows its "running" alert instead of a send screen.
    if (auto delegate = delegate_.lock()) delegate->sentImmediatelyViewControllerOnSend(self(), {}, {}, {}, {});
    return;
  }
  // Only one resend at a time: the previous builder is cancelled and dropped before the new one
  // starts.
  cancelResend();
  genSendFileList_ = GenSendFileList::initWithKey(key, std::weak_ptr<GenSendFileListDelegate>(self()));
  genSendFileList_->run();
  if (hudProgress_) hudProgress_->show(true);
}

void SentImmediatelyViewController::genSendFileListOnComplete(GenSendFileList& builder,
                                                              const std::vector<std::string>& files,
                                                              const std::vector<platform::Asset>& assets,
                                                              const std::vector<platform::Person>& contacts,
                                                              const std::map<std::string, std::string>& names) {
  // An earlier resend that was replaced has nothing more to say.
  if (&builder != genSendFileList_.get()) return;
  // Nothing of the group left: the alert is posted to the main loop, since the builder may answer
  // from a background queue, and it hides the HUD there.
  if (files.empty() && assets.empty() && contacts.empty()) {
    platform::RunLoop::main()->post(
        platform::bindWeak(self(), [](SentImmediatelyViewController& box) { box.showNoFileAlert(); }));
    return;
  }
  // The HUD is hidden here only on the path with files; the empty path hides it in
  // showNoFileAlert.
  if (hudProgress_) hudProgress_->hide(true);
  if (auto delegate = delegate_.lock()) delegate->sentImmediatelyViewControllerOnSend(self(), files, assets, contacts, names);
}

void SentImmediatelyViewController::showNoFileAlert() {
  if (hudProgress_) hudProgress_->hide(true);
  // One alert is made and kept, so repeated empty answers reuse it and never stack a second one.
  if (!alertNoSendfile_)
    alertNoSendfile_ = std::make_shared<platform::AlertView>(std::string(),
                                                             platform::localized("no_send_file_message_message"),
                                                             std::weak_ptr<platform::AlertViewDelegate>(),
                                                             platform::localized("btn_confirm"));
  if (!alertNoSendfile_->isVisible()) alertNoSendfile_->show();
}

void SentImmediatelyViewController::headerCellOnDelete(const std::string& key) {
  DeleteKey::sharedInstance()->runWithKey(key, std::weak_ptr<DeleteKeyDelegate>(self()));
}

void SentImmediatelyViewController::deleteKeyOnDeleted() {
  // A tablet rereads the history in this box; a phone leaves it to the delegate, which closes and
  // reopens the box.
  if (Utils::isIPad()) {
    prepareHistory();
    return;
  }
  if (auto delegate = delegate_.lock()) delegate->sentImmediatelyViewControllerOnDeleted();
}

}  // namespace fv
