/*
 * Shows the files received successfully as a table of groups. readGroups, handed to HistoryBox
 * through groupReader, queries the history for finished receive rows, drops rows whose file is
 * gone, and splits the rest into runs that share key and transfer time. It also queues a thumbnail
 * for each row; the table methods then read those groups through historys(). Row buttons and the
 * open-in menu act through ReceivedBoxItemCell callbacks, most of which go to the weakly held
 * delegate, so they do nothing once the presenting screen is gone. Make it with create(), since
 * self() needs shared ownership.
 */
#include "ui/boxes/ReceivedBoxViewController.h"

#include <algorithm>

#include "data/db/HistoryDBUtils.h"
#include "data/files/Utils.h"
#include "engine/TaskState.h"
#include "platform/core/Strings.h"
#include "platform/device/Localized.h"
#include "platform/runtime/Weak.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/Label.h"
#include "widgets/PGProgressHUD.h"

namespace fv {

namespace {
using HR = HistoryDBUtils;
}  // namespace

// Allocated once and never freed, so the returned reference stays valid even while other statics
// are being destroyed.
const std::vector<std::string>& ReceivedBoxViewController::columns() {
  static const auto* list = new std::vector<std::string>{
      HR::kKey,          HR::kIdentification,    HR::kFileName,          HR::kFileLength,   HR::kExpiresTime,
      HR::kSucceedCount, HR::kThumbnailFilePath, HR::kLink,              HR::kTransferredDatetime,
      HR::kTransferMode, HR::kFilePath};
  return *list;
}

// Returns shared ownership because viewDidLoad and cellForRowAtIndexPath call self(), which relies
// on shared_from_this.
std::shared_ptr<ReceivedBoxViewController> ReceivedBoxViewController::create(
    TransferMode transferType, bool transfering, std::weak_ptr<ReceivedBoxViewControllerDelegate> delegate) {
  return std::make_shared<ReceivedBoxViewController>(transferType, transfering, std::move(delegate));
}

ReceivedBoxViewController::ReceivedBoxViewController(TransferMode transferType, bool transfering,
                                                     std::weak_ptr<ReceivedBoxViewControllerDelegate> delegate)
    : HistoryBox("ReceivedBoxViewController"),
      transferType_(transferType),
      transfering_(transfering),
      delegate_(std::move(delegate)) {}

ReceivedBoxViewController::~ReceivedBoxViewController() = default;

// Valid only once the object is owned by a shared_ptr, so it cannot be used from the constructor.
std::shared_ptr<ReceivedBoxViewController> ReceivedBoxViewController::self() {
  return std::static_pointer_cast<ReceivedBoxViewController>(shared_from_this());
}

void ReceivedBoxViewController::viewDidLoad() {
  FVUIModalViewController::viewDidLoad();
  const auto me = self();
  loadBox("receive_box", "nodata_received_file");
  btnDone()->setTarget(me, &ReceivedBoxViewController::btnDonePressed);
  // The HUD is made here, not in the constructor; until then receivedBoxItemCellShowProgressbar
  // does nothing.
  hudProgress_ = PGProgressHUD::initWithView(*view());
  view()->addSubview(hudProgress_);
  prepareHistory();
}

void ReceivedBoxViewController::btnDonePressed() { dismissViewController(true); }

// Groups are runs of consecutive rows, not every row with a key. Rows (k1,100), (k1,100),
// (k1,200), (k2,200) give three groups of 2, 1 and 1 rows, and a later (k1,100) after those would
// open a fourth. Each row's thumbnail is queued under the position it takes, so the second row
// above is requested at {0, 1}.
BoxGroups ReceivedBoxViewController::readGroups(HistoryThumbnailManager& thumbnails) {
  BoxGroups groups;
  const auto rows = HR::query(columns(), HR::getTransferModeString(static_cast<int>(TransferMode::Receive)),
                              HR::getDetailedStateToString(code(DetailedState::FinishedSuccess)));
  std::string lastKey;
  std::int64_t lastTime = -1;
  for (const platform::Dictionary& row : rows) {
    const std::string path = boxRowText(row, HR::kFilePath);
    const std::string key = boxRowText(row, HR::kKey);
    if (!platform::FileManager::fileExists(path) && !platform::startsWith(path, "assets-library://")) {
      HR::deleteWithKey(key, path);
      continue;
    }
    const std::int64_t time = boxRowNumber(row, HR::kTransferredDatetime);
    // The empty check opens the first group even when the first row's key is empty and its time is
    // -1. Those values would otherwise match the starting ones and push onto no group.
    if (groups.empty() || key != lastKey || time != lastTime) {
      lastKey = key;
      lastTime = time;
      groups.emplace_back();
    }
    platform::Dictionary item = row;
    // Every row is tagged as an item; this box adds no header rows, and the section title carries
    // the time.
    item.set(kBoxMode, platform::Value(kBoxModeItem));
    groups.back().push_back(std::move(item));
    thumbnails.pushRequestOnBuffer(
        path, platform::IndexPath{static_cast<int>(groups.size()) - 1, static_cast<int>(groups.back().size()) - 1});
  }
  return groups;
}

// With no path, everything reloads. A single row reloads only if it still falls inside historys(),
// which may have shrunk since the path was taken. An out-of-range path reloads nothing, but the
// visible rows are still refreshed.
void ReceivedBoxViewController::tableViewReload(const std::optional<platform::IndexPath>& path) {
  if (!mainTableView()) return;
  if (!path) {
    mainTableView()->reloadData();
  } else if (path->section < static_cast<int>(historys().size()) &&
             path->row < static_cast<int>(historys()[path->section].size())) {
    mainTableView()->reloadRowsAtIndexPaths({*path}, platform::TableViewRowAnimation::None);
  }
  refreshVisibleRows();
}

// --- The table

std::optional<std::string> ReceivedBoxViewController::titleForHeaderInSection(platform::TableView&, int section) {
  // Out-of-range or empty sections get no title. The first row's time stands for the whole group,
  // as readGroups puts only rows with equal time in one group.
  if (section < 0 || section >= static_cast<int>(historys().size()) || historys()[section].empty()) return std::nullopt;
  return Utils::getLocalFormatTimeString(boxRowNumber(historys()[section][0], HR::kTransferredDatetime));
}

std::optional<double> ReceivedBoxViewController::heightForRowAtIndexPath(platform::TableView&,
                                                                         const platform::IndexPath&) {
  return ReceivedBoxItemCell::getHeight();
}

std::shared_ptr<platform::TableViewCell> ReceivedBoxViewController::cellForRowAtIndexPath(
    platform::TableView& table, const platform::IndexPath& path) {
  const platform::Dictionary& row = historys().at(path.section).at(path.row);
  auto cell = std::dynamic_pointer_cast<ReceivedBoxItemCell>(table.dequeueReusableCell(ReceivedBoxItemCell::kIdentifier));
  if (!cell) cell = std::make_shared<ReceivedBoxItemCell>();
  const std::string filePath = boxRowText(row, HR::kFilePath);
  // Upload and delete stay hidden while a transfer runs. They are also hidden whenever the box was
  // opened with any mode other than None, even with no transfer running.
  const bool buttonsHidden = transfering_ || transferType_ != TransferMode::None;
  cell->setDelegate(std::weak_ptr<ReceivedBoxItemCellDelegate>(self()));
  cell->setKey(boxRowText(row, HR::kKey));
  cell->setFilePath(filePath);
  cell->setFileName(boxRowText(row, HR::kFileName));
  cell->setHidenUpload(buttonsHidden);
  cell->setHidenDelete(buttonsHidden);
  cell->setFileLengh(boxRowNumber(row, HR::kFileLength));
  cell->setDateTime(Utils::getLocalFormatTimeString(boxRowNumber(row, HR::kTransferredDatetime)));
  cell->setIconImage(thumbnailFor(filePath, path));
  // The selection is used once. didSelectRowAtIndexPath stores the path and reloads that row, and
  // the cell built for it fires onSelected and clears the path, so later reloads or scrolling back
  // do not fire it again.
  if (selectedIndexPath_ == path) {
    selectedIndexPath_.reset();
    cell->onSelected();
  }
  return cell;
}

void ReceivedBoxViewController::didSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath& path) {
  selectedIndexPath_ = path;
  tableViewReload(path);
}

// --- The cells

void ReceivedBoxViewController::receivedBoxItemCellOnDeleteItem() {
  // On iPad the box re-reads the history itself; elsewhere the delegate is told and the box is not
  // refreshed here.
  if (Utils::isIPad()) {
    prepareHistory();
    return;
  }
  if (auto delegate = delegate_.lock()) delegate->receivedBoxOnDeleted();
}

void ReceivedBoxViewController::receivedBoxItemCellSendByPath(const std::string& path, const std::string& name) {
  if (auto delegate = delegate_.lock()) delegate->receivedBoxItemCellSendByPath(path, name);
}

void ReceivedBoxViewController::receivedBoxItemCellSendByAsset(const platform::Asset& asset, const std::string& name) {
  if (auto delegate = delegate_.lock()) delegate->receivedBoxItemCellSendByAsset(asset, name);
}

void ReceivedBoxViewController::receivedBoxItemCellShowProgressbar(bool show) {
  if (!hudProgress_) return;
  if (show) {
    hudProgress_->show(true);
  } else {
    hudProgress_->hide(true);
  }
}

void ReceivedBoxViewController::receivedBoxItemCellPriview(const std::string& path) {
  if (auto delegate = delegate_.lock()) delegate->receivedBoxItemCellSendPriview(path);
}

void ReceivedBoxViewController::receivedBoxItemCellOpenIn(const std::string& path) {
  // Kept in a member so the controller outlives this call while its menu is up. If the menu cannot
  // be presented, an alert with a single confirm button is shown instead.
  document_ = platform::DocumentInteractionController::forUrl(platform::Url::fileUrl(path));
  if (document_->presentOpenInMenuFromRect(platform::Rect{}, *view(), true)) return;
  auto alert = std::make_shared<platform::AlertView>(std::string(), platform::localized("altdlg_no_support_message"),
                                                     std::weak_ptr<platform::AlertViewDelegate>(),
                                                     platform::localized("btn_confirm"));
  alert->show();
}

}  // namespace fv
