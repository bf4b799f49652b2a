/*
 * Lets the user push the screen's key to a device from the recent and friend lists. The lists are
 * read on the manager's thread, copied, posted to the main thread into lists_ and shown. Each
 * arrival may start the automatic registration, whose device updates hide the strip and ask for
 * the lists again. A tapped row with a device id goes to a KeySender made once from pushKey_; once
 * it reports the key sent, the screen records the click and closes. The destructor ends the
 * sender, the manager and any unfollowed registration on the main thread.
 */
#include "ui/friends/SendKeyViewController.h"

#include "analytics/StatusEvent.h"
#include "platform/core/Mutex.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/View.h"
#include "ui/frame/AppServices.h"
#include "ui/frame/LaterScreens.h"

namespace fv {

namespace {

void pushKeyOfApplication(const std::string& key, const DetectPeerDeviceInfo& device) {
  // With no current application, the push does nothing.
  if (auto app = AppServices::current()) app->pushKey(key, device);
}

}  // namespace

// An empty pushKey falls back to the application's push.
SendKeyViewController::SendKeyViewController(std::string key, KeySender::PushKey pushKey)
    : FVUIViewController("SendKeyViewController"),
      key_(std::move(key)),
      pushKey_(pushKey ? std::move(pushKey) : KeySender::PushKey(pushKeyOfApplication)) {}

SendKeyViewController::~SendKeyViewController() {
  // The last reference may go on another thread (a list run that held the
  // screen ends on its own queue): what the screen leaves behind is ended
  // on the main thread, where those objects live.
  auto end = [sender = keySender_, lists = skFriendListManager_] {
    // Only a registration no other screen follows now is told to hide.
    auto adder = AddFriendAutomatically::sharedInstance();
    if (!adder->delegate()) adder->hide();
    if (sender) sender->cancel();
    lists->cancel();
  };
  // The captured shared pointers keep the sender and the manager alive until this runs, even when
  // it is posted after the screen is gone.
  if (platform::RunLoop::isMainThread()) {
    end();
  } else {
    platform::RunLoop::main()->post(std::move(end));
  }
}

void SendKeyViewController::install() {
  // Each request makes a new screen for the given key, using the application's push.
  LaterScreens::shared().sendKey = [](const std::string& key) -> LaterScreens::Screen {
    return std::make_shared<SendKeyViewController>(key);
  };
}

std::shared_ptr<SendKeyViewController> SendKeyViewController::selfAsSendKey() {
  // Needs the screen to be owned by a shared pointer, hence std::make_shared.
  return std::static_pointer_cast<SendKeyViewController>(shared_from_this());
}

std::string SendKeyViewController::key() const {
  // Returns a copy taken under keyMutex_, so a concurrent setKey cannot change it mid-read.
  platform::MutexLock lock(keyMutex_);
  return key_;
}

void SendKeyViewController::setKey(std::string key) {
  platform::MutexLock lock(keyMutex_);
  key_ = std::move(key);
}

// --- Life

void SendKeyViewController::viewDidLoad() {
  FVUIViewController::viewDidLoad();
  view()->setBackgroundColor(platform::Color::white());
  const platform::Rect bounds = view()->bounds();
  mainTableView_ = std::make_shared<platform::TableView>(platform::Rect{0, 0, bounds.width(), bounds.height()});
  mainTableView_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  // The table holds this screen only weakly, as both data source and delegate.
  mainTableView_->setDataSource(std::weak_ptr<platform::TableViewDataSource>(selfAsSendKey()));
  mainTableView_->setDelegate(std::weak_ptr<platform::TableViewDelegate>(selfAsSendKey()));
  view()->addSubview(mainTableView_);
  strip_.build(*view());

  // The title is built from the key at load time only; a later setKey leaves it unchanged.
  setTitle(platform::localizedFormat("send_key_1_key", key()));
  navigationItem().setHidesBackButton(true);
  btnDone_ = platform::BarButtonItem::system(platform::BarButtonSystemItem::Done);
  btnDone_->setTarget(selfAsSendKey(), &SendKeyViewController::btnPressedDone);
  navigationItem().setRightBarButtonItem(btnDone_);
}

void SendKeyViewController::viewDidAppear(bool animated) {
  FVUIViewController::viewDidAppear(animated);
  // Runs on every appearance, so a screen that is shown again reloads its lists.
  skFriendListManager_->runWithDelegateInBackground(std::weak_ptr<FriendListManagerDelegate>(selfAsSendKey()));
}

void SendKeyViewController::viewWillDisappear(bool animated) {
  FVUIViewController::viewWillDisappear(animated);
  // Told on each disappearance, not only when the screen is destroyed.
  if (auto delegate = delegate_.lock()) delegate->sendKeyViewControllerOnClose();
}

void SendKeyViewController::didRotateFromInterfaceOrientation(platform::InterfaceOrientation from) {
  FVUIViewController::didRotateFromInterfaceOrientation(from);
  // Applies the strip's current state and text again to the rotated view; with no label, the text
  // is empty.
  showStrip(strip_.isHidden(), strip_.labelUpdating ? strip_.labelUpdating->text() : std::string());
}

void SendKeyViewController::btnPressedDone() { dismissViewController(true); }

// --- The strip

void SendKeyViewController::setHiddenIndicator(const platform::Dictionary& state) {
  // Only a "hidden" string equal to "NO" shows the strip: {"hidden": "NO"} gives showStrip(false,
  // ""), while a missing key, a non-string or "YES" hides it.
  const platform::Value* hidden = state.find("hidden");
  const platform::Value* message = state.find("message");
  showStrip(!(hidden && hidden->isString() && hidden->asString() == "NO"),
            message && message->isString() ? message->asString().str() : std::string());
}

void SendKeyViewController::showStrip(bool hidden, const std::string& message) {
  // Always posted to the main run loop, so callers on the manager's thread may use it; nothing is
  // applied before viewDidLoad has made the table.
  platform::RunLoop::main()->post(
      platform::bindWeak(selfAsSendKey(), [hidden, message](SendKeyViewController& screen) {
        if (screen.mainTableView_) screen.strip_.apply(hidden, message, *screen.view(), *screen.mainTableView_);
      }));
}

// --- The lists, the registration and the push

void SendKeyViewController::genFriendListOnFinished() {
  // On the manager's thread: hold the screen weakly here, so that its last
  // owner never lets go of it on this thread.
  FriendLists lists = FriendLists::of(*skFriendListManager_);
  // Captures the screen weakly; if it is gone when this runs, the lists are dropped.
  platform::RunLoop::main()->post([weak = weak_from_this(), lists = std::move(lists)]() mutable {
    auto screen = std::static_pointer_cast<SendKeyViewController>(weak.lock());
    if (!screen) return;
    screen->lists_ = std::move(lists);
    // nullopt reloads the whole table.
    screen->tableViewReload(std::nullopt);
    auto adder = AddFriendAutomatically::sharedInstance();
    // With automatic registration disabled, only the lists are refreshed.
    if (!adder->isEnableRunAutomatically()) return;
    adder->runAutomaticallyWithDelegate(std::weak_ptr<AddFriendAutomaticallyDelegate>(screen));
    // The strip shows from the start of the run; the device callbacks below hide it.
    screen->setHiddenIndicator(platform::Dictionary{{"hidden", platform::Value("NO")}});
  });
}

void SendKeyViewController::addFriendAutomaticallyOnAddedDeviceData() {
  // Hidden once a device was added; unlike an update, this does not ask for the lists again.
  setHiddenIndicator(platform::Dictionary{{"hidden", platform::Value("YES")}});
}

void SendKeyViewController::addFriendAutomaticallyOnUpdatedDeviceData() {
  setHiddenIndicator(platform::Dictionary{{"hidden", platform::Value("YES")}});
  // Asks for the lists again so the updated device data shows in the rows.
  skFriendListManager_->runWithDelegateInBackground(std::weak_ptr<FriendListManagerDelegate>(selfAsSendKey()));
}

void SendKeyViewController::keySenderOnSent() {
  // Records the send-key click before the screen closes.
  StatusEvent::sharedInstance().onClick(static_cast<std::int32_t>(StatusEventClickCode::SendKey));
  btnPressedDone();
}

// --- The table

void SendKeyViewController::tableViewReload(const std::optional<platform::IndexPath>& path) {
  // Before viewDidLoad there is no table, so nothing is reloaded.
  if (mainTableView_) reloadFriendRow(*mainTableView_, path);
}

int SendKeyViewController::numberOfRowsInSection(platform::TableView&, int section) {
  // The counts come from lists_, the copy shown, not from the manager.
  return lists_.rowCount(section);
}

std::optional<std::string> SendKeyViewController::titleForHeaderInSection(platform::TableView&, int section) {
  return FriendLists::sectionTitle(section);
}

std::optional<double> SendKeyViewController::heightForRowAtIndexPath(platform::TableView&,
                                                                     const platform::IndexPath&) {
  return FriendLists::kRowHeight;
}

std::shared_ptr<platform::TableViewCell> SendKeyViewController::cellForRowAtIndexPath(
    platform::TableView& table, const platform::IndexPath& path) {
  const FriendData* device = lists_.at(path);
  // A path outside lists_ gets an empty cell.
  if (!device) return std::make_shared<platform::TableViewCell>();
  return friendCell(table, kCellIdentifier, *device, platform::TableViewCellAccessoryType::DisclosureIndicator);
}

void SendKeyViewController::didSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath& path) {
  const FriendData* device = lists_.at(path);
  if (device && device->deviceId()) {
    // Made once, on the first tap with a device id; later taps reuse it with the same push
    // function.
    if (!keySender_) keySender_ = KeySender::create(pushKey_);
    // The key is read at tap time, so a setKey made before the tap sends the new key.
    keySender_->runWithKey(key(), *device->deviceId(), device->profileName(), device->deviceName(),
                           std::weak_ptr<KeySenderDelegate>(selfAsSendKey()));
  }
  // The tapped row is reloaded even when no key was sent.
  tableViewReload(path);
}

}  // namespace fv
