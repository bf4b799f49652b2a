#pragma once
// HistoryBox is what the three history boxes share as screens: the table of
// groups (one section per group), the "nothing here" label, the Done
// button, the thumbnail manager with its delegate, and the reading of the
// history (in the background on a tablet, the new groups shown on the main
// thread, and only while the box lives). Each box says how it reads its
// groups, how its rows are drawn and how a row is reloaded.
//
// Main thread only, except groupReader()'s function, which runs on
// whichever thread reads the history. Make boxes with std::make_shared.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "data/thumbnails/HistoryThumbnailManager.h"
#include "platform/device/Localized.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/Label.h"
#include "ui/boxes/BoxSupport.h"

namespace fv {

template <class Screen>
class HistoryBox : public Screen, public platform::TableViewDataSource, public platform::TableViewDelegate {
 public:
  explicit HistoryBox(std::string nibName)
      : Screen(std::move(nibName)),
        btnDone_(platform::BarButtonItem::system(platform::BarButtonSystemItem::Done)),
        historyThumbnailManager_(HistoryThumbnailManager::create()) {}
  ~HistoryBox() override { historyThumbnailManager_->cancel(); }

  // Reads the history again; the groups replace the shown ones.
  void prepareHistory() {
    auto thumbnails = historyThumbnailManager_;
    readBoxHistory([thumbnails, read = groupReader()] { return read(*thumbnails); },
                   platform::bindWeak(boxSelf(), [](HistoryBox& box, BoxGroups groups) {
                     box.showGroups(std::move(groups));
                   }));
  }
  // Reloads one row (as the box decides) or, without one, the whole table.
  virtual void tableViewReload(const std::optional<platform::IndexPath>& path) = 0;

  int numberOfSectionsInTableView(platform::TableView&) override { return static_cast<int>(historys_.size()); }
  int numberOfRowsInSection(platform::TableView&, int section) override {
    return section >= 0 && section < static_cast<int>(historys_.size()) ? static_cast<int>(historys_[section].size())
                                                                         : 0;
  }
  void scrollViewDidScroll(platform::ScrollView&) override { refreshVisibleRows(); }

  // The thumbnail manager's question (any thread).
  bool isVisibleRow(const platform::IndexPath& indexPath) const {
    return thumbnails_ && thumbnails_->isVisibleRow(indexPath);
  }

  const BoxGroups& historys() const { return historys_; }
  const std::shared_ptr<platform::TableView>& mainTableView() const { return mainTableView_; }
  const std::shared_ptr<platform::Label>& lblNoData() const { return lblNoData_; }
  const std::shared_ptr<platform::BarButtonItem>& btnDone() const { return btnDone_; }
  const std::shared_ptr<HistoryThumbnailManager>& historyThumbnailManager() const { return historyThumbnailManager_; }

 protected:
  using GroupReader = std::function<BoxGroups(HistoryThumbnailManager&)>;
  // How the box reads its groups (runs on the reading thread).
  virtual GroupReader groupReader() const = 0;

  // From viewDidLoad: the table, the label, the title, Done on the right.
  void loadBox(const char* titleKey, const char* noDataKey) {
    noDataKey_ = noDataKey;
    const auto me = boxSelf();
    mainTableView_ = addBoxTable(*this->view(), std::weak_ptr<platform::TableViewDataSource>(me),
                                 std::weak_ptr<platform::TableViewDelegate>(me));
    lblNoData_ = addNoDataLabel(*this->view());
    thumbnails_ = std::make_shared<BoxThumbnails>(
        platform::bindWeak(me, [](HistoryBox& box, const platform::IndexPath& path) { box.tableViewReload(path); }));
    historyThumbnailManager_->setDelegate(std::weak_ptr<HistoryThumbnailManagerDelegate>(thumbnails_));
    this->setTitle(platform::localized(titleKey));
    this->navigationItem().setHidesBackButton(true);
    this->navigationItem().setRightBarButtonItem(btnDone_);
  }

  // The thumbnail of a file row being drawn; none yet asks the manager.
  std::shared_ptr<const platform::Image> thumbnailFor(const std::string& filePath, const platform::IndexPath& path) {
    auto image = historyThumbnailManager_->getImage(filePath);
    // Counted as visible at once: the worker may ask before the table has
    // finished laying out.
    thumbnails_->visibleRows().add(path);
    if (!image)
      historyThumbnailManager_->pushRequest(filePath, path,
                                            std::weak_ptr<HistoryThumbnailManagerDelegate>(thumbnails_));
    return image;
  }

  void refreshVisibleRows() {
    if (mainTableView_ && thumbnails_) thumbnails_->visibleRows().refresh(*mainTableView_);
  }

 private:
  std::shared_ptr<HistoryBox> boxSelf() { return std::dynamic_pointer_cast<HistoryBox>(this->shared_from_this()); }

  void showGroups(BoxGroups groups) {
    historys_ = std::move(groups);
    historyThumbnailManager_->start();
    tableViewReload(std::nullopt);
    if (lblNoData_) showNoData(*lblNoData_, historys_.empty(), noDataKey_);
  }

  const char* noDataKey_ = "";
  std::shared_ptr<platform::BarButtonItem> btnDone_;
  std::shared_ptr<platform::TableView> mainTableView_;
  std::shared_ptr<platform::Label> lblNoData_;
  std::shared_ptr<HistoryThumbnailManager> historyThumbnailManager_;
  std::shared_ptr<BoxThumbnails> thumbnails_;
  BoxGroups historys_;
};

}  // namespace fv
