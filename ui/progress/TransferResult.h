#pragma once
// TransferResult ends a send to devices or a receive: each file's outcome
// (succeeded, cancelled, failed), preview and "open in" (on a desktop: Open
// and Show in folder, and the folder they went to said under them) for
// every file that arrived, and one button back to the root screen, which ends the session.
// While it shows, the album writer reports on it, and after a transfer that
// went well the review prompt may ask for a rating.
//
// Easy to get wrong: rows before the session's current file went through,
// so only the current file and those after it carry the cancelled or failed
// mark; a received file that did not arrive offers nothing to open.
//
// Main thread only; make it with std::make_shared.

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/core/Clock.h"
#include "platform/core/Url.h"
#include "platform/device/Localized.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/handoff/FileHandoff.h"
#include "platform/ui/tables/IndexPath.h"
#include "platform/ui/tables/TableView.h"
#include "ui/frame/BaseController.h"

namespace platform {
class Button;
}  // namespace platform

namespace fv {

class WriteReviewAlert;

// The alert that offers what can be done with one file: it carries the
// file's URL and its row.
class TRAlertView : public platform::AlertView {
 public:
  using platform::AlertView::AlertView;

  // An alert of kind `Alert` for the file at `url` (shown in row `path`),
  // titled with the file's name, with cancel and two ways with the file:
  // where the host opens files (a desktop), Open and Show in folder, the
  // folder said; else preview and "open in". Shown.
  template <class Alert = TRAlertView>
  static std::shared_ptr<Alert> showFor(std::weak_ptr<platform::AlertViewDelegate> delegate, const platform::Url& url,
                                        const platform::IndexPath& path) {
    const std::filesystem::path file(url.filePath());
    const bool host = platform::hostOpensFiles();
    auto alert = std::make_shared<Alert>(
        file.filename().string(),
        host ? platform::localizedFormat("result_file_in_folder", file.parent_path().string()) : std::string(),
        std::move(delegate), platform::localized("btn_cancel"),
        host ? std::vector<std::string>{platform::localized("btn_open"), platform::localized("btn_show_in_folder")}
             : std::vector<std::string>{platform::localized("btn_preview"), platform::localized("btn_openin")});
    alert->url = url;
    alert->indexPath = path;
    alert->show();
    return alert;
  }

  std::optional<platform::Url> url;
  std::optional<platform::IndexPath> indexPath;
};

class TransferResult : public BaseController,
                       public platform::TableViewDataSource,
                       public platform::TableViewDelegate {
 public:
  static constexpr platform::Duration kDoneDelay{0.5};
  static constexpr int kButtonPreview = 1;
  static constexpr int kButtonOpenIn = 2;

  TransferResult();
  ~TransferResult() override;

  void viewDidLoad() override;
  void viewWillDisappear(bool animated) override;
  bool btnPressed() override;

  void TransferManagerSavedToPhotosAlbum(int index) override;
  void onPressedDone();
  void onSelectedFile(const platform::Url& url, const platform::IndexPath& path);
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;
  // To the root screen, ending the session.
  void showModeSelector();
  void drawReloadMainTableView(const std::optional<platform::IndexPath>& path);
  // The end of a preview leaves this screen as it is.
  void didEndPreview(platform::DocumentInteractionController&) override {}

  // --- The table.
  int numberOfRowsInSection(platform::TableView&, int section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView&,
                                                                 const platform::IndexPath&) override;
  std::optional<std::string> titleForHeaderInSection(platform::TableView&, int section) override;
  // Under a receive into the host's folder for received files: where they are.
  std::optional<std::string> titleForFooterInSection(platform::TableView&, int section) override;
  std::optional<double> heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;
  std::optional<platform::IndexPath> willSelectRowAtIndexPath(platform::TableView&,
                                                              const platform::IndexPath&) override;
  void didSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;

  const std::shared_ptr<platform::TableView>& mainTableView() const { return mainTableView_; }
  const std::shared_ptr<platform::Button>& btnDone() const { return btnDone_; }
  const std::shared_ptr<WriteReviewAlert>& writeReviewAlert() const { return writeReviewAlert_; }
  const std::shared_ptr<TRAlertView>& av4SelectFile() const { return av4SelectFile_; }

 protected:
  void viewDidLoadBarbuttonItemLeft() override;

 private:
  std::shared_ptr<TransferResult> selfAsResult();
  // Whether row `row` may be opened: its file has a path and it is a send
  // or the file arrived.
  bool isOpenable(int row) const;
  // The cancelled and failed marks of row `row`.
  std::pair<bool, bool> marksOf(int row) const;

  std::shared_ptr<platform::TableView> mainTableView_;
  std::shared_ptr<platform::Button> btnDone_;
  std::shared_ptr<WriteReviewAlert> writeReviewAlert_;
  std::shared_ptr<TRAlertView> av4SelectFile_;
};

}  // namespace fv
