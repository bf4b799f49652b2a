/*
 * Runs the receive screen: a two-section table holding the key row and the scan row, over a bottom
 * bar with Cancel and Start. Typing reaches inputedKey_ through inputKeyCellOnChanged() and
 * enables Start. Start, Return and a scan all go through startReceive(), which reads the text at
 * once into startingKey_ and schedules the start. The delayed start hops to the main run loop
 * twice through weak bindings and ends in showTransferProgress(), which hands the key to the
 * session and pushes the progress screen. Table redraws are posted the same way.
 */
#include "ui/receive/DownloadFileSelector.h"

#include <utility>

#include "analytics/StatusEvent.h"
#include "platform/device/Bundle.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/security/SecureMemory.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/tables/TableViewCell.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/View.h"
#include "ui/frame/LaterScreens.h"

namespace fv {

namespace {
// Reuse identifier of the scan row, which is a plain platform cell.
constexpr const char* kScanCellIdentifier = "DefaultCellIdentifier";
constexpr double kReceiveBottomBarHeight = 44;
}  // namespace

DownloadFileSelector::DownloadFileSelector()
    : BaseController("DownloadFileSelector"),
      itemsDetectDevice_{platform::localized("mvrcv_input_file_discoverable_subtitle")} {}

// Registers a factory so the root screen can make this screen; each call of the factory makes a
// fresh screen.
void DownloadFileSelector::install() {
  LaterScreens::shared().downloadFileSelector = []() -> LaterScreens::Screen {
    return std::make_shared<DownloadFileSelector>();
  };
}

// Works only while a shared_ptr owns the screen, as shared_from_this() requires. Every delegate
// and weak binding here is made from it.
std::shared_ptr<DownloadFileSelector> DownloadFileSelector::selfAsSelector() {
  return std::static_pointer_cast<DownloadFileSelector>(shared_from_this());
}

void DownloadFileSelector::viewDidLoad() {
  // The bounds are read before the table is added and BaseController::viewDidLoad() runs; they
  // size the bottom-bar buttons.
  const platform::Rect bounds = view()->bounds();
  view()->setBackgroundColor(platform::Color::white());
  mainTableView_ = addTableAboveBottomBar(selfAsSelector());

  BaseController::viewDidLoad();

  // Cancel on the left half of the bottom bar, Start on the right.
  const double half = bounds.width() / 2;
  // On a 320-wide view, half is 160. Cancel then spans x 10 to 155 and Start spans 165 to 310,
  // each 34 high at y 5 in the 44-high bar, with 10 points between them.
  btnCancel_ = std::make_shared<platform::Button>(platform::ButtonType::System);
  btnCancel_->setFrame(platform::Rect{10, 5, half - 15, kReceiveBottomBarHeight - 10});
  btnCancel_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleRightMargin);
  btnCancel_->addTarget(selfAsSelector(), &DownloadFileSelector::onPressedCancel,
                        platform::kControlEventTouchUpInside);
  btnStart_ = std::make_shared<platform::Button>(platform::ButtonType::System);
  btnStart_->setFrame(platform::Rect{half + 5, 5, half - 15, kReceiveBottomBarHeight - 10});
  btnStart_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleLeftMargin);
  btnStart_->addTarget(selfAsSelector(), &DownloadFileSelector::onPressedStart, platform::kControlEventTouchUpInside);
  // A desktop keyboard's Return starts, Escape cancels.
  btnStart_->setKeyEquivalent(platform::KeyEquivalent::Return);
  btnCancel_->setKeyEquivalent(platform::KeyEquivalent::Escape);
  bottomView()->addSubview(btnCancel_);
  bottomView()->addSubview(btnStart_);

  setTitle(platform::localized("mvrcv_input_file_title"));
  btnCancel_->setTitle(platform::localized("btn_cancel"));
  btnStart_->setTitle(platform::localized("btn_start"));
  // Start stays off until the key row reports text.
  btnStart_->setEnabled(false);
  // The screen becomes the session's delegate, as the first test checks.
  becomeSessionDelegate();
}

// --- Start and cancel

bool DownloadFileSelector::startReceive(const std::string& text) {
  // Empty text, or a receive already begun from this screen, is refused before anything changes.
  // This is why an empty Return and a second press start nothing.
  if (text.empty() || btnPressed()) return false;
  // From here until the screen appears again, further presses and scans are refused by the
  // btnPressed() checks.
  setIsReceivableButtonEvent(false);
  dismissModalViewOnMainThread();
  // Any earlier read key is destroyed before the new read is stored.
  startingKey_.reset();
  startingKey_.emplace(readEnteredKey(text));
  // A plain key is one read cleanly, with no typed words and no link secret. Anything else,
  // including text that could not be read, counts as holding a secret.
  const bool plainKey = startingKey_->ok() && !(*startingKey_)->typed && !(*startingKey_)->linkSecret;
  // Only text that came from the key row is wiped from it; a scanned text differs from inputedKey_
  // and leaves the row alone.
  if (!plainKey && text == inputedKey_) forgetTypedSecret();
  // The receive itself waits kStartDelay, half a second, so the closed views can go.
  showTransferProgressOnMainThread(kStartDelay);
  return true;
}

void DownloadFileSelector::forgetTypedSecret() {
  // The bytes are zeroed before the string is cleared, and the row shows an empty key if its cell
  // still lives.
  platform::secureZero(inputedKey_);
  inputedKey_.clear();
  if (auto cell = inputKeyCell()) cell->setKey("");
}

void DownloadFileSelector::onPressedStart() {
  // The click is recorded only when the start is accepted, so refused presses report nothing.
  if (startReceive(inputedKey_))
    StatusEvent::sharedInstance().onClick(static_cast<std::int32_t>(StatusEventClickCode::StartRecv));
}

// Cancel leaves the screen; a start still pending then finds no navigation controller.
void DownloadFileSelector::onPressedCancel() { showBack(); }

// --- The table

int DownloadFileSelector::numberOfSectionsInTableView(platform::TableView&) { return 2; }

int DownloadFileSelector::numberOfRowsInSection(platform::TableView&, int) { return 1; }

// Every row of both sections has the same fixed height.
std::optional<double> DownloadFileSelector::heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) {
  return kRowHeight;
}

std::optional<std::string> DownloadFileSelector::titleForHeaderInSection(platform::TableView&, int section) {
  switch (section) {
    case kKeySection: return platform::localized("mvrcv_input_file_key_subtitle");
    case kScanSection: return platform::localized("mvrcv_input_file_scan_qrcode_title");
    // Any section past the two shown gets the nearby-devices title.
    default: return platform::localized("mvrcv_input_file_discoverable_btn");
  }
}

std::shared_ptr<platform::TableViewCell> DownloadFileSelector::cellForRowAtIndexPath(
    platform::TableView& table, const platform::IndexPath& path) {
  // The key row is made once. A new cell is loaded and given the screen as a weak delegate only
  // when none can be dequeued.
  if (path.section == kKeySection) {
    auto cell = std::dynamic_pointer_cast<InputKeyCell>(table.dequeueReusableCell(InputKeyCell::kIdentifier));
    if (!cell) {
      cell = InputKeyCell::load();
      cell->onLoaded();
      cell->setDelegate(std::weak_ptr<InputKeyCellDelegate>(selfAsSelector()));
    }
    // The cell is held weakly. Each draw puts inputedKey_ back into it, which undoes any text set
    // on the field without a change report.
    inputKeyCell_ = cell;
    cell->setKey(inputedKey_);
    return cell;
  }
  // Every other section shows the scan row: a plain cell with the camera icon and a disclosure
  // arrow, refilled each time it is drawn.
  auto cell = table.dequeueReusableCell(kScanCellIdentifier);
  if (!cell)
    cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default, kScanCellIdentifier);
  cell->textLabel()->setText(platform::localized("mvrcv_input_file_scan_qrcode_btn"));
  cell->imageView()->setImage(platform::Bundle::main().imageNamed("ic_camera.png"));
  cell->setAccessoryType(platform::TableViewCellAccessoryType::DisclosureIndicator);
  cell->setAccessoryView(nullptr);
  return cell;
}

void DownloadFileSelector::didSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath& path) {
  // Only the scan row reacts, and not once a receive has begun, so no scanner opens while a start
  // is pending.
  if (path.section != kScanSection || btnPressed()) return;
  scanQrcode();
  StatusEvent::sharedInstance().onClick(static_cast<std::int32_t>(StatusEventClickCode::ScanQrCode));
}

void DownloadFileSelector::drawReloadMainTableView(const std::optional<platform::IndexPath>& path) {
  // The redraw is posted weakly to the main run loop, so a screen gone by then redraws nothing.
  platform::RunLoop::main()->post(platform::bindWeak(
      selfAsSelector(), [path](DownloadFileSelector& screen) { screen.drawReloadMainTableViewThread(path); }));
}

void DownloadFileSelector::drawReloadMainTableViewThread(const std::optional<platform::IndexPath>& path) {
  // Without a table, before viewDidLoad, nothing is drawn. With no path the whole table reloads;
  // with a path only that row reloads, without animation, inside an update block.
  if (!mainTableView_) return;
  if (!path) {
    mainTableView_->reloadData();
    return;
  }
  mainTableView_->beginUpdates();
  mainTableView_->reloadRowsAtIndexPaths({*path}, platform::TableViewRowAnimation::None);
  mainTableView_->endUpdates();
}

// --- The key row

void DownloadFileSelector::inputKeyCellOnChanged(const std::string& text) {
  inputedKey_ = text;
  // btnStart_ is null before viewDidLoad. Start is enabled exactly when the row has text.
  if (btnStart_) btnStart_->setEnabled(!text.empty());
}

// Return on an empty field starts nothing, as Start is disabled then.
void DownloadFileSelector::inputKeyCellOnReturn(const std::string&) { onPressedStart(); }

// --- The scanner

void DownloadFileSelector::scanQrcode() {
  // The scanner holds the screen weakly as its delegate and is presented with animation.
  presentViewController(ZXingScanner::create(std::weak_ptr<ZXingScannerDelegate>(selfAsSelector())), true);
}

void DownloadFileSelector::ZXingScannerDidScan(const std::optional<std::string>& text) {
  // The scanner closes without animation and the scan row is redrawn; a nullopt text starts
  // nothing.
  dismissViewController(false);
  drawReloadMainTableView(platform::IndexPath{kScanSection, 0});
  if (text) startReceive(*text);
}

// --- The receive

// A screen that has left the navigation stack by the time its delayed start
// comes (the user went back) starts nothing: no screen would follow it, and
// the key read at the start is dropped (wiped). The session gets the key as
// read at the start: the digits, and apart from them the words of a typed
// key or a link's secret (a key that could not be read fails the receive,
// saying why, on the result screen).
void DownloadFileSelector::showTransferProgress() {
  // The key is taken out before the checks, so a dropped start also leaves holdsStartingKey()
  // false and the key is destroyed here.
  std::optional<platform::Result<EnteredKey>> key = std::exchange(startingKey_, std::nullopt);
  auto navigation = navigationController();
  // No navigation controller means the screen was popped: nothing starts and nothing is pushed.
  if (!navigation || !key) return;
  if (auto session = transferManager()) session->runDownload(std::move(*key), true);
  key.reset();
  // The progress screen comes from the LaterScreens factory, when one is installed and it returns
  // a screen.
  if (LaterScreens::shared().transferProgress)
    if (auto progress = LaterScreens::shared().transferProgress()) navigation->pushViewController(progress, true);
  // Anything still presented is closed.
  dismissViewController(true);
}

void DownloadFileSelector::showTransferProgressOnMainThread() {
  // This is the second hop, posted again from the scheduled call; the weak binding drops it if the
  // screen is gone.
  platform::RunLoop::main()->post(
      platform::bindWeak(selfAsSelector(), [](DownloadFileSelector& screen) { screen.showTransferProgress(); }));
}

void DownloadFileSelector::showTransferProgressOnMainThread(platform::Duration delay) {
  // This is the first hop: after the delay it calls the no-argument overload. For example, a Start
  // at 0 s reaches showTransferProgress() just after 0.5 s.
  platform::RunLoop::main()->schedule(delay, platform::bindWeak(selfAsSelector(), [](DownloadFileSelector& screen) {
                                        screen.showTransferProgressOnMainThread();
                                      }));
}

// A spinner row's cancel redraws the whole table, which puts the typed key back into the key row.
void DownloadFileSelector::VCCActiveProgressCancel() { drawReloadMainTableView(std::nullopt); }

void DownloadFileSelector::showAlertNoPermission() {
  // The alert has an empty title, no delegate and one confirm button; it only informs.
  auto alert = std::make_shared<platform::AlertView>("", platform::localized("altdlg_local_service_access_deny"),
                                                     std::weak_ptr<platform::AlertViewDelegate>{},
                                                     platform::localized("btn_confirm"));
  alert->show();
}

}  // namespace fv
