#pragma once
// AnyFileSelector browses one directory of received files so that the user
// can tick files and whole directories to send: directories first, then
// the files in the user's language order; a long press offers to open a
// directory as a further browser, or to preview a file or hand it to
// another application; Edit deletes entries from disk. Each directory level
// is its own screen with its own ticks.
//
// Easy to get wrong: the listing is read on a background thread into a
// list of its own that the main thread takes over whole (prepareFilesAfter),
// so the table never sees a list being filled, and a listing that finishes
// after the screen left is dropped. The thumbnail loader asks isVisibleRow
// from its own thread: it is answered from a copy of the visible rows that
// the main thread keeps current (BoxThumbnails), never from the table.
//
// Main thread only; make it with std::make_shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/tables/IndexPath.h"
#include "platform/ui/tables/TableView.h"
#include "ui/frame/BaseController.h"
#include "transfer/content/AnyFileInfo.h"

namespace platform {
class ActivityIndicator;
class Button;
class Label;
class LongPressGestureRecognizer;
}  // namespace platform

namespace fv {

class BoxThumbnails;
class HistoryThumbnailManager;

// The long-press alert, carrying the row it is about.
class AFSAlertView : public platform::AlertView {
 public:
  using platform::AlertView::AlertView;
  int selectedIndex() const { return selectedIndex_; }
  void setSelectedIndex(int row) { selectedIndex_ = row; }

 private:
  int selectedIndex_ = 0;
};

class AnyFileSelector : public BaseController,
                        public platform::TableViewDataSource,
                        public platform::TableViewDelegate {
 public:
  static constexpr int kAlertSelectDirTag = 3;
  static constexpr int kAlertSelectFileTag = 4;
  static constexpr std::int32_t kClickSelectFile = 12;
  static constexpr platform::Duration kLongPressDuration{0.5};

  AnyFileSelector();
  ~AnyFileSelector() override;

  // The one entry point after making it: the directory and its title (none
  // for the top directory).
  void loadDataWithRoot(const std::string& rootPath, std::optional<std::string> rootName);

  void viewDidLoad() override;
  void viewWillDisappear(bool animated) override;

  // --- The order of entries: directories first, then by name as the
  // user's first language sorts them ("ko": Hangul, then Latin, then the
  // rest).
  static bool isOrderedBefore(const AnyFileInfo& a, const AnyFileInfo& b);

  // --- Ticking and the summary.
  void selectedFile(int row);
  void drawSelectedFilesInfo();
  // Reloads one row, or the whole table without one, on the main thread.
  void drawReloadMainTableView(const std::optional<platform::IndexPath>& path);

  // --- Long press and its alerts.
  void handleLongPress(platform::LongPressGestureRecognizer& recognizer);
  void showAlertSelectedDir(const platform::IndexPath& path);
  void showAlertSelectedFile(const platform::IndexPath& path);
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;
  void showSubDirectory(const std::string& path, const std::string& name);

  // --- Buttons.
  void onPressedEdit();
  void onPressedDone();
  void onPressedSend();
  void onPressedCancel();

  // --- The table.
  int numberOfRowsInSection(platform::TableView&, int section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView&,
                                                                 const platform::IndexPath&) override;
  std::optional<std::string> titleForHeaderInSection(platform::TableView&, int section) override;
  void didSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;
  void commitEditingStyle(platform::TableView&, platform::TableViewCellEditingStyle,
                          const platform::IndexPath&) override;
  void scrollViewDidScroll(platform::ScrollView&) override;

  // --- State.
  const std::string& rootPath() const { return rootPath_; }
  const std::optional<std::string>& rootName() const { return rootName_; }
  const std::vector<AnyFileInfo>& files() const { return files_; }
  std::int32_t selectedAssetsCount() const { return selectedAssetsCount_; }
  std::int64_t selectedTotalSize() const { return selectedTotalSize_; }
  const std::optional<platform::IndexPath>& longPressedIndexPath() const { return longPressedIndexPath_; }
  const std::shared_ptr<platform::TableView>& mainTableView() const { return mainTableView_; }
  const std::shared_ptr<platform::Label>& lblSelectedFilesInfo() const { return lblSelectedFilesInfo_; }
  const std::shared_ptr<platform::Label>& lblNoFile() const { return lblNoFile_; }
  const std::shared_ptr<platform::ActivityIndicator>& aiCollecting() const { return aiCollecting_; }
  const std::shared_ptr<platform::Button>& btnCancel() const { return btnCancel_; }
  const std::shared_ptr<platform::Button>& btnSend() const { return btnSend_; }
  const std::shared_ptr<platform::BarButtonItem>& btnEdit() const { return btnEdit_; }
  const std::shared_ptr<platform::BarButtonItem>& btnDone() const { return btnDone_; }
  const std::shared_ptr<HistoryThumbnailManager>& historyThumbnailManager() const { return historyThumbnailManager_; }
  // The thumbnail loader's question, as its thread asks it.
  bool isVisibleRow(const platform::IndexPath& path) const;

 protected:
  void viewDidLoadBarbuttonItemRight() override;

 private:
  std::shared_ptr<AnyFileSelector> selfAsSelector();
  void prepareFiles();
  void prepareFilesAfter(std::vector<AnyFileInfo> files);
  void drawReloadMainTableViewThread(const std::optional<platform::IndexPath>& path);
  void reloadRow(int row);
  void refreshVisibleRows();
  void answerDirectoryAlert(int row, int buttonIndex);
  void answerFileAlert(int row, int buttonIndex);
  std::string detailText(AnyFileInfo& info) const;

  std::string rootPath_;
  std::optional<std::string> rootName_;
  std::vector<AnyFileInfo> files_;
  std::int32_t selectedAssetsCount_ = 0;
  std::int64_t selectedTotalSize_ = 0;
  std::optional<platform::IndexPath> longPressedIndexPath_;
  // Counts listings started, so that only the latest one is taken over.
  std::uint64_t listing_ = 0;

  std::shared_ptr<HistoryThumbnailManager> historyThumbnailManager_;
  std::shared_ptr<BoxThumbnails> thumbnails_;
  std::shared_ptr<AFSAlertView> av4SelectDir_;
  std::shared_ptr<AFSAlertView> av4SelectFile_;

  std::shared_ptr<platform::TableView> mainTableView_;
  std::shared_ptr<platform::LongPressGestureRecognizer> longPress_;
  std::shared_ptr<platform::Label> lblSelectedFilesInfo_;
  std::shared_ptr<platform::Label> lblNoFile_;
  std::shared_ptr<platform::ActivityIndicator> aiCollecting_;
  std::shared_ptr<platform::Button> btnCancel_;
  std::shared_ptr<platform::Button> btnSend_;
  std::shared_ptr<platform::BarButtonItem> btnEdit_;
  std::shared_ptr<platform::BarButtonItem> btnDone_;
};

}  // namespace fv
