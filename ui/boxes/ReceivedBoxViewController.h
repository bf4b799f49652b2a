#pragma once
// ReceivedBoxViewController lists every file received successfully that is
// still on the device or in the photo album, one group per receive (same
// key and same receive time), newest first, under the receive time. Rows
// whose file has gone (and that are not album items) leave the history as
// the box is read. Touching a row offers preview and "open in"; its buttons
// send the file again or delete it, and are hidden while a transfer runs.
//
// Threads: as the other boxes (BoxSupport.h). Make it with create().

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/thumbnails/HistoryThumbnailManager.h"
#include "platform/ui/handoff/DocumentInteractionController.h"
#include "platform/ui/tables/TableView.h"
#include "transfer/session/TransferMode.h"
#include "ui/frame/BoxDelegates.h"
#include "ui/boxes/BoxSupport.h"
#include "ui/boxes/HistoryBox.h"
#include "ui/frame/FVUIViewController.h"
#include "ui/boxes/ReceivedBoxItemCell.h"

namespace platform {
class BarButtonItem;
class Label;
}  // namespace platform

namespace fv {

class PGProgressHUD;

class ReceivedBoxViewController : public HistoryBox<FVUIModalViewController>,
                                  public ReceivedBoxItemCellDelegate {
 public:
  // The session's mode when the box opened, whether a transfer runs, and
  // the screen that presents it.
  static std::shared_ptr<ReceivedBoxViewController> create(TransferMode transferType, bool transfering,
                                                           std::weak_ptr<ReceivedBoxViewControllerDelegate> delegate);
  ReceivedBoxViewController(TransferMode transferType, bool transfering,
                            std::weak_ptr<ReceivedBoxViewControllerDelegate> delegate);
  ~ReceivedBoxViewController() override;

  static const std::vector<std::string>& columns();

  void viewDidLoad() override;
  void btnDonePressed();
  void tableViewReload(const std::optional<platform::IndexPath>& path) override;

  // --- The table
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView&,
                                                                 const platform::IndexPath&) override;
  std::optional<std::string> titleForHeaderInSection(platform::TableView&, int section) override;
  std::optional<double> heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;
  void didSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;

  // --- The cells
  void receivedBoxItemCellOnDeleteItem() override;
  void receivedBoxItemCellSendByPath(const std::string& path, const std::string& name) override;
  void receivedBoxItemCellSendByAsset(const platform::Asset& asset, const std::string& name) override;
  void receivedBoxItemCellShowProgressbar(bool show) override;
  void receivedBoxItemCellPriview(const std::string& path) override;
  void receivedBoxItemCellOpenIn(const std::string& path) override;

  const std::shared_ptr<PGProgressHUD>& hudProgress() const { return hudProgress_; }

 private:
  std::shared_ptr<ReceivedBoxViewController> self();
  GroupReader groupReader() const override { return readGroups; }
  static BoxGroups readGroups(HistoryThumbnailManager& thumbnails);

  const TransferMode transferType_;
  const bool transfering_;
  std::weak_ptr<ReceivedBoxViewControllerDelegate> delegate_;
  std::shared_ptr<PGProgressHUD> hudProgress_;
  std::shared_ptr<platform::DocumentInteractionController> document_;
  std::optional<platform::IndexPath> selectedIndexPath_;
};

}  // namespace fv
