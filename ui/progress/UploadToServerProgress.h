#pragma once
// UploadToServerProgress follows the upload that parks the chosen files on
// the server: the key the server gave (with its expiry and link) in a small
// table above the list of files being uploaded, and a stop button. When the
// upload ends it gives way to the result screen.
//
// Easy to get wrong: byte reports come for every block, so a report redraws
// at most the one visible file row it concerns, in place when the
// remembered cell shows it, under the screen's lock. The screen becomes the
// session's delegate only as it appears, so an upload that ended before
// that is acted on then; a stop alert still open when the upload ends by
// itself is taken away, and a late stop cancels nothing. The file table is
// the view's first subview, so on screens laid under the bars it is the one
// whose content the bars push down, and the key table lies over its top.
//
// Main thread only; make it with std::make_shared.

#include <memory>
#include <optional>

#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"
#include "platform/ui/tables/IndexPath.h"
#include "platform/ui/tables/TableView.h"
#include "ui/frame/BaseController.h"
#include "ui/progress/UTSRKeyCell.h"

namespace platform {
class AlertView;
class Button;
}  // namespace platform

namespace fv {

class UTSPProgressCell;

class UploadToServerProgress : public BaseController,
                               public UTSRKeyCellParent,
                               public platform::TableViewDataSource,
                               public platform::TableViewDelegate {
 public:
  static constexpr int kAlertStopTag = 1;
  // The upload's end shows the result this much later.
  static constexpr platform::Duration kLeaveDelay{0.5};
  static constexpr platform::Duration kKeyLayoutAnimation{0.25};
  // The key table's height without its row.
  static constexpr double kKeyTableEmptyHeight = 22;

  UploadToServerProgress();
  ~UploadToServerProgress() override;

  // Installs the screen where the send screen finds it.
  static void install();

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  bool isEnableReceiveContent() const override { return false; }
  bool btnPressed() override;

  void TransferManagerOnNotify(TaskState state, DetailedState detailedState, const platform::Value& object) override;

  void onPressedCancel();
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;
  void dismissAlertDialog(platform::AlertView& alert) override;

  // Places both tables for the key as it is now.
  void drawMainLayout();
  // Reloads the key row (the whole key table for none), then moves the
  // tables to fit over 0.25 s.
  void drawReloadmainTableViewKey(const std::optional<platform::IndexPath>& path);
  // Both carried out on the main loop, under the screen's lock.
  void drawReloadmainTableViewFiles(const std::optional<platform::IndexPath>& path);
  void drawAutoScrollmainTableViewFiles(const std::optional<platform::IndexPath>& path);
  void showUploadToServerResult();
  void showUploadToServerResultOnMainThread(platform::Duration delay);

  // --- Both tables.
  int numberOfRowsInSection(platform::TableView&, int section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView&,
                                                                 const platform::IndexPath&) override;
  std::optional<std::string> titleForHeaderInSection(platform::TableView&, int section) override;
  std::optional<double> heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;
  std::optional<platform::IndexPath> willSelectRowAtIndexPath(platform::TableView&,
                                                              const platform::IndexPath&) override;
  void didSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;

  const std::shared_ptr<platform::TableView>& mainTableViewKey() const { return mainTableViewKey_; }
  const std::shared_ptr<platform::TableView>& mainTableViewFiles() const { return mainTableViewFiles_; }
  const std::shared_ptr<platform::Button>& btnCancel() const { return btnCancel_; }
  std::shared_ptr<UTSRKeyCell> utsrKeyCell() const { return utsrKeyCell_.lock(); }
  std::shared_ptr<UTSPProgressCell> utspProgressCell() const { return utspProgressCell_.lock(); }
  const std::shared_ptr<platform::AlertView>& alertStop() const { return alertStop_; }

 protected:
  void viewDidLoadBarbuttonItemLeft() override;

 private:
  std::shared_ptr<UploadToServerProgress> selfAsUploadProgress();
  bool hasKey() const;
  int fileCount() const;
  double keyTableHeight() const;
  void fillFileCell(UTSPProgressCell& cell, int row) const;
  // The upload's final report: the stop alert goes, the result follows.
  void takeSessionEnd();
  void dismissStopAlert();

  std::shared_ptr<platform::TableView> mainTableViewKey_;
  std::shared_ptr<platform::TableView> mainTableViewFiles_;
  std::shared_ptr<platform::Button> btnCancel_;
  std::weak_ptr<UTSRKeyCell> utsrKeyCell_;
  std::weak_ptr<UTSPProgressCell> utspProgressCell_;
  std::shared_ptr<platform::AlertView> alertStop_;
  // Held while the file table is redrawn or scrolled.
  platform::Mutex filesMutex_;
  // Set once the upload's end was taken: later reports and stops do nothing.
  bool ended_ = false;
};

}  // namespace fv
