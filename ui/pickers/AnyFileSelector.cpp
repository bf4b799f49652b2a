/*
 * Lists one directory as a table of entries that can be ticked, and passes the ticked ones to
 * SendTo. loadDataWithRoot resets the table and the counters, then starts prepareFiles.
 * prepareFiles lists and sorts the directory on a global queue, buffers thumbnail requests, and
 * posts the list back to the main thread, where prepareFilesAfter installs it only if it is still
 * the latest listing. Ticking keeps a running file count and byte total, and these drive the Send
 * and Edit buttons and the summary label. A long press raises an alert whose answer ticks, opens,
 * previews or hands off that row, and Edit mode deletes entries from disk.
 */
#include "ui/pickers/AnyFileSelector.h"

#include <algorithm>

#include "analytics/StatusEvent.h"
#include "data/files/FileUtils.h"
#include "data/files/InternalStorageUtils.h"
#include "data/files/Utils.h"
#include "data/thumbnails/HistoryThumbnailManager.h"
#include "platform/core/Format.h"
#include "platform/device/Locale.h"
#include "platform/device/Localized.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/tables/TableViewCell.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/View.h"
#include "ui/boxes/BoxSupport.h"
#include "ui/pickers/PickerSupport.h"
#include "ui/send/SendTo.h"

namespace fv {

namespace {

constexpr const char* kAnyFileCellIdentifier = "AFSDefaultCellIdentifier";
// Subtracted from the view's height to place the summary label and the indicator; for example, a
// 568-point view gives 524.
constexpr double kAnyFileBottomBarHeight = 44;  // the base's bottom bar

// The name with the prefix that puts Hangul first, Latin next and the rest
// (digits, punctuation) last under the Korean order.
std::string koreanOrderKey(const std::string& name) {
  // Three buckets: "0" for names at or after the first test string, "1" for names at or after "a",
  // and "2" otherwise. For example, "readme" becomes "1readme" and "42.txt" becomes "242.txt".
  const char* prefix = "2";
  if (platform::localizedCaseInsensitiveCompare(name, "\u3131") >= 0) prefix = "0";
  else if (platform::localizedCaseInsensitiveCompare(name, "a") >= 0) prefix = "1";
  return platform::format("%@%@", prefix, name);
}

// The entries of `root` as the browser lists them, sorted; an unreadable
// directory lists nothing.
std::vector<AnyFileInfo> listDirectoryForBrowser(const std::string& root) {
  std::vector<AnyFileInfo> list;
  const auto names = platform::FileManager::contentsOfDirectory(root);
  if (!names) return list;
  // Compared by full path, so only the Inbox directly under the documents directory is hidden, and
  // only while it is empty or unreadable.
  const std::string inbox = platform::format("%@/%@", InternalStorageUtils::getDocumentsDirectory(), "Inbox");
  for (const std::string& name : *names) {
    const std::string path = platform::format("%@/%@", root, name);
    if (path == inbox) {
      // Documents opened here from elsewhere: only worth showing once one came.
      const auto inside = platform::FileManager::contentsOfDirectory(path);
      if (!inside || inside->empty()) continue;
    }
    list.emplace_back(name, path);
  }
  // A stable sort keeps the directory's own order among names that compare equal.
  std::stable_sort(list.begin(), list.end(), &AnyFileSelector::isOrderedBefore);
  return list;
}

}  // namespace

AnyFileSelector::AnyFileSelector()
    : BaseController("AnyFileSelector"),
      historyThumbnailManager_(HistoryThumbnailManager::create()),
      btnEdit_(platform::BarButtonItem::system(platform::BarButtonSystemItem::Edit)),
      btnDone_(platform::BarButtonItem::system(platform::BarButtonSystemItem::Done)) {}

AnyFileSelector::~AnyFileSelector() {
  // Stops pending thumbnail work and clears both alerts' delegates, so that no alert still on
  // screen keeps pointing at this screen.
  historyThumbnailManager_->cancel();
  for (const auto& alert : {av4SelectDir_, av4SelectFile_})
    if (alert) alert->setDelegate({});
}

std::shared_ptr<AnyFileSelector> AnyFileSelector::selfAsSelector() {
  // Works only when the object is owned by a shared_ptr, for example one made with make_shared.
  return std::static_pointer_cast<AnyFileSelector>(shared_from_this());
}

bool AnyFileSelector::isOrderedBefore(const AnyFileInfo& a, const AnyFileInfo& b) {
  const bool aIsDirectory = a.filetype() == FileTypeCode::Directory;
  const bool bIsDirectory = b.filetype() == FileTypeCode::Directory;
  // When exactly one entry is a directory, that one comes first: the result is true only if a is
  // the directory.
  if (aIsDirectory != bIsDirectory) return aIsDirectory;
  // Read on every comparison, and only the first preferred language decides between Korean order
  // and plain order.
  const auto languages = platform::preferredLanguages();
  if (!languages.empty() && languages.front() == "ko")
    return platform::localizedCaseInsensitiveCompare(koreanOrderKey(a.name()), koreanOrderKey(b.name())) < 0;
  return platform::localizedCaseInsensitiveCompare(a.name(), b.name()) < 0;
}

// --- Loading

void AnyFileSelector::viewDidLoad() {
  const auto me = selfAsSelector();
  const platform::Rect bounds = view()->bounds();
  view()->setBackgroundColor(platform::Color::white());
  mainTableView_ = addTableAboveBottomBar(me);
  mainTableView_->setEditing(false);

  longPress_ = std::make_shared<platform::LongPressGestureRecognizer>();
  longPress_->setMinimumPressDuration(kLongPressDuration);
  longPress_->addTarget(me, &AnyFileSelector::handleLongPress);
  mainTableView_->addGestureRecognizer(longPress_);

  // The callback is bound weakly, so the thumbnails object does not own the screen; the manager in
  // turn gets only a weak reference to thumbnails_.
  thumbnails_ = std::make_shared<BoxThumbnails>(platform::bindWeak(
      me, [](AnyFileSelector& screen, const platform::IndexPath& path) { screen.drawReloadMainTableViewThread(path); }));
  historyThumbnailManager_->setDelegate(std::weak_ptr<HistoryThumbnailManagerDelegate>(thumbnails_));

  const double listHeight = bounds.height() - kAnyFileBottomBarHeight;
  lblSelectedFilesInfo_ = addSelectionSummaryLabel(*view(), listHeight);
  lblNoFile_ = addEmptyListLabel(*view(), "mvsnd_anyfile_selector_nodata_msg");
  aiCollecting_ = addCollectingIndicator(*view(), listHeight);
  btnEdit_->setTarget(me, &AnyFileSelector::onPressedEdit);
  btnDone_->setTarget(me, &AnyFileSelector::onPressedDone);

  // The base makes the bottom bar and runs the bar hooks.
  BaseController::viewDidLoad();
  btnCancel_ = addBarButton(*bottomView(), BarSide::Left, "go_main");
  btnCancel_->addTarget(me, &AnyFileSelector::onPressedCancel, platform::kControlEventTouchUpInside);
  btnSend_ = addBarButton(*bottomView(), BarSide::Right, "btn_send");
  btnSend_->addTarget(me, &AnyFileSelector::onPressedSend, platform::kControlEventTouchUpInside);
  // Send stays disabled until something is ticked; the drawSelectedFilesInfo call below then sets
  // Send and Edit from the count, which is 0 here.
  btnSend_->setEnabled(false);
  setTitle(platform::localized("mvsnd_file_selector_title"));
  drawSelectedFilesInfo();
}

void AnyFileSelector::viewDidLoadBarbuttonItemRight() {
  // Send goes into the bottom bar, made by the base after this hook, and
  // starts disabled; Edit is enabled exactly while Send is not.
  if (btnSend_) btnSend_->setEnabled(false);
  // Nothing is ticked when this hook runs, so Edit is offered.
  btnEdit_->setEnabled(true);
  navigationItem().setRightBarButtonItems({barButtonMore(), btnEdit_}, true);
}

void AnyFileSelector::loadDataWithRoot(const std::string& rootPath, std::optional<std::string> rootName) {
  view();  // the outlets exist from here on, whoever calls first
  // Clearing the list and zeroing the totals first keeps the table from showing an earlier root's
  // entries or ticks while the new listing runs.
  files_.clear();
  mainTableView_->reloadData();
  refreshVisibleRows();
  selectedAssetsCount_ = 0;
  selectedTotalSize_ = 0;
  drawSelectedFilesInfo();
  rootPath_ = rootPath;
  aiCollecting_->startAnimating();
  lblNoFile_->setHidden(true);
  rootName_ = std::move(rootName);
  // Must come after rootPath_ is set, because prepareFiles captures rootPath_ by value.
  prepareFiles();
}

void AnyFileSelector::prepareFiles() {
  // Every call bumps the counter. A listing whose number no longer matches when it lands is
  // dropped: two quick calls, for example, leave only the second call's result.
  const std::uint64_t listing = ++listing_;
  auto thumbnails = historyThumbnailManager_;
  platform::DispatchQueue::global()->async(
      [root = rootPath_, thumbnails, listing, weak = std::weak_ptr<AnyFileSelector>(selfAsSelector())] {
        // Held by a shared_ptr so the posted task can move the entries out instead of copying
        // them.
        auto list = std::make_shared<std::vector<AnyFileInfo>>(listDirectoryForBrowser(root));
        // Row numbers follow the sorted order, which is the table's order once this list is
        // installed.
        for (std::size_t row = 0; row < list->size(); ++row)
          thumbnails->pushRequestOnBuffer((*list)[row].path(), platform::IndexPath{0, static_cast<int>(row)});
        // The loader starts on the main thread, and only while the screen
        // lives: a loader started here could outlive a screen that just left.
        platform::RunLoop::main()->post([weak, list, listing] {
          auto screen = weak.lock();
          if (!screen || listing != screen->listing_) return;
          screen->prepareFilesAfter(std::move(*list));
        });
      });
}

void AnyFileSelector::prepareFilesAfter(std::vector<AnyFileInfo> files) {
  files_ = std::move(files);
  // The loader starts only after the list is in place, and the requests buffered in prepareFiles
  // are already queued.
  historyThumbnailManager_->start();
  lblNoFile_->setHidden(!files_.empty());
  mainTableView_->reloadData();
  refreshVisibleRows();
  drawSelectedFilesInfo();
  aiCollecting_->stopAnimating();
}

void AnyFileSelector::viewWillDisappear(bool animated) {
  BaseController::viewWillDisappear(animated);
  // Leaving the screen resets Send and Edit and ends editing, while the ticks and totals stay as
  // they were.
  btnSend_->setEnabled(false);
  btnEdit_->setEnabled(true);
  mainTableView_->setEditing(false, true);
}

// --- The table

int AnyFileSelector::numberOfRowsInSection(platform::TableView&, int) { return static_cast<int>(files_.size()); }

std::optional<std::string> AnyFileSelector::titleForHeaderInSection(platform::TableView&, int) {
  // A subdirectory shows its own name; the top directory, which has no name, shows the localized
  // box title.
  return rootName_ ? *rootName_ : platform::localized("recvbox_title");
}

std::string AnyFileSelector::detailText(AnyFileInfo& info) const {
  // An entry without a modification date gets an empty date part, so a directory with no date
  // shows an empty detail line.
  const std::string date =
      info.modifiedDate()
          ? Utils::getLocalFormatTimeString(static_cast<std::int64_t>(info.modifiedDate()->secondsSince1970))
          : std::string();
  if (info.filetype() == FileTypeCode::Directory) return date;
  // A file's size is read when its record is made, so asking costs nothing.
  return platform::format("%@, %@", Utils::getStringFileSize(static_cast<std::uint64_t>(info.getFileSize())), date);
}

std::shared_ptr<platform::TableViewCell> AnyFileSelector::cellForRowAtIndexPath(platform::TableView& table,
                                                                                const platform::IndexPath& path) {
  auto cell = table.dequeueReusableCell(kAnyFileCellIdentifier);
  if (!cell)
    cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Subtitle, kAnyFileCellIdentifier);
  // Rows outside files_ get a bare cell instead of indexing past the end of the list.
  if (path.row < 0 || path.row >= static_cast<int>(files_.size())) return cell;
  AnyFileInfo& info = files_[static_cast<std::size_t>(path.row)];
  cell->textLabel()->setText(info.name());
  // Counted as visible at once: the loader may ask before the table has
  // finished laying out.
  if (thumbnails_) thumbnails_->visibleRows().add(path);
  // A cached thumbnail is shown at once. Otherwise a request is queued and the cell shows no image
  // until the callback bound in viewDidLoad reloads that row.
  auto image = historyThumbnailManager_->getImage(info.path());
  if (!image && thumbnails_)
    historyThumbnailManager_->pushRequest(info.path(), path,
                                          std::weak_ptr<HistoryThumbnailManagerDelegate>(thumbnails_));
  cell->imageView()->setImage(image);
  cell->detailTextLabel()->setText(detailText(info));
  cell->setAccessoryType(info.isSelected() ? platform::TableViewCellAccessoryType::Checkmark
                                           : platform::TableViewCellAccessoryType::None);
  cell->setNeedsLayout();
  return cell;
}

void AnyFileSelector::didSelectRowAtIndexPath(platform::TableView& table, const platform::IndexPath& path) {
  // Deselected at once, because the checkmark, not the highlight, shows whether a row is ticked.
  table.deselectRowAtIndexPath(path, false);
  selectedFile(path.row);
}

void AnyFileSelector::scrollViewDidScroll(platform::ScrollView&) { refreshVisibleRows(); }

void AnyFileSelector::refreshVisibleRows() {
  if (mainTableView_ && thumbnails_) thumbnails_->visibleRows().refresh(*mainTableView_);
}

bool AnyFileSelector::isVisibleRow(const platform::IndexPath& path) const {
  return thumbnails_ && thumbnails_->isVisibleRow(path);
}

void AnyFileSelector::drawReloadMainTableView(const std::optional<platform::IndexPath>& path) {
  // Posted to the main run loop with the screen bound weakly, so this may be called from any
  // thread.
  platform::RunLoop::main()->post(platform::bindWeak(
      selfAsSelector(), [path](AnyFileSelector& screen) { screen.drawReloadMainTableViewThread(path); }));
}

void AnyFileSelector::drawReloadMainTableViewThread(const std::optional<platform::IndexPath>& path) {
  if (!mainTableView_) return;
  if (!path) {
    mainTableView_->reloadData();
  } else if (path->section == 0 && path->row >= 0 && path->row < static_cast<int>(files_.size())) {
    mainTableView_->beginUpdates();
    mainTableView_->reloadRowsAtIndexPaths({*path}, platform::TableViewRowAnimation::None);
    mainTableView_->endUpdates();
  }
  refreshVisibleRows();
}

// Runs directly on the calling thread, unlike drawReloadMainTableView.
void AnyFileSelector::reloadRow(int row) { drawReloadMainTableViewThread(platform::IndexPath{0, row}); }

// --- Ticking

void AnyFileSelector::selectedFile(int row) {
  if (row < 0 || row >= static_cast<int>(files_.size())) return;
  AnyFileInfo& info = files_[static_cast<std::size_t>(row)];
  const bool wasSelected = info.isSelected();
  // The entry's count and size are added on a tick and taken away on an untick. For example,
  // ticking an entry with count 3 and size 5 000, then one with count 1 and size 200, gives totals
  // of 4 and 5 200.
  info.toggleSelect();
  const int count = info.getFileCount();
  const std::int64_t size = info.getFileSize();
  if (wasSelected) {
    selectedAssetsCount_ -= count;
    selectedTotalSize_ -= size;
  } else {
    selectedAssetsCount_ += count;
    selectedTotalSize_ += size;
  }
  reloadRow(row);
  drawSelectedFilesInfo();
}

void AnyFileSelector::drawSelectedFilesInfo() {
  // Before viewDidLoad adds the bottom buttons, there is nothing to update.
  if (!btnSend_) return;
  btnSend_->setEnabled(selectedAssetsCount_ > 0);
  // Edit is offered only while nothing is ticked.
  btnEdit_->setEnabled(!btnSend_->isEnabled());
  drawSelectionSummary(*lblSelectedFilesInfo_, *view(), *mainTableView_, selectedTotalSize_, selectedAssetsCount_);
}

// --- Long press

void AnyFileSelector::handleLongPress(platform::LongPressGestureRecognizer& recognizer) {
  // A scroll view's bounds start at its content offset, so this point is in
  // the table's content.
  const auto row = mainTableView_->indexPathForRowAtPoint(recognizer.locationInView(mainTableView_.get()));
  // A second long press while an alert is open is ignored; clickedButtonAtIndex clears
  // longPressedIndexPath_ once the alert is answered.
  if (!row || longPressedIndexPath_) return;
  if (row->row < 0 || row->row >= static_cast<int>(files_.size())) return;
  longPressedIndexPath_ = *row;
  if (files_[static_cast<std::size_t>(row->row)].filetype() == FileTypeCode::Directory) showAlertSelectedDir(*row);
  else showAlertSelectedFile(*row);
}

void AnyFileSelector::showAlertSelectedDir(const platform::IndexPath& path) {
  // The alert keeps the row number rather than the entry, so the answer checks that row against
  // files_ again.
  av4SelectDir_ = std::make_shared<AFSAlertView>(
      platform::localized("altdlg_selected_directory_title"), std::string(),
      std::weak_ptr<platform::AlertViewDelegate>(selfAsSelector()), platform::localized("btn_cancel"),
      std::vector<std::string>{platform::localized("btn_select"), platform::localized("btn_open")});
  av4SelectDir_->setTag(kAlertSelectDirTag);
  av4SelectDir_->setSelectedIndex(path.row);
  av4SelectDir_->show();
}

void AnyFileSelector::showAlertSelectedFile(const platform::IndexPath& path) {
  av4SelectFile_ = std::make_shared<AFSAlertView>(
      platform::localized("altdlg_selected_directory_file"), std::string(),
      std::weak_ptr<platform::AlertViewDelegate>(selfAsSelector()), platform::localized("btn_cancel"),
      std::vector<std::string>{platform::localized("btn_select"), platform::localized("btn_preview"),
                               platform::localized("btn_openin")});
  av4SelectFile_->setTag(kAlertSelectFileTag);
  av4SelectFile_->setSelectedIndex(path.row);
  av4SelectFile_->show();
}

void AnyFileSelector::clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) {
  auto* afs = dynamic_cast<AFSAlertView*>(&alert);
  if (!afs) return;
  const int row = afs->selectedIndex();
  if (alert.tag() == kAlertSelectDirTag) answerDirectoryAlert(row, buttonIndex);
  else if (alert.tag() == kAlertSelectFileTag) answerFileAlert(row, buttonIndex);
  longPressedIndexPath_.reset();
}

void AnyFileSelector::answerDirectoryAlert(int row, int buttonIndex) {
  // The list may have changed under the alert (a listing came in).
  if (row < 0 || row >= static_cast<int>(files_.size())) return;
  // Index 0 is Cancel, then the other buttons in the order showAlertSelectedDir gives them: 1 is
  // Select (tick) and 2 is Open.
  switch (buttonIndex) {
    case 0: reloadRow(row); break;
    case 1: selectedFile(row); break;
    case 2: {
      reloadRow(row);
      const AnyFileInfo& info = files_[static_cast<std::size_t>(row)];
      showSubDirectory(info.path(), info.name());
      break;
    }
    default: break;
  }
}

void AnyFileSelector::answerFileAlert(int row, int buttonIndex) {
  if (row < 0 || row >= static_cast<int>(files_.size())) return;
  const std::string path = files_[static_cast<std::size_t>(row)].path();
  // Index 0 is Cancel, 1 is Select (tick), 2 is Preview and 3 is Open In, matching
  // showAlertSelectedFile.
  switch (buttonIndex) {
    case 0: reloadRow(row); break;
    case 1: selectedFile(row); break;
    case 2:
      reloadRow(row);
      showPreviewWithUrl(platform::Url::fileUrl(path));
      break;
    case 3:
      reloadRow(row);
      showOpenInWithUrl(platform::Url::fileUrl(path));
      break;
    default: break;
  }
}

void AnyFileSelector::showSubDirectory(const std::string& path, const std::string& name) {
  // Each level gets a new screen, so ticks made here stay with this screen; the new one starts
  // listing before it is pushed.
  auto browser = std::make_shared<AnyFileSelector>();
  browser->loadDataWithRoot(path, name);
  if (auto navigation = navigationController()) navigation->pushViewController(browser, true);
  dismissViewController(true);
}

// --- Buttons

void AnyFileSelector::onPressedEdit() {
  // Ignored whenever the base's btnPressed() returns true.
  if (btnPressed()) return;
  mainTableView_->setEditing(true, true);
  // Edit and Done swap places beside the More item.
  navigationItem().setRightBarButtonItems({barButtonMore(), btnDone_}, false);
}

void AnyFileSelector::onPressedDone() {
  if (btnPressed()) return;
  mainTableView_->setEditing(false, true);
  navigationItem().setRightBarButtonItems({barButtonMore(), btnEdit_}, false);
}

void AnyFileSelector::commitEditingStyle(platform::TableView& table, platform::TableViewCellEditingStyle style,
                                         const platform::IndexPath& path) {
  if (style != platform::TableViewCellEditingStyle::Delete) return;
  if (path.row < 0 || path.row >= static_cast<int>(files_.size())) return;
  AnyFileInfo& info = files_[static_cast<std::size_t>(path.row)];
  // A ticked entry's count and size are taken out of the totals before it goes. When the count
  // reaches zero or below, both totals are reset to zero together.
  if (info.isSelected()) {
    selectedAssetsCount_ -= info.getFileCount();
    selectedTotalSize_ -= info.getFileSize();
    if (selectedAssetsCount_ <= 0) {
      selectedAssetsCount_ = 0;
      selectedTotalSize_ = 0;
    }
  }
  // The file is deleted from disk first, then the entry and then its row, so that files_ already
  // has the new length when the table recounts its rows.
  FileUtils::deleteFile(info.path());
  files_.erase(files_.begin() + path.row);
  table.deleteRowsAtIndexPaths({path}, platform::TableViewRowAnimation::Fade);
  refreshVisibleRows();
  drawSelectedFilesInfo();
}

void AnyFileSelector::onPressedSend() {
  auto sendTo = std::make_shared<SendTo>();
  // Collects the ticked entries as copies, in table order.
  std::vector<AnyFileInfo> ticked;
  for (const AnyFileInfo& info : files_)
    if (info.isSelected()) ticked.push_back(info);
  sendTo->addSelectedAnyFiles(ticked);
  if (auto navigation = navigationController()) navigation->pushViewController(sendTo, true);
  dismissViewController(true);
  // Records the send click with StatusEvent after the SendTo screen is pushed.
  StatusEvent::sharedInstance().onClick(kClickSelectFile);
}

void AnyFileSelector::onPressedCancel() { showBack(); }

}  // namespace fv
