/*
 * Shows past send-to-devices transfers that finished successfully, grouped by key, in a table
 * where each group opens with a header row. viewDidLoad builds the table, the no-data label and
 * the progress HUD, then prepareHistory queries and groups the rows and hands them to showGroups.
 * showGroups stores the groups, starts the thumbnail manager and reloads the table. Cells without
 * a cached thumbnail request one, and BoxThumbnails later reloads just that row. Header cells
 * start a resend (GenSendFileList, whose result goes to the delegate) or a delete (DeleteKey). The
 * resend is cancelled on dismissal and on destruction.
 */
#include "ui/SentImmediatelyViewController.h"

#include <algorithm>

#include "data/HistoryDBUtils.h"
#include "data/Utils.h"
#include "engine/TaskState.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationItem.h"
#include "transfer/TransferMode.h"
#include "ui/widgets/PGProgressHUD.h"

namespace fv {

namespace {
using HS = HistoryDBUtils;
}  // namespace

// Built on the first call and never destroyed, so the returned reference stays valid for the rest
// of the program.
const std::vector<std::string>& SentImmediatelyViewController::columns() {
  static const auto* list = new std::vector<std::string>{HS::kKey,          HS::kFilePath,          HS::kFileName,
                                                         HS::kFileLength,   HS::kSucceedCount,      HS::kThumbnailFilePath,
                                                         HS::kTransferredDatetime};
  return *list;
}

SentImmediatelyViewController::SentImmediatelyViewController()
    : FVUIModalViewController("SentImmediatelyViewController"),
      btnDone_(platform::BarButtonItem::system(platform::BarButtonSystemItem::Done)),
      historyThumbnailManager_(HistoryThumbnailManager::create()) {}

// Stops an outstanding resend and any pending thumbnail work when the screen goes away.
SentImmediatelyViewController::~SentImmediatelyViewController() {
  cancelResend();
  historyThumbnailManager_->cancel();
}

std::shared_ptr<SentImmediatelyViewController> SentImmediatelyViewController::self() {
  return std::static_pointer_cast<SentImmediatelyViewController>(shared_from_this());
}

void SentImmediatelyViewController::viewDidLoad() {
  FVUIModalViewController::viewDidLoad();
  const auto me = self();
  mainTableView_ = addBoxTable(*view(), std::weak_ptr<platform::TableViewDataSource>(me),
                               std::weak_ptr<platform::TableViewDelegate>(me));
  lblNoData_ = addNoDataLabel(*view());
  // Finished thumbnails reach the table through this callback, which reloads only the row it
  // names.
  thumbnails_ = std::make_shared<BoxThumbnails>(platform::bindWeak(
      me, [](SentImmediatelyViewController& box, const platform::IndexPath& path) { box.tableViewReload(path); }));
  historyThumbnailManager_->setDelegate(std::weak_ptr<HistoryThumbnailManagerDelegate>(thumbnails_));
  btnDone_->setTarget(me, &SentImmediatelyViewController::onPressedDone);

  setTitle(platform::localized("menu_send_instantly"));
  navigationItem().setHidesBackButton(true);
  navigationItem().setRightBarButtonItem(btnDone_);
  hudProgress_ = PGProgressHUD::initWithView(*view());
  view()->addSubview(hudProgress_);
  // History is prepared last because showGroups needs the table and the no-data label, which must
  // already exist.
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

// Only send-to-devices transfers in the FinishedSuccess state are queried. The query closure
// captures the thumbnail manager, not the controller, and the grouped result is handed to
// showGroups.
void SentImmediatelyViewController::prepareHistory() {
  auto thumbnails = historyThumbnailManager_;
  readBoxHistory(
      [thumbnails] {
        const auto rows = HS::query(columns(), HS::getTransferModeString(static_cast<int>(TransferMode::SendToDevices)),
                                    HS::getDetailedStateToString(code(DetailedState::FinishedSuccess)));
        return groupByRunsOfKey(rows, *thumbnails);
      },
      platform::bindWeak(self(), [](SentImmediatelyViewController& box, BoxGroups groups) {
        box.showGroups(std::move(groups));
      }));
}

void SentImmediatelyViewController::showGroups(BoxGroups groups) {
  // Groups are stored before the reload so the data source methods count the new groups.
  historys_ = std::move(groups);
  historyThumbnailManager_->start();
  tableViewReload(std::nullopt);
  showNoData(*lblNoData_, historys_.empty(), "sent_file_not_exist");
}

void SentImmediatelyViewController::tableViewReload(const std::optional<platform::IndexPath>& path) {
  if (!mainTableView_) return;
  // No path reloads the whole table. A path reloads only that row, and only when it is visible.
  // Visible rows are refreshed in both cases.
  if (!path) {
    mainTableView_->reloadData();
  } else if (thumbnails_->isVisibleRow(*path)) {
    mainTableView_->beginUpdates();
    mainTableView_->reloadRowsAtIndexPaths({*path}, platform::TableViewRowAnimation::None);
    mainTableView_->endUpdates();
  }
  thumbnails_->visibleRows().refresh(*mainTableView_);
}

// --- The table

int SentImmediatelyViewController::numberOfSectionsInTableView(platform::TableView&) {
  return static_cast<int>(historys_.size());
}

int SentImmediatelyViewController::numberOfRowsInSection(platform::TableView&, int section) {
  // A section outside the groups gets zero rows instead of indexing past the vector.
  return section >= 0 && section < static_cast<int>(historys_.size()) ? static_cast<int>(historys_[section].size()) : 0;
}

std::optional<std::string> SentImmediatelyViewController::titleForHeaderInSection(platform::TableView&, int) {
  return std::string(" ");
}

std::optional<double> SentImmediatelyViewController::heightForRowAtIndexPath(platform::TableView&,
                                                                             const platform::IndexPath& path) {
  // The height is chosen by row 0 while the cell is chosen by kBoxMode. The two agree only while
  // every group's header is its first row.
  return path.row == 0 ? HeaderCell::getHeight() : SentImmediatelyItemCell::getHeight();
}

std::shared_ptr<platform::TableViewCell> SentImmediatelyViewController::cellForRowAtIndexPath(
    platform::TableView& table, const platform::IndexPath& path) {
  // at() throws when the section or row is past the stored groups.
  const platform::Dictionary& row = historys_.at(path.section).at(path.row);
  if (boxRowText(row, kBoxMode) == kBoxModeHeader) {
    auto cell = std::dynamic_pointer_cast<HeaderCell>(table.dequeueReusableCell(HeaderCell::kIdentifier));
    if (!cell) cell = std::make_shared<HeaderCell>();
    cell->setParent(self());
    cell->setDelegate(std::weak_ptr<HeaderCellDelegate>(self()));
    cell->setKey(boxRowText(row, HS::kKey));
    cell->drawDateTaime(boxRowNumber(row, HS::kTransferredDatetime), isEnableSend_);
    return cell;
  }
  auto cell = std::dynamic_pointer_cast<SentImmediatelyItemCell>(
      table.dequeueReusableCell(SentImmediatelyItemCell::kIdentifier));
  if (!cell) cell = std::make_shared<SentImmediatelyItemCell>();
  const std::string filePath = boxRowText(row, HS::kFilePath);
  auto image = historyThumbnailManager_->getImage(filePath);
  cell->setFileName(boxRowText(row, HS::kFileName),
                    static_cast<std::uint64_t>(std::max<std::int64_t>(0, boxRowNumber(row, HS::kFileLength))), image,
                    path);
  // Asked for at once: the worker may ask whether the row is visible before
  // the table has finished laying out.
  thumbnails_->visibleRows().add(path);
  // A thumbnail is requested only when none is cached yet; its result comes back through
  // thumbnails_.
  if (!image)
    historyThumbnailManager_->pushRequest(filePath, path, std::weak_ptr<HistoryThumbnailManagerDelegate>(thumbnails_));
  return cell;
}

std::optional<platform::IndexPath> SentImmediatelyViewController::willSelectRowAtIndexPath(platform::TableView&,
                                                                                           const platform::IndexPath&) {
  // Returning no path makes every row unselectable.
  return std::nullopt;
}

void SentImmediatelyViewController::scrollViewDidScroll(platform::ScrollView&) {
  if (mainTableView_) thumbnails_->visibleRows().refresh(*mainTableView_);
}

// --- Resend and deletion

void SentImmediatelyViewController::headerCellOnSend(const std::string& key) {
  // When sending is off, the delegate gets empty lists at once and no builder runs.
  if (!isEnableSend_) {
    if (auto delegate = delegate_.lock()) delegate->sentImmediatelyViewControllerOnSend(self(), {}, {}, {}, {});
    return;
  }
  // Any earlier builder is cancelled and replaced. If it completes late anyway, the identity check
  // below drops its result.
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
  // With nothing to send, the alert is posted to the main run loop, and it hides the HUD when
  // shown.
  if (files.empty() && assets.empty() && contacts.empty()) {
    platform::RunLoop::main()->post(
        platform::bindWeak(self(), [](SentImmediatelyViewController& box) { box.showNoFileAlert(); }));
    return;
  }
  if (hudProgress_) hudProgress_->hide(true);
  if (auto delegate = delegate_.lock()) delegate->sentImmediatelyViewControllerOnSend(self(), files, assets, contacts, names);
}

void SentImmediatelyViewController::showNoFileAlert() {
  if (hudProgress_) hudProgress_->hide(true);
  // The alert is made once and reused, and it is not shown again while already visible.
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
  // On iPad the list is re-read in place; elsewhere the delegate is told about the deletion.
  if (Utils::isIPad()) {
    prepareHistory();
    return;
  }
  if (auto delegate = delegate_.lock()) delegate->sentImmediatelyViewControllerOnDeleted();
}

}  // namespace fv
