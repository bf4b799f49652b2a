/*
 * BaseController is the common screen under the navigation bar, with a "more" button, a grey
 * bottom bar and tables placed above it. On each appearance it closes any modal and becomes the
 * delegate of the application's transfer manager, so the last screen shown gets the transfer
 * notifications. It takes content handed to the application (documents, folder files and two URL
 * schemes), gathers documents that arrive together, and moves on to the send or progress screens.
 * It also routes the option menu and the boxes' answers: each later screen comes from a
 * LaterScreens function that is checked before the call, and most moves close what is presented
 * first.
 */
#include "ui/frame/BaseController.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "data/base/InternalStorageUtils.h"
#include "data/files/Utils.h"
#include "platform/ui/handoff/FileHandoff.h"
#include "platform/core/Log.h"
#include "platform/device/Bundle.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/View.h"
#include "transfer/sharing/IntroduceApp.h"
#include "ui/frame/LaterScreens.h"

namespace fv {

namespace {

// Height of both the bottom bar and the gap left under tables added by addTableAboveBottomBar.
constexpr double kBottomBarHeight = 44;

std::shared_ptr<TransferManager> applicationSession() {
  // Null when the application's delegate does not own a transfer session; then every received
  // content ends in the "running" alert.
  auto owner = std::dynamic_pointer_cast<TransferSessionOwner>(platform::Application::sharedApplication().delegate());
  return owner ? owner->transferManager() : nullptr;
}

// The real location of a path whose last component may not exist yet.
std::filesystem::path resolvedPath(const std::string& path) {
  std::error_code error;
  // The error_code form does not throw; any failure yields an empty path, which makes takeDocument
  // refuse the document.
  auto resolved = std::filesystem::weakly_canonical(path, error);
  return error ? std::filesystem::path() : resolved;
}

void showNoSupportAlert() {
  auto alert = std::make_shared<platform::AlertView>(std::string(), platform::localized("altdlg_no_support_message"),
                                                     std::weak_ptr<platform::AlertViewDelegate>(),
                                                     platform::localized("btn_confirm"));
  alert->show();
}

}  // namespace

BaseController::BaseController(std::string nibName)
    : FVUIViewController(std::move(nibName)),
      barButtonMore_(platform::BarButtonItem::withImage(platform::Bundle::main().imageNamed("ic_overflow_24"),
                                                        platform::BarButtonItemStyle::Plain)),
      transferManager_(applicationSession()) {
  // Drawn as three dots alone: named for a screen reader, and F10 opens it
  // as a desktop's menu key does.
  barButtonMore_->setAccessibilityLabel(platform::localized("menu_button_name"));
  // The "more" button is built in the constructor but gets its target only in viewDidLoad, since
  // self() needs the screen already owned by a shared_ptr.
  barButtonMore_->setKeyEquivalent(platform::KeyEquivalent::Menu);
}

std::shared_ptr<BaseController> BaseController::self() {
  return std::static_pointer_cast<BaseController>(shared_from_this());
}

void BaseController::setTitle(std::string title) { FVUIViewController::setTitle(std::move(title)); }

void BaseController::viewDidLoad() {
  FVUIViewController::viewDidLoad();
  barButtonMore_->setTarget(self(), &BaseController::onPressedMore);
  const platform::Rect bounds = view()->bounds();
  bottomView_ = std::make_shared<platform::View>(
      platform::Rect{0, bounds.height() - kBottomBarHeight, bounds.width(), kBottomBarHeight});
  bottomView_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleTopMargin);
  view()->addSubview(bottomView_);
  // Subclasses may override these three steps; they run after the bottom view exists, which the
  // bottom step needs.
  viewDidLoadBarbuttonItemLeft();
  viewDidLoadBarbuttonItemRight();
  viewDidLoadBarbuttonItemBottom();
}

std::shared_ptr<platform::TableView> BaseController::addTableAboveBottomBar(
    std::weak_ptr<platform::TableViewDataSource> dataSource, std::weak_ptr<platform::TableViewDelegate> delegate) {
  const platform::Rect bounds = view()->bounds();
  auto table =
      std::make_shared<platform::TableView>(platform::Rect{0, 0, bounds.width(), bounds.height() - kBottomBarHeight});
  table->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  table->setDataSource(std::move(dataSource));
  table->setDelegate(std::move(delegate));
  view()->addSubview(table);
  return table;
}

void BaseController::viewDidLoadBarbuttonItemLeft() { navigationItem().setHidesBackButton(false); }

void BaseController::viewDidLoadBarbuttonItemRight() { navigationItem().setRightBarButtonItem(barButtonMore_); }

void BaseController::viewDidLoadBarbuttonItemBottom() {
  bottomView_->setBackgroundColor(platform::Color::rgb(211.0 / 255, 211.0 / 255, 211.0 / 255, 1.0));
}

void BaseController::viewWillAppear(bool animated) {
  FVUIViewController::viewWillAppear(animated);
  // Any modal still up from before is closed on the next main-loop turn, not during the appearance
  // itself.
  dismissModalViewOnMainThread();
  isReceivableButtonEvent_ = true;
  becomeSessionDelegate();
}

void BaseController::becomeSessionDelegate() {
  if (transferManager_) transferManager_->setDelegate(std::weak_ptr<TransferManagerDelegate>(self()));
}

void BaseController::viewWillDisappear(bool animated) {
  isReceivableButtonEvent_ = false;
  if (LaterScreens::shared().dismissOptionMenu) LaterScreens::shared().dismissOptionMenu(false);
  IntroduceApp::sharedInstance()->dismiss(false);
  FVUIViewController::viewWillDisappear(animated);
}

void BaseController::willRotateToInterfaceOrientation(platform::InterfaceOrientation to, platform::Duration duration) {
  FVUIViewController::willRotateToInterfaceOrientation(to, duration);
  IntroduceApp::sharedInstance()->dismiss(false);
  if (LaterScreens::shared().dismissOptionMenu) LaterScreens::shared().dismissOptionMenu(false);
}

// Answers true while the screen is not taking button events, from viewWillDisappear until the next
// viewWillAppear.
bool BaseController::btnPressed() { return !isReceivableButtonEvent_; }

void BaseController::TransferManagerOnNotify(TaskState, DetailedState, const platform::Value&) {}

void BaseController::showBack() {
  if (auto navigation = navigationController()) navigation->popViewController(true);
  // Pops this screen and then dismisses whatever it presents; either step does nothing when there
  // is nothing to pop or dismiss.
  dismissViewController(true);
}

void BaseController::onPressedMore() {
  IntroduceApp::sharedInstance()->dismiss(false);
  if (LaterScreens::shared().showOptionMenu) LaterScreens::shared().showOptionMenu(self(), *barButtonMore_);
}

// --- Handed-over content

bool BaseController::receivedContent(const platform::Url& url) {
  // Without a transfer manager or while receiving is not allowed, the content is refused with the
  // "running" alert. Every path of this method answers true, whether or not the content was taken.
  if (!transferManager_ || !isEnableReceiveContent()) {
    dismissViewController(true);
    showAlertRunning();
    return true;
  }
  if (url.isFileUrl()) {
    takeDocument(url);
    return true;
  }
  // Scheme matching is exact; a URL that is neither a file nor one of the two schemes is dropped,
  // though still answered true.
  if (url.scheme() == "ferrovane") {
    dismissModalView();
    showTransferProgress4ReceiveContentOnMainThread(url.absoluteString(), kContentDelay);
    return true;
  }
  if (url.scheme() == "ferrovanekey") {
    std::string key = url.absoluteString();
    const std::string prefix = "ferrovanekey://";
    // Every occurrence of the prefix is erased, not just the leading one, so a prefix that appears
    // twice still leaves the bare key.
    for (auto at = key.find(prefix); at != std::string::npos; at = key.find(prefix)) key.erase(at, prefix.size());
    dismissModalView();
    showTransferProgress4ReceiveContentOnMainThread(key, kContentDelay);
  }
  return true;
}

// A document is taken only from where the system puts documents opened in
// the application: directly in the documents directory's "Inbox". It moves
// to "Inbox" of the temporary directory (emptied first, so a second document
// replaces the first) and the send screen gets it; a document that is
// elsewhere or cannot be moved is refused with an alert and left in place.
// The one exception is a file of a folder the application is being handed
// (Application::handedDocumentName answers only then): it is sent from
// where it is, under its path from the folder's parent. Documents that
// arrive while the first is still on its way to the send screen (handed
// over together) join it, under names of their own.
bool BaseController::takeDocument(const platform::Url& url) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (auto name = platform::Application::sharedApplication().handedDocumentName(url.filePath())) {
    // symlink_status does not follow links, so a symbolic link counts as no regular file and is
    // refused.
    if (fs::is_regular_file(fs::symlink_status(url.filePath(), error))) {
      gatherDocument({url, std::move(*name)});
      return true;
    }
    dismissModalView();
    showNoSupportAlert();
    return false;
  }
  const fs::path source = resolvedPath(url.filePath());
  const fs::path inbox = resolvedPath(InternalStorageUtils::getDocumentsDirectory() + "/Inbox");
  // parent_path must equal the resolved Inbox itself, so a file in a subfolder of Inbox, or one
  // that reaches Inbox only through a link, is refused.
  const bool acceptable = !source.empty() && !inbox.empty() && source.parent_path() == inbox &&
                          fs::is_regular_file(fs::symlink_status(source, error));
  const std::string tempInbox = InternalStorageUtils::getTempDirectory() + "/Inbox";
  // Read before gatherDocument adds this document, so it is true only for the second and later
  // documents of one handing-over.
  const bool gathering = !gatheredDocuments_.empty();
  std::string target;
  if (acceptable) {
    // Only the first document empties the temporary Inbox; a later one of the same handing-over
    // must not delete the ones already moved there.
    if (!gathering && platform::FileManager::fileExists(tempInbox) && platform::FileManager::isDeletableFile(tempInbox))
      (void)platform::FileManager::removeItem(tempInbox);
    if (Utils::createDirectoryByPath(tempInbox)) {
      const std::string name = source.filename().string();
      target = tempInbox + "/" + name;
      // Two documents of one name from different folders both stay.
      for (int n = 1; platform::FileManager::fileExists(target) && n < 10000; ++n) {
        const fs::path named(name);
        target = tempInbox + "/" + named.stem().string() + "-" + std::to_string(n) + named.extension().string();
      }
      auto move = platform::FileManager::moveItem(source.string(), target);
      if (!move.ok()) {
        platform::log("document not taken: " + move.error().localizedDescription());
        // An empty target marks the failure, so a failed move and an unacceptable source take the
        // same refusal below.
        target.clear();
      }
    }
  }
  if (target.empty()) {
    dismissModalView();
    showNoSupportAlert();
    return false;
  }
  gatherDocument({platform::Url::fileUrl(target), {}});
  return true;
}

void BaseController::gatherDocument(GatheredDocument document) {
  const bool gathering = !gatheredDocuments_.empty();
  gatheredDocuments_.push_back(std::move(document));
  // Later documents only join the list; the first one's scheduled step will take them all.
  if (gathering) return;
  dismissModalView();
  platform::RunLoop::main()->schedule(kContentDelay, platform::bindWeak(self(), [](BaseController& screen) {
                                        // The list is moved out and then cleared, since a
                                        // moved-from vector has no guaranteed contents; the next
                                        // document then starts a new gathering.
                                        auto documents = std::move(screen.gatheredDocuments_);
                                        screen.gatheredDocuments_.clear();
                                        screen.showSendTo4GatheredDocuments(documents);
                                      }));
}

// Documents alone go as received content, under their own names; with a
// folder's files among them, every file goes under the name it was handed
// in with (a folder's under its path from the folder's parent).
void BaseController::showSendTo4GatheredDocuments(const std::vector<GatheredDocument>& documents) {
  const bool anyInFolder = std::any_of(documents.begin(), documents.end(),
                                       [](const GatheredDocument& d) { return !d.nameInFolder.empty(); });
  if (!anyInFolder) {
    std::vector<platform::Url> urls;
    for (const auto& document : documents) urls.push_back(document.url);
    showSendTo4ReceiveContentOnMainThread(urls);
    return;
  }
  std::vector<std::string> files;
  std::map<std::string, std::string> names;
  for (const auto& document : documents) {
    const std::string path = document.url.filePath();
    // Names are keyed by path, so the second entry of a path is skipped and the file is sent once,
    // under its first name.
    if (!names.emplace(path, document.nameInFolder.empty() ? document.url.lastPathComponent() : document.nameInFolder)
             .second)
      continue;  // the same file twice is sent once
    files.push_back(path);
  }
  platform::RunLoop::main()->post(platform::bindWeak(self(), [files, names](BaseController& screen) {
    // Runs on a later turn, bound weakly to the screen, and resets the session before the send
    // screen is made.
    if (screen.transferManager_) screen.transferManager_->reset();
    if (LaterScreens::shared().sendToWithItems)
      if (auto sendTo = LaterScreens::shared().sendToWithItems(files, {}, {}, names))
        if (auto navigation = screen.navigationController()) navigation->pushViewController(sendTo, true);
    screen.dismissViewController(true);
  }));
}

// --- Preview and "open in"

void BaseController::showPreview(const std::string& path) { showPreviewWithUrl(platform::Url::fileUrl(path)); }

void BaseController::showOpenIn(const std::string& path) { showOpenInWithUrl(platform::Url::fileUrl(path)); }

void BaseController::showPreviewWithUrl(const std::optional<platform::Url>& url) {
  if (url) {
    document_ = platform::DocumentInteractionController::forUrl(*url);
    document_->setDelegate(std::weak_ptr<platform::DocumentInteractionControllerDelegate>(self()));
    // A preview that cannot be shown falls through to the "no support" alert, as does a missing
    // URL.
    if (document_->presentPreviewAnimated(true)) return;
  }
  showNoSupportAlert();
}

void BaseController::showOpenInWithUrl(const std::optional<platform::Url>& url) {
  if (url) {
    document_ = platform::DocumentInteractionController::forUrl(*url);
    document_->setDelegate(std::weak_ptr<platform::DocumentInteractionControllerDelegate>(self()));
    if (document_->presentOpenInMenuFromRect(platform::Rect{}, *view(), true)) return;
  }
  showNoSupportAlert();
}

void BaseController::openOrPreviewWithUrl(const std::optional<platform::Url>& url) {
  // Where the host cannot open files itself, the in-app preview is used instead.
  if (!platform::hostOpensFiles()) {
    showPreviewWithUrl(url);
    return;
  }
  // The alert also covers a missing URL and a host that fails to open the file.
  if (!url || !platform::openFileInHost(url->filePath())) showNoSupportAlert();
}

void BaseController::showInFolderOrOpenInWithUrl(const std::optional<platform::Url>& url) {
  if (!platform::hostOpensFiles()) {
    showOpenInWithUrl(url);
    return;
  }
  if (!url || !platform::showFileInHostFolder(url->filePath())) showNoSupportAlert();
}

std::shared_ptr<platform::ViewController> BaseController::viewControllerForPreview(
    platform::DocumentInteractionController&) {
  // The preview is presented from this screen.
  return self();
}

// The preview reports its end while its dismissal is still under way, when
// nothing can be presented from this screen: the received box opens on the
// next turn of the main loop, once the preview is gone.
void BaseController::didEndPreview(platform::DocumentInteractionController&) {
  platform::RunLoop::main()->post(platform::bindWeak(self(), [](BaseController& screen) { screen.showReceivedBox(); }));
}

void BaseController::showAlertRunning() {
  // Once while it is up: a folder's files arrive one by one, and each
  // would stack another.
  if (auto shown = runningAlert_.lock(); shown && shown->isVisible()) return;
  auto alert = std::make_shared<platform::AlertView>(
      platform::localized("altdlg_running_title"), platform::localized("altdlg_running_message"),
      std::weak_ptr<platform::AlertViewDelegate>(self()), platform::localized("btn_confirm"));
  // The tag lets this screen's alert delegate tell the "running" alert from its others.
  alert->setTag(kAlertRunningTag);
  runningAlert_ = alert;
  alert->show();
}

// --- Navigation steps

void BaseController::showSendTo4ReceiveContent(const std::vector<platform::Url>& fileUrls) {
  // The session is reset before the send screen is made; the screen is pushed only when it could
  // be made and there is a navigation controller, but this screen's modal is dismissed in every
  // case.
  if (transferManager_) transferManager_->reset();
  if (LaterScreens::shared().sendToWithReceivedContent)
    if (auto sendTo = LaterScreens::shared().sendToWithReceivedContent(fileUrls))
      if (auto navigation = navigationController()) navigation->pushViewController(sendTo, true);
  dismissViewController(true);
}

void BaseController::showSendTo4ReceiveContentOnMainThread(const std::vector<platform::Url>& fileUrls) {
  platform::RunLoop::main()->post(
      platform::bindWeak(self(), [fileUrls](BaseController& screen) { screen.showSendTo4ReceiveContent(fileUrls); }));
}

void BaseController::showSendTo4ReceiveContentOnMainThread(const std::vector<platform::Url>& fileUrls,
                                                           platform::Duration delay) {
  // The delayed form waits for the delay and then posts once more, so the step runs on the
  // main-loop turn after the delay ends.
  platform::RunLoop::main()->schedule(delay, platform::bindWeak(self(), [fileUrls](BaseController& screen) {
                                        screen.showSendTo4ReceiveContentOnMainThread(fileUrls);
                                      }));
}

void BaseController::showTransferProgress4ReceiveContent(const std::string& text) {
  // The text (a URL or a bare key) starts a download in the session before the progress screen is
  // pushed.
  if (transferManager_) transferManager_->runDownload(OptionalText(text), false);
  if (LaterScreens::shared().transferProgress)
    if (auto progress = LaterScreens::shared().transferProgress())
      if (auto navigation = navigationController()) navigation->pushViewController(progress, true);
  dismissViewController(true);
}

void BaseController::showTransferProgress4ReceiveContentOnMainThread(const std::string& text) {
  platform::RunLoop::main()->post(platform::bindWeak(self(), [text](BaseController& screen) { screen.showTransferProgress4ReceiveContent(text); }));
}

void BaseController::showTransferProgress4ReceiveContentOnMainThread(const std::string& text,
                                                                     platform::Duration delay) {
  platform::RunLoop::main()->schedule(delay, platform::bindWeak(self(), [text](BaseController& screen) {
                                        screen.showTransferProgress4ReceiveContentOnMainThread(text);
                                      }));
}

void BaseController::showSendTo(const std::shared_ptr<platform::ViewController>& sendTo) {
  // A null screen or a screen outside navigation pushes nothing, but the modal is dismissed
  // anyway.
  if (auto navigation = navigationController(); navigation && sendTo) navigation->pushViewController(sendTo, true);
  dismissViewController(true);
}

void BaseController::showSendToOnMainThread(const std::shared_ptr<platform::ViewController>& sendTo) {
  platform::RunLoop::main()->post(platform::bindWeak(self(), [sendTo](BaseController& screen) { screen.showSendTo(sendTo); }));
}

void BaseController::showSendToOnMainThread(const std::shared_ptr<platform::ViewController>& sendTo,
                                            platform::Duration delay) {
  platform::RunLoop::main()->schedule(
      delay, platform::bindWeak(self(), [sendTo](BaseController& screen) { screen.showSendToOnMainThread(sendTo); }));
}

void BaseController::dismissModalView() { dismissViewController(true); }

void BaseController::dismissModalViewOnMainThread() {
  // Posting keeps the dismissal out of the call that asked for it, e.g. the appearance in
  // viewWillAppear.
  platform::RunLoop::main()->post(platform::bindWeak(self(), [](BaseController& screen) { screen.dismissModalView(); }));
}

void BaseController::dismissModalViewOnMainThread(platform::Duration delay) {
  platform::RunLoop::main()->schedule(
      delay, platform::bindWeak(self(), [](BaseController& screen) { screen.dismissModalViewOnMainThread(); }));
}

void BaseController::presentInNavigation(std::shared_ptr<platform::ViewController> screen) {
  // Every screen opened from the menu or the boxes is wrapped in its own navigation controller and
  // presented as a form sheet sliding up.
  auto navigation = platform::NavigationController::withRoot(std::move(screen));
  navigation->setModalTransitionStyle(platform::ModalTransitionStyle::CoverVertical);
  navigation->setModalPresentationStyle(platform::ModalPresentationStyle::FormSheet);
  presentViewController(navigation, true);
}

// --- The option menu's rows and the screens they open

void BaseController::optionMenuDelegateOnSelectedUserInfo() { showUserInfo(); }
void BaseController::optionMenuDelegateOnSelectedReceivedFile() { showReceivedBox(); }
void BaseController::optionMenuDelegateOnSelectedSendImmediately() { showSentImmediatelyBox(); }
void BaseController::optionMenuDelegateOnSelectedSendOnServer() { showSent2ServerBox(); }
void BaseController::optionMenuDelegateOnSelectedFriends() { showFreindsViewController(); }
void BaseController::optionMenuDelegateOnSelectedAppSettings() { showPreference(); }

void BaseController::optionMenuDelegateOnSelectedIntroduceApp() {
  // Shown from the "more" button, over this screen.
  IntroduceApp::sharedInstance()->showFromBarButtonItem(*barButtonMore_, true, self());
}

void BaseController::presentMadeScreen(std::shared_ptr<platform::ViewController> screen) {
  // A LaterScreens factory that answers null presents nothing.
  if (screen) presentInNavigation(std::move(screen));
}

void BaseController::showPreference() {
  if (LaterScreens::shared().preferences) presentMadeScreen(LaterScreens::shared().preferences(self()));
}

// Only what this screen presents is closed: a late second Done (the
// settings already gone) must not close anything else.
void BaseController::prefViewControllerOnDone(platform::ViewController&) {
  if (presentedViewController()) dismissViewController(true);
}

void BaseController::showSent2ServerBox() {
  if (LaterScreens::shared().sent2ServerBox) presentMadeScreen(LaterScreens::shared().sent2ServerBox(self()));
}

void BaseController::showSentImmediatelyBox() {
  if (LaterScreens::shared().sentImmediatelyBox)
    presentMadeScreen(LaterScreens::shared().sentImmediatelyBox(self(), isEnableReceiveContent()));
}

void BaseController::showReceivedBox() {
  if (!LaterScreens::shared().receivedBox) return;
  // Without a session the box is opened with mode None.
  const TransferMode type = transferManager_ ? transferManager_->type() : TransferMode::None;
  // The last argument is the inverse of the one given to the sent-immediately box.
  presentMadeScreen(LaterScreens::shared().receivedBox(self(), type, !isEnableReceiveContent()));
}

void BaseController::showFreindsViewController() {
  if (LaterScreens::shared().friends) presentMadeScreen(LaterScreens::shared().friends());
}

void BaseController::showUserInfo() {
  if (LaterScreens::shared().userInfo) presentMadeScreen(LaterScreens::shared().userInfo());
}

// --- What the boxes ask of the screen

void BaseController::Sent2ServerBoxOnNotify(Sent2ServerBoxNotify kind, const std::shared_ptr<platform::ViewController>&) {
  switch (kind) {
    case Sent2ServerBoxNotify::Close:
      dismissViewController(true);
      break;
    case Sent2ServerBoxNotify::Deleted:
      // On a phone the box is closed and reopened so it shows the list without the deleted key; on
      // other devices nothing is done here.
      if (Utils::isPhone())
        dismissViewController(true, platform::bindWeak(self(), [](BaseController& screen) { screen.showSent2ServerBox(); }));
      break;
    case Sent2ServerBoxNotify::Delete:
      break;
  }
}

void BaseController::sent2ServerBoxOnSendKey(const std::string& key) {
  // The box is dismissed first and the send-key screen is presented only in the dismissal's
  // completion, since nothing can be presented while the box is still up.
  dismissViewController(true, platform::bindWeak(self(), [key](BaseController& screen) {
                          if (!LaterScreens::shared().sendKey) return;
                          if (auto sendKey = LaterScreens::shared().sendKey(key)) screen.presentInNavigation(sendKey);
                        }));
}

void BaseController::sentImmediatelyViewControllerOnSend(const std::shared_ptr<platform::ViewController>&,
                                                         const std::vector<std::string>& files,
                                                         const std::vector<platform::Asset>& assets,
                                                         const std::vector<platform::Person>& contacts,
                                                         const std::map<std::string, std::string>& names) {
  // Same refusal as receivedContent, but without dismissing, so the box stays open under the
  // alert.
  if (!transferManager_ || !isEnableReceiveContent()) {
    showAlertRunning();
    return;
  }
  transferManager_->reset();
  std::shared_ptr<platform::ViewController> sendTo;
  if (LaterScreens::shared().sendToWithItems) sendTo = LaterScreens::shared().sendToWithItems(files, assets, contacts, names);
  // A zero delay still posts the push to the main loop after the box's dismissal has finished.
  closeBoxAndShowSendTo(std::move(sendTo), platform::Duration(0));
}

void BaseController::closeBoxAndShowSendTo(std::shared_ptr<platform::ViewController> sendTo, platform::Duration delay) {
  dismissViewController(true, platform::bindWeak(self(), [sendTo, delay](BaseController& screen) {
                          // A null send screen only closes the box.
                          if (sendTo) screen.showSendToOnMainThread(sendTo, delay);
                        }));
}

void BaseController::sentImmediatelyViewControllerOnDeleted() {
  if (Utils::isPhone())
    dismissViewController(true, platform::bindWeak(self(), [](BaseController& screen) { screen.showSentImmediatelyBox(); }));
}

void BaseController::receivedBoxOnDeleted() {
  if (Utils::isPhone())
    dismissViewController(true, platform::bindWeak(self(), [](BaseController& screen) { screen.showReceivedBox(); }));
}

void BaseController::receivedBoxItemCellSendByPath(const std::string& path, const std::string& name) {
  // A received file is sent like a resend of one file, named by the map from its path; the box
  // argument is not used here.
  sentImmediatelyViewControllerOnSend(nullptr, {path}, {}, {}, {{path, name}});
}

void BaseController::receivedBoxItemCellSendByAsset(const platform::Asset& asset, const std::string& name) {
  if (!transferManager_ || !isEnableReceiveContent()) {
    showAlertRunning();
    return;
  }
  transferManager_->reset();
  std::shared_ptr<platform::ViewController> sendTo;
  if (LaterScreens::shared().sendToWithItems)
    sendTo = LaterScreens::shared().sendToWithItems({}, {asset}, {}, {{asset.url(), name}});
  // Unlike a path, an asset's send screen is pushed only after kContentDelay.
  closeBoxAndShowSendTo(std::move(sendTo), kContentDelay);
}

void BaseController::receivedBoxItemCellSendPriview(const std::string& path) {
  // The preview opens only after the box's dismissal completes, since the box is still presented
  // until then.
  dismissViewController(true, platform::bindWeak(self(), [path](BaseController& screen) { screen.showPreview(path); }));
}

}  // namespace fv
