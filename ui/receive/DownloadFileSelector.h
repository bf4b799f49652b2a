#pragma once
// DownloadFileSelector is the first step of a receive: the user types the
// key into the key row or scans a QR code, and half a second after Start,
// Return or a read code the session receives by that text and the progress
// screen is pushed. The text is read at the start (readEnteredKey): a key's
// secret part (a link's secret, a typed key's words) goes to the session
// apart from its digits, and a typed text that held one leaves the key row,
// wiped; plain digits stay there for the next receive.
//
// Easy to get wrong: the screen starts one receive. From the start until it
// appears again, further presses, returns and scans are ignored; a delayed
// start finds the screen through a weak reference and is dropped when the
// screen is gone or no longer on the navigation stack. The key row is made
// once and kept; every draw puts the typed key back into it.
//
// Main thread only; make it with std::make_shared.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/ui/tables/IndexPath.h"
#include "platform/ui/tables/TableView.h"
#include "platform/core/Result.h"
#include "qrcode/ZXingWidgetController.h"
#include "transfer/session/SessionKeys.h"
#include "ui/frame/BaseController.h"
#include "ui/progress/VCCProgress.h"
#include "ui/receive/InputKeyCell.h"

namespace platform {
class Button;
}  // namespace platform

namespace fv {

class DownloadFileSelector : public BaseController,
                             public platform::TableViewDataSource,
                             public platform::TableViewDelegate,
                             public InputKeyCellDelegate,
                             public ZXingScannerDelegate,
                             public VCCActiveProgressDelegate {
 public:
  static constexpr double kRowHeight = 44;
  // The receive begins this long after Start, Return or a scan, once the
  // screens that were closed for it are gone.
  static constexpr platform::Duration kStartDelay{0.5};
  static constexpr int kKeySection = 0;
  static constexpr int kScanSection = 1;

  DownloadFileSelector();

  // Installs the receive screen where the root screen opens it.
  static void install();

  void viewDidLoad() override;

  void onPressedStart();
  void onPressedCancel();

  // --- The table
  int numberOfSectionsInTableView(platform::TableView&) override;
  int numberOfRowsInSection(platform::TableView&, int section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView&,
                                                                 const platform::IndexPath&) override;
  std::optional<std::string> titleForHeaderInSection(platform::TableView&, int section) override;
  std::optional<double> heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;
  void didSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;
  // Reloads one row, or the whole table without one, on the main thread.
  void drawReloadMainTableView(const std::optional<platform::IndexPath>& path);

  // --- The key row
  void inputKeyCellOnChanged(const std::string& text) override;
  void inputKeyCellOnReturn(const std::string& text) override;

  // --- The scanner
  void scanQrcode();
  void ZXingScannerDidScan(const std::optional<std::string>& text) override;

  // --- The receive
  // The session receives the key read at the start (taken here), and the
  // progress screen is pushed.
  void showTransferProgress();
  void showTransferProgressOnMainThread();
  void showTransferProgressOnMainThread(platform::Duration delay);
  // Whether a key read at a start waits for its receive (its secret part
  // with it).
  bool holdsStartingKey() const { return startingKey_.has_value(); }

  void VCCActiveProgressCancel() override;
  void showAlertNoPermission();

  const std::vector<std::string>& itemsDetectDevice() const { return itemsDetectDevice_; }
  const std::string& inputedKey() const { return inputedKey_; }
  const std::shared_ptr<platform::TableView>& mainTableView() const { return mainTableView_; }
  const std::shared_ptr<platform::Button>& btnCancel() const { return btnCancel_; }
  const std::shared_ptr<platform::Button>& btnStart() const { return btnStart_; }
  std::shared_ptr<InputKeyCell> inputKeyCell() const { return inputKeyCell_.lock(); }

 private:
  std::shared_ptr<DownloadFileSelector> selfAsSelector();
  // Closes what is presented and starts the receive of `text` after the
  // delay; false (and nothing done) for an empty text or while a receive
  // is already under way from this screen. The text is read at once: its
  // secret part (a link's secret, a typed key's words) waits apart from the
  // digits until the session takes it.
  bool startReceive(const std::string& text);
  // A typed text that held more than a key's digits leaves the key row,
  // wiped: its secret part went to the receive.
  void forgetTypedSecret();
  void drawReloadMainTableViewThread(const std::optional<platform::IndexPath>& path);

  std::vector<std::string> itemsDetectDevice_;
  std::string inputedKey_;
  // The key read at the start, until the delayed start takes it.
  std::optional<platform::Result<EnteredKey>> startingKey_;
  std::shared_ptr<platform::TableView> mainTableView_;
  std::shared_ptr<platform::Button> btnCancel_;
  std::shared_ptr<platform::Button> btnStart_;
  std::weak_ptr<InputKeyCell> inputKeyCell_;
};

}  // namespace fv
