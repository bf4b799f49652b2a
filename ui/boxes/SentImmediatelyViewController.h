#pragma once
// SentImmediatelyViewController lists what was sent straight to devices,
// one group per run of rows of one key (a key that comes back after
// another key opens a second group), and lets the user send a group's
// files again or delete the group from the history.
//
// A resend gathers the group's files again on a background queue under the
// HUD: only one at a time (a new one cancels the previous), and its answer
// is dropped once the box has closed. When nothing of the group is left
// the box says so, once, however often it is asked.
//
// Threads: as the other boxes (BoxSupport.h): main thread, the history read
// in the background on a tablet, thumbnails through BoxThumbnails. Make it
// with std::make_shared.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/library/GenSendFileList.h"
#include "data/thumbnails/HistoryThumbnailManager.h"
#include "platform/ui/tables/TableView.h"
#include "transfer/tasks/DeleteKey.h"
#include "ui/frame/BoxDelegates.h"
#include "ui/boxes/BoxSupport.h"
#include "ui/boxes/HistoryBox.h"
#include "ui/frame/FVUIViewController.h"
#include "ui/boxes/HeaderCell.h"

namespace platform {
class AlertView;
class BarButtonItem;
class Label;
}  // namespace platform

namespace fv {

class PGProgressHUD;

class SentImmediatelyItemCell : public HistoryItemCell {
 public:
  static constexpr const char* kIdentifier = "SentImmediatelyItemCell";
  static constexpr double kHeight = 44;
  static double getHeight() { return kHeight; }
  SentImmediatelyItemCell() : HistoryItemCell(kIdentifier) {}
};

class SentImmediatelyViewController : public HistoryBox<FVUIModalViewController>,
                                      public HeaderCellDelegate,
                                      public GenSendFileListDelegate,
                                      public DeleteKeyDelegate {
 public:
  SentImmediatelyViewController();
  ~SentImmediatelyViewController() override;

  static const std::vector<std::string>& columns();

  void setDelegate(std::weak_ptr<SentImmediatelyViewControllerDelegate> delegate) { delegate_ = std::move(delegate); }
  bool isEnableSend() const { return isEnableSend_; }
  void setIsEnableSend(bool enable) { isEnableSend_ = enable; }

  void viewDidLoad() override;
  void onPressedDone();
  // Cancels the resend under way and hides the HUD, then closes.
  void dismissModalViewControllerAnimated(bool animated);
  void tableViewReload(const std::optional<platform::IndexPath>& path) override;

  // --- The table
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView&,
                                                                 const platform::IndexPath&) override;
  std::optional<std::string> titleForHeaderInSection(platform::TableView&, int section) override;
  std::optional<double> heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;
  std::optional<platform::IndexPath> willSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;

  // --- Header cells, the resend and the deletion
  void headerCellOnSend(const std::string& key) override;
  void headerCellOnDelete(const std::string& key) override;
  void genSendFileListOnComplete(GenSendFileList& builder, const std::vector<std::string>& files,
                                 const std::vector<platform::Asset>& assets,
                                 const std::vector<platform::Person>& contacts,
                                 const std::map<std::string, std::string>& names) override;
  void showNoFileAlert();
  void deleteKeyOnDeleted() override;

  const std::shared_ptr<PGProgressHUD>& hudProgress() const { return hudProgress_; }
  const std::shared_ptr<GenSendFileList>& genSendFileList() const { return genSendFileList_; }
  const std::shared_ptr<platform::AlertView>& alertNoSendfile() const { return alertNoSendfile_; }

 private:
  std::shared_ptr<SentImmediatelyViewController> self();
  void cancelResend();
  GroupReader groupReader() const override;

  std::weak_ptr<SentImmediatelyViewControllerDelegate> delegate_;
  bool isEnableSend_ = false;
  std::shared_ptr<GenSendFileList> genSendFileList_;
  std::shared_ptr<PGProgressHUD> hudProgress_;
  std::shared_ptr<platform::AlertView> alertNoSendfile_;
};

}  // namespace fv
