#pragma once
// TransferProgress follows the one transfer session while it sends to
// devices or receives by key: a row per file with its progress, a spinner
// while the session still connects, and a stop button. When the session
// ends it gives way to the result screen, to the receive screen (a receive
// whose file list stayed empty), or to the wrong-key alert.
//
// Easy to get wrong: byte reports come for every block, so a report redraws
// at most the one visible row it concerns, in place when the remembered
// cell shows it. The screen becomes the session's delegate only as it
// appears, so a session that ended before that is acted on then. A stop
// alert still open when the session ends by itself is taken away, and a
// late stop changes nothing.
//
// Main thread only; make it with std::make_shared.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/core/Clock.h"
#include "platform/ui/tables/IndexPath.h"
#include "platform/ui/tables/TableView.h"
#include "ui/frame/BaseController.h"

namespace platform {
class ActivityIndicator;
class AlertView;
class Button;
}  // namespace platform

namespace fv {

class UTSPProgressCell;

class TransferProgress : public BaseController,
                         public platform::TableViewDataSource,
                         public platform::TableViewDelegate {
 public:
  static constexpr int kAlertWrongKeyTag = 0;
  static constexpr int kAlertStopTag = 1;
  // The session's end shows its next screen this much later.
  static constexpr platform::Duration kLeaveDelay{0.5};

  TransferProgress();
  ~TransferProgress() override;

  // Installs the progress screen where the other screens wait for it.
  static void install();

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  bool isEnableReceiveContent() const override { return false; }
  bool btnPressed() override;

  void TransferManagerOnNotify(TaskState state, DetailedState detailedState, const platform::Value& object) override;
  void TransferManagerSavedToPhotosAlbum(int index) override;

  void onPressedCancel();
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;
  void showConnecting();
  void hideConnecting();

  // Both carried out on the main loop, never at once.
  void drawReloadMainTableView(const std::optional<platform::IndexPath>& path);
  void drawAutoScrollMainTableView(const platform::IndexPath& path);

  void showTransferResult();
  void showTransferResultOnMainThread(platform::Duration delay);
  void showDownloadFileSelector();
  void showDownloadFileSelectorOnMainThread(platform::Duration delay);

  // --- The table.
  int numberOfRowsInSection(platform::TableView&, int section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView&,
                                                                 const platform::IndexPath&) override;
  std::optional<std::string> titleForHeaderInSection(platform::TableView&, int section) override;
  std::optional<double> heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;
  std::optional<platform::IndexPath> willSelectRowAtIndexPath(platform::TableView&,
                                                              const platform::IndexPath&) override {
    return std::nullopt;
  }

  const std::shared_ptr<platform::TableView>& mainTableView() const { return mainTableView_; }
  const std::shared_ptr<platform::ActivityIndicator>& activityIndicator() const { return activityIndicator_; }
  const std::shared_ptr<platform::Button>& btnCancel() const { return btnCancel_; }
  std::shared_ptr<UTSPProgressCell> utspProgressCell() const { return utspProgressCell_.lock(); }
  const std::shared_ptr<platform::AlertView>& alertStop() const { return alertStop_; }
  // How much the screen redrew for the engine's reports: every report it
  // took, and every row it filled (a byte report redraws at most one).
  struct RedrawCounts {
    std::uint64_t reports = 0;
    std::uint64_t rowRedraws = 0;
  };
  const RedrawCounts& redrawCounts() const { return redrawCounts_; }
  // What a row shows as the file's name in the session's mode.
  static std::string rowText(TransferMode mode, const TransferFileInfo& file);

 protected:
  void viewDidLoadBarbuttonItemLeft() override;

 private:
  std::shared_ptr<TransferProgress> selfAsProgress();
  void drawReloadMainTableViewThread(const std::optional<platform::IndexPath>& path);
  void fillCell(UTSPProgressCell& cell, int row);
  // The session's final report: the next screen, or the wrong-key alert.
  void takeSessionEnd();
  void showWrongKeyAlert();
  void dismissStopAlert();
  int rowCount() const;

  std::shared_ptr<platform::TableView> mainTableView_;
  std::shared_ptr<platform::ActivityIndicator> activityIndicator_;
  std::shared_ptr<platform::Button> btnCancel_;
  std::weak_ptr<UTSPProgressCell> utspProgressCell_;
  std::shared_ptr<platform::AlertView> alertStop_;
  std::shared_ptr<platform::AlertView> alertWrongKey_;
  RedrawCounts redrawCounts_;
  // Set once the session's end was taken: later reports and stops do nothing.
  bool ended_ = false;
};

}  // namespace fv
