/*
 * Runs the send-to-devices screen. It collects the content, has the transfer session upload it and
 * wait under a key, then lists the key, the nearby devices it can be pushed to, and the files.
 * Session, timer and device-detection callbacks may arrive off the main thread, so redraws,
 * countdown ticks and screen changes are posted to the main run loop through bindWeak. The three
 * ways out (progress, server upload progress, file selector) call leave(), which sets left_ and
 * stops the timer, detection and upload notice, so callbacks already queued see left_ and return.
 */
#include "ui/send/SendTo.h"

#include <algorithm>
#include <filesystem>

#include "analytics/StatusEvent.h"
#include "data/prefs/PrefManager.h"
#include "platform/core/Strings.h"
#include "platform/device/Bundle.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/controls/TextField.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/tables/TableViewCell.h"
#include "platform/ui/views/View.h"
#include "transfer/session/TransferFileInfo.h"
#include "ui/frame/AppServices.h"
#include "ui/frame/LaterScreens.h"
#include "ui/send/STKeyCell.h"
#include "ui/progress/FailureTexts.h"
#include "ui/progress/TransferProgress.h"
#include "ui/friends/FriendsViewController.h"
#include "ui/friends/SendKeyViewController.h"
#include "ui/progress/UploadToServerProgress.h"
#include "transfer/content/PIKAsset.h"

namespace fv {

namespace {

// Reuse identifiers for the device rows, the "more"/"refresh" row after them, and the file rows.
constexpr const char* kDeviceCellIdentifier = "DetectedDeviceCellIdentifier";
constexpr const char* kDeviceMoreCellIdentifier = "DetectedDeviceMoreCellIdentifier";
constexpr const char* kSendToFileCellIdentifier = "DefaultCellIdentifier";
// The bottom bar's buttons sit 5 from its top and are 10 shorter, so they fill 34 of its 44.
constexpr double kSendToBottomBarHeight = 44;
constexpr double kDeviceRowHeight = 44;
// The last device row, the shorter "more" or "refresh" row.
constexpr double kDeviceLastRowHeight = 36;
constexpr double kSendToFileRowHeight = 44;
// Passed to the key cell as its transfer type.
constexpr int kSendToDeviceMode = 1;

// A missing text and an empty one both count as no text.
bool hasText(const OptionalText& text) { return text && !text->empty(); }

}  // namespace

SendTo::SendTo() : BaseController("SendTo") {}

// Stops everything that may still call back and clears the delegates of alerts that may still be
// showing, so none of them reaches the screen once it is gone.
SendTo::~SendTo() {
  if (timmer_) timmer_->stop();
  if (detectDevice_) detectDevice_->cancel();
  if (preUploadeToServer_) preUploadeToServer_->cancel();
  for (const auto& alert : {alertConfirmDlg_, alertStop_, alertInvitation_})
    if (alert) alert->setDelegate({});
}

// Registers in LaterScreens the factories that let other screens build a SendTo from received
// files, from a contact, or from a past send's items. Each factory builds the screen with
// make_shared, which selfAsSendTo() relies on.
void SendTo::install() {
  auto& later = LaterScreens::shared();
  // The send's ways on, and the receive's.
  TransferProgress::install();
  UploadToServerProgress::install();
  SendKeyViewController::install();
  FriendsViewController::install();
  // The received files go in as URLs and are handed to the session only when it is ready to
  // upload.
  later.sendToWithReceivedContent = [](const std::vector<platform::Url>& fileUrls) -> LaterScreens::Screen {
    auto screen = std::make_shared<SendTo>();
    for (const auto& fileUrl : fileUrls) screen->addReceivedContent(fileUrl);
    return screen;
  };
  later.sendToWithContact = [](const platform::Person& person) -> LaterScreens::Screen {
    auto screen = std::make_shared<SendTo>();
    screen->addSelectedContacts({person});
    return screen;
  };
  // A past send again (the boxes' Send and Send again): each item under the
  // name it was sent under, looked up by path or by asset URL.
  later.sendToWithItems = [](const std::vector<std::string>& files, const std::vector<platform::Asset>& assets,
                             const std::vector<platform::Person>& contacts,
                             const std::map<std::string, std::string>& names) -> LaterScreens::Screen {
    // A path or asset URL with no recorded name gives nullopt.
    const auto nameOf = [&names](const std::string& at) -> OptionalText {
      const auto found = names.find(at);
      if (found == names.end()) return std::nullopt;
      return found->second;
    };
    auto screen = std::make_shared<SendTo>();
    // For example, "/tmp/in/photo.jpg" with no entry in names goes as "photo.jpg".
    std::vector<AnyFileInfo> anyFiles;
    // A file sent under no recorded name goes under its own.
    for (const auto& path : files)
      anyFiles.emplace_back(nameOf(path).value_or(std::filesystem::path(path).filename().string()), path);
    screen->addSelectedAnyFiles(anyFiles);
    std::vector<std::shared_ptr<PIKAsset>> images;
    for (const auto& asset : assets) {
      auto image = PIKAsset::initWithAsset(asset);
      // Looked up by the asset's URL; with no entry the forced display name is nullopt.
      image->setForceDisplayName(nameOf(asset.url()));
      images.push_back(std::move(image));
    }
    screen->addSelectedImages(images);
    screen->addSelectedContacts(contacts);
    return screen;
  };
}

// Works only while the screen is owned by a shared_ptr; the static cast holds because the object
// is a SendTo.
std::shared_ptr<SendTo> SendTo::selfAsSendTo() { return std::static_pointer_cast<SendTo>(shared_from_this()); }

// --- Content

void SendTo::addSelectedImages(const std::vector<std::shared_ptr<PIKAsset>>& images) {
  // Appends; an item added twice is kept twice.
  selectedImages_.insert(selectedImages_.end(), images.begin(), images.end());
}

void SendTo::addSelectedContacts(const std::vector<platform::Person>& people) {
  for (const auto& person : people) selectedContacts_.emplace_back(person);
}

void SendTo::addSelectedAnyFiles(const std::vector<AnyFileInfo>& files) {
  selectedAnyFiles_.insert(selectedAnyFiles_.end(), files.begin(), files.end());
}

void SendTo::addReceivedContent(const platform::Url& url) { receivedContents_.push_back(url); }

// --- Life

void SendTo::viewDidLoad() {
  const platform::Rect bounds = view()->bounds();
  view()->setBackgroundColor(platform::Color::white());
  mainTableView_ = addTableAboveBottomBar(selfAsSendTo());

  BaseController::viewDidLoad();

  // The file list starts by showing one unit of files, and "more" grows it by one unit each time.
  viewCount4Files_ = VIEW_COUNT_UNIT_4FILES;
  // Each button takes half of the width left after three 10-wide gaps. At width 320, half is 145,
  // so Cancel spans 10–155 and Send spans 165–310.
  const double half = (bounds.width() - 30) / 2;
  btnCancel_ = std::make_shared<platform::Button>(platform::ButtonType::System);
  btnCancel_->setFrame(platform::Rect{10, 5, half, kSendToBottomBarHeight - 10});
  btnCancel_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
  btnCancel_->setTitle(platform::localized("btn_stop"));
  btnCancel_->setTintColor(platform::Color::rgb255(197, 18, 54));
  btnCancel_->setTitleColor(platform::Color::rgb255(197, 18, 54));
  btnCancel_->setOpaque(true);
  btnCancel_->addTarget(selfAsSendTo(), &SendTo::onPressedCancel, platform::kControlEventTouchUpInside);
  btnCancel_->setKeyEquivalent(platform::KeyEquivalent::Escape);
  bottomView()->addSubview(btnCancel_);
  btnSend_ = std::make_shared<platform::Button>(platform::ButtonType::System);
  btnSend_->setFrame(platform::Rect{20 + half, 5, half, kSendToBottomBarHeight - 10});
  btnSend_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleLeftMargin);
  btnSend_->setTitle(platform::localized("upload"));
  // Stays off until there is a key; drawing the key row turns it on.
  btnSend_->setEnabled(false);
  btnSend_->addTarget(selfAsSendTo(), &SendTo::onPressedSend, platform::kControlEventTouchUpInside);
  bottomView()->addSubview(btnSend_);

  // Created once, so a view that loads again keeps the same detector.
  if (!detectDevice_) detectDevice_ = DetectDevice::create(std::weak_ptr<DetectDeviceDelegate>(selfAsSendTo()));
  // The screen listens to the session from the start. A session in another mode is readied for the
  // device upload, and TransferManagerReadyForUpload hands it the content.
  if (auto session = transferManager()) {
    becomeSessionDelegate();
    if (session->type() != TransferMode::SendToDevices) session->readyUpload2Device();
  }
  runDetectDevice();
}

// No back button: the screen is left only through Stop or the transfer's own outcome.
void SendTo::viewDidLoadBarbuttonItemLeft() { navigationItem().setHidesBackButton(true); }

void SendTo::viewWillAppear(bool animated) {
  BaseController::viewWillAppear(animated);
  setTitle(platform::localized("mvsnd_sendto_title"));
  navigationItem().setBackBarButtonItem(platform::BarButtonItem::withTitle(""));
}

// A pending device confirmation does not outlive the screen's appearance.
void SendTo::viewWillDisappear(bool animated) {
  BaseController::viewWillDisappear(animated);
  dismissConfirmAlert();
}

// The delegate is cleared before the dismissal, so the click that dismissing reports cannot push
// the key to the named device.
void SendTo::dismissConfirmAlert() {
  if (alertConfirmDlg_) {
    alertConfirmDlg_->setDelegate({});
    alertConfirmDlg_->dismissWithClickedButtonIndex(0, false);
  }
  alertConfirmDlg_.reset();
  confirmDevice_.reset();
}

// --- The session

void SendTo::TransferManagerReadyForUpload() {
  auto session = transferManager();
  if (!session) return;
  // The received URLs move to sentContents_, so a resend after an invitation code hands the
  // session the same ones. The clear leaves receivedContents_ empty, since a moved-from vector's
  // contents are unspecified.
  sentContents_ = std::move(receivedContents_);
  receivedContents_.clear();
  session->runUpload2DeviceWithImages(selectedImages_, selectedContacts_, selectedAnyFiles_, sentContents_);
}

void SendTo::TransferManagerReadyForFiles() { drawReloadMainTableView(std::nullopt); }

// A new file list sends the screen on to the progress screen after kProgressDelay. A new key
// redraws the table and restarts the countdown. Other states are handled only when the task has
// finished.
void SendTo::TransferManagerOnNotify(TaskState state, DetailedState detailedState, const platform::Value& object) {
  BaseController::TransferManagerOnNotify(state, detailedState, object);
  if (detailedState == DetailedState::PreparingUpdatedFileList) {
    // A send that ends well before the progress screen shows is no error:
    // the progress screen finds the session finished and goes on.
    fileListTaken_ = true;
    showTransferProgressOnMainThread(kProgressDelay);
    return;
  }
  if (detailedState == DetailedState::PreparingUpdatedKey) {
    drawReloadMainTableView(std::nullopt);
    // One timer serves every key. A new key restarts it, which is why TimmerOnExpired checks that
    // the running countdown is the one that ended.
    if (!timmer_) timmer_ = Timmer::create();
    timmer_->startInBackground(static_cast<double>(PrefManager::getTimeout() / 1000),
                               std::weak_ptr<TimmerDelegate>(selfAsSendTo()));
    return;
  }
  // Only a Finished state goes on from here. Once the file list was taken, the progress screen
  // deals with the outcome; after leaving, nothing is shown.
  if (state != TaskState::Finished || fileListTaken_ || left_) return;
  const auto session = transferManager();
  // With no session the error is ErrorUnknown, which keeps the branch that reads
  // session->failedRequest() from running without a session.
  const DetailedState error = session ? session->error() : DetailedState::ErrorUnknown;
  // A key failure is reported ahead of any error code.
  if (auto why = session ? session->keyFailure() : std::nullopt) {
    // The receiver typed other words than the key's (or someone in
    // between tried): the key is dead; a new send makes a new one.
    auto alert = std::make_shared<platform::AlertView>(platform::localized("send_failed"), *why,
                                                       std::weak_ptr<platform::AlertViewDelegate>{},
                                                       platform::localized("btn_confirm"));
    alert->show();
    showUploadFileSelectorOnMainThread();
    return;
  }
  if (error == DetailedState::ErrorWrongKey) {
    // The key server no longer knows the waiting key: its time ran out
    // there (the server's clock can end it a moment before this screen's
    // countdown does). That is the key's expiry, not a network error.
    exitByTimeOut();
    return;
  }
  std::string title = platform::localized("network_error");
  std::string message;
  if (error == DetailedState::ErrorServerNetwork) {
    // A server that answered and refused is no network error: the alert
    // says what it refused for.
    const RequestFailure failure = readRequestFailure(session->failedRequest());
    // An invitation refusal shows the code prompt instead of an alert and keeps the screen where
    // it is.
    if (failure.invitation != InvitationRefusal::None) return askForInvitation(failure.invitation);
    if (failure.kind == RequestFailureKind::Refused) title = platform::localized("send_failed");
    message = requestFailureText(failure);
  } else {
    // Any other error reads either as a wrong protocol or as unknown.
    message = platform::localized(error == DetailedState::ErrorServerWrongProtocol ? "network_error_server_wrong_protocol"
                                                                                   : "network_error_unknown");
  }
  auto alert = std::make_shared<platform::AlertView>(title, message, std::weak_ptr<platform::AlertViewDelegate>{},
                                                     platform::localized("btn_confirm"));
  alert->show();
  // As with the key failure, the alert comes with a way back to the file selector.
  showUploadFileSelectorOnMainThread();
}

void SendTo::TransferManagerUpdatedTypedKey() { drawReloadMainTableView(std::nullopt); }

// --- Devices

void SendTo::runDetectDevice() {
  if (detectDevice_) detectDevice_->run();
}

void SendTo::cancelDetectDevice() {
  if (detectDevice_) detectDevice_->cancel();
}

void SendTo::DetectDeviceDelegateOnGenerateDeviceList() {
  drawReloadMainTableView(std::nullopt);
}

void SendTo::sendKeyViewControllerOnClose() {
  // The SendKey screen closed: detection starts again and the list is redrawn.
  runDetectDevice();
  drawReloadMainTableView(std::nullopt);
}

std::vector<DetectPeerDeviceInfo> SendTo::devices() const {
  // A copy; empty while there is no detector.
  return detectDevice_ ? detectDevice_->devices() : std::vector<DetectPeerDeviceInfo>{};
}

SendTo::DeviceRow SendTo::deviceRow(const DetectPeerDeviceInfo& device) {
  // With both names, the profile name is the title and the device name the subtitle; with one, it
  // is the title alone; with none, the title is "Unknown Device". For example, profile "Home" and
  // device "Tab" give title "Home" and subtitle "Tab".
  DeviceRow row;
  const bool profile = hasText(device.profileName());
  const bool name = hasText(device.deviceName());
  if (profile && name) {
    row.title = *device.profileName();
    row.subtitle = *device.deviceName();
  } else if (profile || name) {
    row.title = profile ? *device.profileName() : *device.deviceName();
  } else {
    row.title = "Unknown Device";
  }
  // Only the exact osType "android" or "ios" counts as a phone; anything else gets the computer
  // icon. A device that is not a friend gets the "_new" form.
  const bool phone = device.osType() == std::string("android") || device.osType() == std::string("ios");
  if (phone) {
    row.icon = device.isFriend() ? "ic_phone.png" : "ic_phone_new.png";
  } else {
    row.icon = device.isFriend() ? "ic_pc.png" : "ic_pc_new.png";
  }
  return row;
}

std::string SendTo::deviceLabel(const DetectPeerDeviceInfo& device) {
  // The one-line name used in alerts: "Home (Tab)" with both names, the one that is there, or
  // "unknown device".
  const bool profile = hasText(device.profileName());
  const bool name = hasText(device.deviceName());
  if (profile && name) return platform::format("%@ (%@)", *device.profileName(), *device.deviceName());
  if (profile) return *device.profileName();
  if (name) return *device.deviceName();
  return "unknown device";
}

// --- The countdown

void SendTo::TimmerTictoc() {
  // The label is set on the main thread, and not at all once the screen was left or while there is
  // no timer or key cell.
  platform::RunLoop::main()->post(platform::bindWeak(selfAsSendTo(), [](SendTo& screen) {
    if (screen.left_ || !screen.timmer_ || !screen.keyCell_) return;
    screen.keyCell_->setRemaindTime(screen.timmer_->getRemaindTime());
  }));
}

void SendTo::TimmerOnExpired() {
  platform::RunLoop::main()->post(platform::bindWeak(selfAsSendTo(), [](SendTo& screen) {
    // An expiry of an earlier countdown arrives after a new key restarted
    // the timer: only the running countdown's end counts.
    if (screen.left_ || !screen.timmer_ || !screen.timmer_->isFinished() || screen.timmer_->getRemaindTime() > 0)
      return;
    StatusEvent::sharedInstance().onClick(static_cast<std::int32_t>(StatusEventClickCode::WaitTimeout));
    screen.exitByTimeOut();
  }));
}

void SendTo::exitByTimeOut() {
  // The key ran out. The alert shows, the file selector follows after kSelectorDelay, and the
  // session is reset and its device upload cancelled at once.
  auto alert = std::make_shared<platform::AlertView>(platform::localized("timeout"), platform::localized("expired"),
                                                     std::weak_ptr<platform::AlertViewDelegate>{},
                                                     platform::localized("btn_confirm"));
  alert->show();
  showUploadFileSelectorOnMainThread(kSelectorDelay);
  if (auto session = transferManager()) {
    session->reset();
    session->cancelUpload2Device();
  }
}

// --- Buttons and alerts

void SendTo::onPressedCancel() {
  // When btnPressed() is true the press is ignored and no alert appears.
  if (btnPressed()) return;
  alertStop_ = std::make_shared<platform::AlertView>(
      platform::localized("btn_stop"), platform::localized("do_you_want_to_stop"),
      std::weak_ptr<platform::AlertViewDelegate>(selfAsSendTo()), platform::localized("btn_cancel"),
      std::vector<std::string>{platform::localized("btn_confirm")});
  // The tag is set, but clickedButtonAtIndex tells the alerts apart by pointer.
  alertStop_->setTag(kAlertStopTag);
  alertStop_->show();
}

void SendTo::onPressedSend() {
  if (btnPressed()) return;
  // Any earlier notice is cancelled first and loses its delegate, so its late answer cannot start
  // a second upload.
  if (preUploadeToServer_) preUploadeToServer_->cancel();
  preUploadeToServer_ = STPreUploadeToServer::initWithTransferManager(
      transferManager(), std::weak_ptr<STPreUploadeToServerDelegate>(selfAsSendTo()));
  preUploadeToServer_->start();
}

void SendTo::STPreUploadeToServerOnNotify(bool upload) {
  // Cancel leaves the screen as it is.
  if (!upload) return;
  StatusEvent::sharedInstance().onClick(static_cast<std::int32_t>(StatusEventClickCode::UploadFile));
  // The server upload reuses the session's current key. The progress screen follows even when
  // there is no session.
  if (auto session = transferManager()) session->runUpload2ServerWithWishKey(session->key(), std::nullopt);
  showUploadToServerProgressOnMainThread();
}

void SendTo::clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) {
  // Invitation prompt: button 1 is Send. Cancel, or a prompt without a text field, goes back to
  // the file selector.
  if (&alert == alertInvitation_.get()) {
    alertInvitation_.reset();
    if (left_) return;
    const auto field = alert.textFieldAtIndex(0);
    if (buttonIndex != 1 || !field) return showUploadFileSelector();
    sendAgainWithInvitation(field->text());
    return;
  }
  if (&alert == alertStop_.get()) {
    // Button 1 is confirm. The file selector comes first, then the session is reset and its upload
    // cancelled.
    if (buttonIndex != 1 || left_) return;
    StatusEvent::sharedInstance().onClick(static_cast<std::int32_t>(StatusEventClickCode::StopWait));
    showUploadFileSelector();
    if (auto session = transferManager()) {
      session->reset();
      session->cancelUpload2Device();
    }
    return;
  }
  if (&alert == alertConfirmDlg_.get()) {
    // The device the alert names, not whatever now sits at its row.
    const std::optional<DetectPeerDeviceInfo> device = confirmDevice_;
    alertConfirmDlg_.reset();
    confirmDevice_.reset();
    // Button 1 is OK; any other button, or no remembered device, does nothing.
    if (buttonIndex != 1 || !device) return;
    StatusEvent::sharedInstance().onClick(static_cast<std::int32_t>(StatusEventClickCode::SendKey));
    auto session = transferManager();
    // The key is pushed only when app services, the session and its key all exist; detection then
    // runs again.
    if (auto app = AppServices::current(); app && session && session->key())
      app->pushKey(*session->key(), *device);
    drawReloadMainTableView(std::nullopt);
    runDetectDevice();
  }
}

// --- The invitation

void SendTo::askForInvitation(InvitationRefusal why) {
  // The message tells a code that stopped working apart from a code that is needed.
  auto alert = std::make_shared<platform::AlertView>(
      platform::localized("invitation_title"),
      platform::localized(why == InvitationRefusal::NotWorking ? "invitation_not_working" : "invitation_needed"),
      std::weak_ptr<platform::AlertViewDelegate>(selfAsSendTo()), platform::localized("btn_cancel"),
      std::vector<std::string>{platform::localized("btn_send")});
  // A secret: shown as dots, so that no saved screen or shoulder holds it.
  alert->setAlertViewStyle(platform::AlertViewStyle::SecureTextInput);
  alertInvitation_ = alert;
  alert->show();
}

bool SendTo::alertViewShouldEnableFirstOtherButton(platform::AlertView& alert) {
  // Only the invitation prompt is checked: Send is enabled once the field holds more than blanks,
  // so "   " keeps it off.
  if (&alert != alertInvitation_.get()) return true;
  const auto field = alert.textFieldAtIndex(0);
  return field && !platform::trim(field->text()).empty();
}

void SendTo::sendAgainWithInvitation(const std::string& code) {
  // Kept in the secure store with the server, as the command keeps it; the
  // device registers again with it, even when it is the one kept already:
  // the server has just refused this device as not invited.
  if (auto kept = PrefManager::acceptInvitation(code, PrefManager::Reregistration::always); !kept.ok()) {
    // The code could not be kept: the store's error is shown and the screen goes back to the file
    // selector.
    auto alert = std::make_shared<platform::AlertView>(platform::localized("send_failed"),
                                                       kept.error().localizedDescription(),
                                                       std::weak_ptr<platform::AlertViewDelegate>{},
                                                       platform::localized("btn_confirm"));
    alert->show();
    showUploadFileSelector();
    return;
  }
  auto session = transferManager();
  if (!session) return showUploadFileSelector();
  // Sends the same content as the first try, received URLs included through sentContents_.
  session->runUpload2DeviceWithImages(selectedImages_, selectedContacts_, selectedAnyFiles_, sentContents_);
  drawReloadMainTableView(std::nullopt);
}

// Dismisses through button 0, without animation.
void SendTo::dismissAlertDialog(platform::AlertView& alert) { alert.dismissWithClickedButtonIndex(0, false); }

void SendTo::showConfirmAlertDlg(const platform::IndexPath& path) {
  const auto list = devices();
  // The list is read again, so a row that no longer exists since the tap shows nothing.
  if (path.row < 0 || static_cast<std::size_t>(path.row) >= list.size()) return;
  const DetectPeerDeviceInfo& device = list[static_cast<std::size_t>(path.row)];
  // Only one confirmation at a time: the previous one goes without reporting a click.
  dismissConfirmAlert();
  alertConfirmDlg_ = std::make_shared<platform::AlertView>(
      "", platform::localizedFormat("do_you_send_key_to_1_from", deviceLabel(device)),
      std::weak_ptr<platform::AlertViewDelegate>(selfAsSendTo()), platform::localized("btn_cancel"),
      std::vector<std::string>{platform::localized("btn_ok")});
  alertConfirmDlg_->setTag(path.row);
  confirmDevice_ = device;
  alertConfirmDlg_->show();
}

void SendTo::showAlertNoPermission() {
  auto alert = std::make_shared<platform::AlertView>("", platform::localized("altdlg_local_service_access_deny"),
                                                     std::weak_ptr<platform::AlertViewDelegate>{},
                                                     platform::localized("btn_confirm"));
  alert->show();
}

void SendTo::drawReloadMainTableView(const std::optional<platform::IndexPath>& path) {
  // Posted to the main run loop, so any thread may call it. nullopt reloads the whole table; a
  // path reloads only that row.
  platform::RunLoop::main()->post(
      platform::bindWeak(selfAsSendTo(), [path](SendTo& screen) { screen.drawReloadMainTableViewThread(path); }));
}

void SendTo::drawReloadMainTableViewThread(const std::optional<platform::IndexPath>& path) {
  // Before viewDidLoad there is no table to draw.
  if (!mainTableView_) return;
  if (!path) {
    mainTableView_->reloadData();
    return;
  }
  mainTableView_->beginUpdates();
  mainTableView_->reloadRowsAtIndexPaths({*path}, platform::TableViewRowAnimation::None);
  mainTableView_->endUpdates();
}

// --- Ways out

void SendTo::leave() {
  // left_ is set first, so callbacks already queued see it and return.
  left_ = true;
  if (timmer_) timmer_->stop();
  cancelDetectDevice();
  if (preUploadeToServer_) preUploadeToServer_->cancel();
}

void SendTo::showTransferProgress() {
  leave();
  // The progress screen is pushed only when its factory is installed and returns one.
  if (auto navigation = navigationController(); navigation && LaterScreens::shared().transferProgress)
    if (auto progress = LaterScreens::shared().transferProgress()) navigation->pushViewController(progress, true);
  dismissViewController(true);
}

void SendTo::showTransferProgressOnMainThread() {
  platform::RunLoop::main()->post(platform::bindWeak(selfAsSendTo(), [](SendTo& s) { s.showTransferProgress(); }));
}

// The same, after a delay; the file-list notice uses it with kProgressDelay.
void SendTo::showTransferProgressOnMainThread(platform::Duration delay) {
  platform::RunLoop::main()->schedule(delay,
                                      platform::bindWeak(selfAsSendTo(), [](SendTo& s) { s.showTransferProgress(); }));
}

void SendTo::showUploadToServerProgress() {
  leave();
  if (auto navigation = navigationController(); navigation && LaterScreens::shared().uploadToServerProgress)
    if (auto progress = LaterScreens::shared().uploadToServerProgress())
      navigation->pushViewController(progress, true);
  dismissViewController(true);
}

void SendTo::showUploadToServerProgressOnMainThread() {
  platform::RunLoop::main()->post(
      platform::bindWeak(selfAsSendTo(), [](SendTo& s) { s.showUploadToServerProgress(); }));
}

void SendTo::showUploadToServerProgressOnMainThread(platform::Duration delay) {
  platform::RunLoop::main()->schedule(
      delay, platform::bindWeak(selfAsSendTo(), [](SendTo& s) { s.showUploadToServerProgress(); }));
}

void SendTo::showUploadFileSelector() {
  leave();
  dismissViewController(true);
  if (auto navigation = navigationController()) {
    const auto& stack = navigation->viewControllers();
    // With more than two screens on the stack it pops to the second one, so [root, selector,
    // SendTo] goes back to the selector; otherwise it pops to the root.
    if (stack.size() > 2) {
      navigation->popToViewController(*stack[1], true);
    } else {
      navigation->popToRootViewController(true);
    }
  }
  dismissViewController(true);
}

void SendTo::showUploadFileSelectorOnMainThread() {
  platform::RunLoop::main()->post(platform::bindWeak(selfAsSendTo(), [](SendTo& s) { s.showUploadFileSelector(); }));
}

void SendTo::showUploadFileSelectorOnMainThread(platform::Duration delay) {
  platform::RunLoop::main()->schedule(delay,
                                      platform::bindWeak(selfAsSendTo(), [](SendTo& s) { s.showUploadFileSelector(); }));
}

// --- The table

bool SendTo::hasKey() const {
  // A key counts only when it is non-empty.
  auto session = transferManager();
  return session && hasText(session->key());
}

int SendTo::fileCount() const {
  auto session = transferManager();
  return session ? static_cast<int>(session->getFiles().size()) : 0;
}

std::uint64_t SendTo::filesSize() const {
  // Null file entries add nothing to the total.
  std::uint64_t total = 0;
  if (auto session = transferManager())
    for (const auto& file : session->getFiles())
      if (file) total += file->totalSize();
  return total;
}

int SendTo::numberOfRowsInSection(platform::TableView&, int section) {
  switch (section) {
    case kSectionKey:
      return hasKey() ? 1 : 0;
    case kSectionDevices:
      // Devices show only once there is a key: one row per device counted, plus the last
      // "more"/"refresh" row.
      return hasKey() && detectDevice_ ? detectDevice_->deviceCountAll() + 1 : 0;
    case kSectionFiles: {
      auto session = transferManager();
      // With no session, or one not sending to devices, the section has a single row.
      if (!session || session->type() != TransferMode::SendToDevices) return 1;
      const int count = fileCount();
      // Shows up to viewCount4Files_ files, plus a "more" row when there are more. With
      // viewCount4Files_ at 5, 12 files give 6 rows and 5 files give 5.
      return count <= viewCount4Files_ ? count : viewCount4Files_ + 1;
    }
    default:
      return 0;
  }
}

std::optional<std::string> SendTo::titleForHeaderInSection(platform::TableView&, int section) {
  switch (section) {
    case kSectionKey:
      return platform::localized("mvsnd_sendto_key_subtitle");
    case kSectionDevices:
      return platform::localized("send_key_to");
    case kSectionFiles:
      // The $$FILE_CNT$$ placeholder takes the file count.
      return platform::replaceAll(platform::localized("mvsnd_sendto_filelist_subtitle"), "$$FILE_CNT$$",
                                  std::to_string(fileCount()));
    default:
      return std::nullopt;
  }
}

std::optional<double> SendTo::heightForRowAtIndexPath(platform::TableView& table, const platform::IndexPath& path) {
  if (path.section == kSectionKey) return STKeyCell::kHeight;
  if (path.section == kSectionDevices)
    return path.row + 1 == numberOfRowsInSection(table, kSectionDevices) ? kDeviceLastRowHeight : kDeviceRowHeight;
  return kSendToFileRowHeight;
}

std::shared_ptr<platform::TableViewCell> SendTo::cellForRowAtIndexPath(platform::TableView& table,
                                                                       const platform::IndexPath& path) {
  auto session = transferManager();
  if (path.section == kSectionKey) {
    // The screen keeps one key cell and never dequeues it. Each draw feeds it the current count,
    // size, key, link and time, and setKey leaves the labels alone for the same key.
    if (!keyCell_) {
      keyCell_ = std::make_shared<STKeyCell>();
      keyCell_->setParent(selfAsSendTo());
      keyCell_->setTransferType(kSendToDeviceMode);
    }
    keyCell_->setFilesCount(fileCount());
    keyCell_->setFileSize(filesSize());
    if (session) {
      // The key as a person types it, words and all, once there is one.
      keyCell_->setEncrypted(session->isEncrypted());
      keyCell_->setKey(session->typedKey() ? session->typedKey() : session->key());
      keyCell_->setLink(session->getLink());
    }
    if (timmer_) keyCell_->setRemaindTime(timmer_->getRemaindTime());
    keyCell_->setUserInteractionEnabled(true);
    // The send button follows the key only when this row is drawn.
    if (btnSend_) btnSend_->setEnabled(hasKey());
    return keyCell_;
  }
  if (path.section == kSectionDevices) {
    const auto list = devices();
    // A row past the device list (the extra last row, or one whose device went away) becomes
    // "more" when the detector has prepared devices, and "refresh" otherwise.
    if (path.row < 0 || static_cast<std::size_t>(path.row) >= list.size()) {
      auto cell = table.dequeueReusableCell(kDeviceMoreCellIdentifier);
      if (!cell)
        cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default,
                                                         kDeviceMoreCellIdentifier);
      const bool prepared = detectDevice_ && detectDevice_->deviceCountPrepared() > 0;
      cell->textLabel()->setText(platform::localized(prepared ? "btn_more" : "refresh"));
      cell->textLabel()->setTextAlignment(platform::TextAlignment::Center);
      cell->imageView()->setImage(platform::Bundle::main().imageNamed(prepared ? "ic_more.png" : "ic_refresh.png"));
      return cell;
    }
    auto cell = table.dequeueReusableCell(kDeviceCellIdentifier);
    if (!cell)
      cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Subtitle, kDeviceCellIdentifier);
    const DeviceRow row = deviceRow(list[static_cast<std::size_t>(path.row)]);
    cell->textLabel()->setText(row.title);
    cell->detailTextLabel()->setText(row.subtitle.value_or(""));
    cell->imageView()->setImage(platform::Bundle::main().imageNamed(row.icon));
    cell->setAccessoryType(platform::TableViewCellAccessoryType::DisclosureIndicator);
    cell->setSelectionStyle(platform::TableViewCellSelectionStyle::Blue);
    return cell;
  }
  auto cell = table.dequeueReusableCell(kSendToFileCellIdentifier);
  if (!cell)
    cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default, kSendToFileCellIdentifier);
  const auto files = session ? session->getFiles() : TransferManager::FileList{};
  // A row at or past the limit is "more". A row within the limit but past the files, such as the
  // single row of a session with no files, is blank and not selectable.
  if (path.row >= viewCount4Files_ || static_cast<std::size_t>(path.row) >= files.size()) {
    const bool more = path.row >= viewCount4Files_;
    cell->textLabel()->setText(more ? platform::localized("btn_more") : std::string());
    cell->imageView()->setImage(nullptr);
    cell->setAccessoryType(more ? platform::TableViewCellAccessoryType::DisclosureIndicator
                                : platform::TableViewCellAccessoryType::None);
    cell->setSelectionStyle(more ? platform::TableViewCellSelectionStyle::Blue
                                 : platform::TableViewCellSelectionStyle::None);
    return cell;
  }
  const auto& file = files[static_cast<std::size_t>(path.row)];
  cell->textLabel()->setText(file->name());
  cell->imageView()->setImage(file->thumbnail());
  cell->setAccessoryType(platform::TableViewCellAccessoryType::None);
  cell->setSelectionStyle(platform::TableViewCellSelectionStyle::None);
  return cell;
}

std::optional<platform::IndexPath> SendTo::willSelectRowAtIndexPath(platform::TableView& table,
                                                                    const platform::IndexPath& path) {
  // Of the file rows only "more" is selectable.
  if (path.section != kSectionFiles) return path;
  // "more" is selectable only when it exists, that is, when the row count is one above the limit.
  const bool more = path.row == viewCount4Files_ && numberOfRowsInSection(table, kSectionFiles) == viewCount4Files_ + 1;
  return more ? std::optional<platform::IndexPath>(path) : std::nullopt;
}

void SendTo::didSelectRowAtIndexPath(platform::TableView& table, const platform::IndexPath& path) {
  auto session = transferManager();
  // An empty key string when there is no key.
  const std::string key = session && session->key() ? *session->key() : std::string();
  if (path.section == kSectionKey) {
    // The key row opens key help for this key, or for an empty one when there is none.
    if (LaterScreens::shared().keyHelp)
      if (auto help = LaterScreens::shared().keyHelp(LaterScreens::KeyHelpFrom::SendScreen, key))
        presentInNavigation(help);
    drawReloadMainTableView(path);
    return;
  }
  if (path.section == kSectionDevices) {
    const int last = numberOfRowsInSection(table, kSectionDevices) - 1;
    if (path.row < last) {
      // Posted, so the confirmation runs in a later turn of the main loop, after this selection is
      // handled.
      platform::RunLoop::main()->post(
          platform::bindWeak(selfAsSendTo(), [path](SendTo& screen) { screen.showConfirmAlertDlg(path); }));
      drawReloadMainTableView(std::nullopt);
      return;
    }
    // With no prepared devices the last row is "refresh", so detection runs again.
    if (!detectDevice_ || detectDevice_->deviceCountPrepared() <= 0) {
      runDetectDevice();
      return;
    }
    // The SendKey screen is built once and reused; when it is a SendKeyViewController it reports
    // its closing to this screen.
    if (!sendKeyViewController_ && LaterScreens::shared().sendKey) {
      sendKeyViewController_ = LaterScreens::shared().sendKey(key);
      if (auto sendKey = std::dynamic_pointer_cast<SendKeyViewController>(sendKeyViewController_))
        sendKey->setDelegate(std::weak_ptr<SendKeyViewControllerDelegate>(selfAsSendTo()));
    }
    if (sendKeyViewController_) presentInNavigation(sendKeyViewController_);
    drawReloadMainTableView(path);
    return;
  }
  if (path.section == kSectionFiles && willSelectRowAtIndexPath(table, path)) {
    // "more" shows one more unit of files, for example 10 rows instead of 5.
    viewCount4Files_ += VIEW_COUNT_UNIT_4FILES;
    drawReloadMainTableView(std::nullopt);
  }
}

}  // namespace fv
