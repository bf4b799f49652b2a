#pragma once
// UploadToServerResult ends an upload that parked files on the server: the
// key (with expiry, short link, copy and QR code), two ways to pass the key
// on (to a device or friend, or as a shared link), and each file's outcome
// with preview and "open in". A cancelled or failed upload shows the files
// alone. Its one button returns to the root screen, which ends the session.
//
// Easy to get wrong: one link share runs at a time; a second tap on the
// link row, a rotation and the done button cancel the running one. The
// review prompt follows only an upload that went well and goes when the
// screen does.
//
// Main thread only; make it with std::make_shared.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/core/Clock.h"
#include "platform/core/Geometry.h"
#include "platform/core/Url.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/tables/IndexPath.h"
#include "platform/ui/tables/TableView.h"
#include "ui/frame/BaseController.h"
#include "ui/progress/TransferResult.h"
#include "ui/progress/UTSRKeyCell.h"

namespace platform {
class Button;
}  // namespace platform

namespace fv {

class ShareKeySend2Server;
class WriteReviewAlert;

// The alert that offers preview and "open in" for one file of the upload:
// it carries the file's URL and its row.
class UTSRAlertView : public TRAlertView {
 public:
  using TRAlertView::TRAlertView;
};

class UploadToServerResult : public BaseController,
                             public UTSRKeyCellParent,
                             public platform::TableViewDataSource,
                             public platform::TableViewDelegate {
 public:
  static constexpr platform::Duration kDoneDelay{0.5};
  static constexpr int kButtonPreview = 1;
  static constexpr int kButtonOpenIn = 2;
  // The sections of an upload that went well; a cancelled or failed one
  // has the file section alone.
  static constexpr int kSectionKey = 0;
  static constexpr int kSectionOptions = 1;
  static constexpr int kSectionFiles = 2;
  static constexpr int kRowSendKey = 0;
  static constexpr int kRowShareLink = 1;

  UploadToServerResult();
  ~UploadToServerResult() override;

  void viewDidLoad() override;
  void viewWillDisappear(bool animated) override;
  void willRotateToInterfaceOrientation(platform::InterfaceOrientation to, platform::Duration duration) override;
  bool btnPressed() override;

  void onPressedDone();
  // Shares the key's link, the sheet opening from `rect` (in the view).
  void didSelectSendLink(const platform::Rect& rect);
  void onSelectedFile(const platform::Url& url, const platform::IndexPath& path);
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;
  void dismissAlertDialog(platform::AlertView& alert) override;
  // The parked key's words are kept with it: the key row shows them.
  void TransferManagerUpdatedTypedKey() override;
  // To the root screen, ending the session.
  void showModeSelector();
  void drawReloadmainTableView(const std::optional<platform::IndexPath>& path);
  // The end of a preview leaves this screen as it is.
  void didEndPreview(platform::DocumentInteractionController&) override {}

  // Whether the upload went well: then the key and option sections show.
  bool showsKeyAndOptions() const;
  // The section of the file rows.
  int filesSection() const { return showsKeyAndOptions() ? kSectionFiles : 0; }

  // --- The table.
  int numberOfSectionsInTableView(platform::TableView&) override;
  int numberOfRowsInSection(platform::TableView&, int section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView&,
                                                                 const platform::IndexPath&) override;
  std::optional<std::string> titleForHeaderInSection(platform::TableView&, int section) override;
  std::optional<double> heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;
  std::optional<platform::IndexPath> willSelectRowAtIndexPath(platform::TableView&,
                                                              const platform::IndexPath&) override;
  void didSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;

  const std::shared_ptr<platform::TableView>& mainTableView() const { return mainTableView_; }
  const std::shared_ptr<platform::Button>& btnDone() const { return btnDone_; }
  const std::shared_ptr<ShareKeySend2Server>& shareKeySend2Server() const { return shareKeySend2Server_; }
  const std::shared_ptr<WriteReviewAlert>& writeReviewAlert() const { return writeReviewAlert_; }
  const std::shared_ptr<UTSRAlertView>& av4SelectFile() const { return av4SelectFile_; }

 protected:
  void viewDidLoadBarbuttonItemLeft() override;

 private:
  std::shared_ptr<UploadToServerResult> selfAsServerResult();
  bool hasKey() const;
  std::string sessionKey() const;
  // Whether file row `row` may be opened: its file has a path.
  bool isOpenable(int row) const;
  void cancelShare();

  std::shared_ptr<platform::TableView> mainTableView_;
  std::shared_ptr<platform::Button> btnDone_;
  std::shared_ptr<ShareKeySend2Server> shareKeySend2Server_;
  std::shared_ptr<WriteReviewAlert> writeReviewAlert_;
  std::shared_ptr<UTSRAlertView> av4SelectFile_;
};

}  // namespace fv
