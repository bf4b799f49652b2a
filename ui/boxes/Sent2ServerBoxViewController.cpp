/*
 * Lists uploads to the server that finished and have not expired: one group per run of rows under
 * a key, with a header cell on each group's first row and item cells below it. readGroups reads
 * the history, deletes expired rows and groups the rest; the table methods read the result through
 * historys(). A delete goes from a header cell's confirmation to the owned
 * Sent2ServerBoxDeleteKey, whose answers come back to this box after the outcome alert closes.
 * Meanwhile the header of the key being deleted shows a spinner. Sending a key and closing the box
 * are passed to the weakly held delegate.
 */
#include "ui/boxes/Sent2ServerBoxViewController.h"

#include <algorithm>

#include "data/db/HistoryDBUtils.h"
#include "data/files/Utils.h"
#include "engine/TaskState.h"
#include "platform/core/Clock.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/Label.h"
#include "transfer/session/TransferMode.h"

namespace fv {

namespace {
using H = HistoryDBUtils;
}  // namespace

const std::vector<std::string>& Sent2ServerBoxViewController::columns() {
  static const auto* list = new std::vector<std::string>{
      H::kID,         H::kKey,          H::kIdentification, H::kFilePath,          H::kFileName,
      H::kFileLength, H::kExpiresTime,  H::kSucceedCount,   H::kThumbnailFilePath, H::kLink};
  return *list;
}

// The deleter exists from construction, but it is linked to this box only in viewDidLoad, because
// self() cannot be used in a constructor.
Sent2ServerBoxViewController::Sent2ServerBoxViewController()
    : HistoryBox("Sent2ServerBoxViewController"),
      sent2ServerBoxDeleteKey_(Sent2ServerBoxDeleteKey::create()) {}

Sent2ServerBoxViewController::~Sent2ServerBoxViewController() { sent2ServerBoxDeleteKey_->setDelegate({}); }

std::shared_ptr<Sent2ServerBoxViewController> Sent2ServerBoxViewController::self() {
  return std::static_pointer_cast<Sent2ServerBoxViewController>(shared_from_this());
}

void Sent2ServerBoxViewController::viewDidLoad() {
  platform::ViewController::viewDidLoad();
  const auto me = self();
  loadBox("menu_send_on_server", "sent2server_box_nodata");
  sent2ServerBoxDeleteKey_->setDelegate(std::weak_ptr<Sent2ServerBoxDeleteKeyDelegate>(me));
  sent2ServerBoxDeleteKey_->setParentView(view());
  btnDone()->setTarget(me, &Sent2ServerBoxViewController::doAction);
  prepareHistory();
}

void Sent2ServerBoxViewController::doAction() { dismissViewController(true); }

BoxGroups Sent2ServerBoxViewController::readGroups(HistoryThumbnailManager& thumbnails) {
  const auto rows = H::query(columns(), H::getTransferModeString(static_cast<int>(TransferMode::UploadToServer)),
                             H::getDetailedStateToString(code(DetailedState::FinishedSuccess)));
  // Whole seconds since 1970, compared with each row's expiry.
  const auto now = static_cast<std::int64_t>(platform::Clock::current()->now().secondsSince1970);
  std::vector<platform::Dictionary> valid;
  std::vector<std::string> expired;
  for (const platform::Dictionary& row : rows) {
    // A row stays only while its expiry is later than now: with now at 1000, expiry 1001 stays and
    // 1000 is deleted.
    if (boxRowNumber(row, H::kExpiresTime) > now) {
      valid.push_back(row);
    } else {
      expired.push_back(boxRowText(row, H::kID));
    }
  }
  // Only unexpired rows are grouped, so the deletion below does not touch what the table shows.
  BoxGroups groups = groupByRunsOfKey(valid, thumbnails);
  // By row: a later upload under the same key and files keeps its rows.
  H::deleteWithIds(expired);
  return groups;
}

void Sent2ServerBoxViewController::tableViewReload(const std::optional<platform::IndexPath>& path) {
  if (!mainTableView()) return;
  if (!path) {
    mainTableView()->reloadData();
  } else if (isVisibleRow(*path)) {
    mainTableView()->reloadRowsAtIndexPaths({*path}, platform::TableViewRowAnimation::None);
  }
  refreshVisibleRows();
}

// --- The table

// Each group's first row shows its key, large and with its actions: the
// band above only parts the groups, as in the sent items' box, so that the
// key is not read twice.
std::optional<std::string> Sent2ServerBoxViewController::titleForHeaderInSection(platform::TableView&, int section) {
  if (section < 0 || section >= static_cast<int>(historys().size()) || historys()[section].empty()) return std::nullopt;
  // Out-of-range or empty sections get no band.
  return std::string(" ");
}

std::optional<double> Sent2ServerBoxViewController::heightForRowAtIndexPath(platform::TableView&,
                                                                            const platform::IndexPath& path) {
  // Heights go by position, so the header must be each group's row 0, while cellForRowAtIndexPath
  // goes by the row's kBoxMode.
  return path.row == 0 ? Sent2ServerBoxHeaderCell::getHeight() : Sent2ServerBoxItemCell::getHeight();
}

std::shared_ptr<platform::TableViewCell> Sent2ServerBoxViewController::cellForRowAtIndexPath(
    platform::TableView& table, const platform::IndexPath& path) {
  const platform::Dictionary& row = historys().at(path.section).at(path.row);
  if (boxRowText(row, kBoxMode) == kBoxModeHeader) {
    auto cell = std::dynamic_pointer_cast<Sent2ServerBoxHeaderCell>(
        table.dequeueReusableCell(Sent2ServerBoxHeaderCell::kIdentifier));
    if (!cell) cell = std::make_shared<Sent2ServerBoxHeaderCell>();
    const std::string key = boxRowText(row, H::kKey);
    cell->setParent(self());
    cell->setKey(key);
    cell->setIdentification(boxRowText(row, H::kIdentification));
    cell->setDelegate(std::weak_ptr<Sent2ServerBoxHeaderCellDelegate>(self()));
    cell->setExpirationTime(boxRowNumber(row, H::kExpiresTime));
    cell->setFilesCount(static_cast<int>(boxRowNumber(row, H::kSucceedCount)));
    cell->setLink(boxRowText(row, H::kLink));
    cell->setIndexPath(path);
    // The spinner follows the key, not the cell. Only the header whose key the deleter is working
    // on shows it, so a reused cell shows buttons for any other key.
    cell->setButtonActionTarget(sent2ServerBoxDeleteKey_->isDeleting() && sent2ServerBoxDeleteKey_->key() == key);
    return cell;
  }
  auto cell = std::dynamic_pointer_cast<Sent2ServerBoxItemCell>(
      table.dequeueReusableCell(Sent2ServerBoxItemCell::kIdentifier));
  if (!cell) cell = std::make_shared<Sent2ServerBoxItemCell>();
  const std::string filePath = boxRowText(row, H::kFilePath);
  // A negative length shows as 0.
  cell->setFileName(boxRowText(row, H::kFileName),
                    static_cast<std::uint64_t>(std::max<std::int64_t>(0, boxRowNumber(row, H::kFileLength))),
                    thumbnailFor(filePath, path), path);
  return cell;
}

std::optional<platform::IndexPath> Sent2ServerBoxViewController::willSelectRowAtIndexPath(platform::TableView&,
                                                                                          const platform::IndexPath&) {
  // No row is ever selected; everything happens through the header buttons.
  return std::nullopt;
}

// --- Header cells and the key deleter

void Sent2ServerBoxViewController::Sent2ServerBoxHeaderCellOnNotify(Sent2ServerBoxNotify kind, const std::string& key) {
  // Any other kind is ignored.
  if (kind == Sent2ServerBoxNotify::Delete) sent2ServerBoxDeleteKey_->runWithKey(key);
}

platform::Rect Sent2ServerBoxViewController::sent2ServerBoxHeaderCellOnPressedShare(const platform::IndexPath& indexPath) {
  const auto& table = mainTableView();
  if (!table) return {};
  auto superview = table->superview();
  // The row's rectangle in the table's superview, used to place the share menu; with no table, a
  // default Rect.
  return table->convertRectTo(table->rectForRowAtIndexPath(indexPath), superview.get());
}

void Sent2ServerBoxViewController::sent2ServerBoxHeaderCellOnPressedSendKey(const std::string& key) {
  if (auto delegate = delegate_.lock()) delegate->sent2ServerBoxOnSendKey(key);
}

void Sent2ServerBoxViewController::sent2ServerBoxDeleteKeyOnSuccess(const std::string&) {
  // On iPad the box re-reads the history itself; elsewhere the delegate is told Deleted, with no
  // controller.
  if (Utils::isIPad()) {
    prepareHistory();
    return;
  }
  if (auto delegate = delegate_.lock()) delegate->Sent2ServerBoxOnNotify(Sent2ServerBoxNotify::Deleted, nullptr);
}

void Sent2ServerBoxViewController::sent2ServerBoxDeleteKeyOnFail(const std::string&) {
  // A failure asks the delegate to close, passing this box.
  if (auto delegate = delegate_.lock()) delegate->Sent2ServerBoxOnNotify(Sent2ServerBoxNotify::Close, self());
}

}  // namespace fv
