/*
 * The friends screen shows recent devices and friends, registers a tapped recent stranger, deletes
 * rows and starts the automatic registration. The lists are read on the friend-list manager's
 * thread and posted to the main thread, where showLists replaces the screen's copy. It drops the
 * copy while a deletion is still being written, or when the copy answers a request made before the
 * last deletion was written; four counters (asked, told, stale-up-to, deletions writing) track
 * this. Each accepted copy may start the registration. The registration's callbacks clear
 * registrationStarted_, refresh the Update button and the strip through setHiddenIndicator, and
 * after a device refresh ask for the lists again.
 */
#include "ui/friends/FriendsViewController.h"

#include "data/db/DeleteFriend.h"
#include "data/prefs/PrefFriends.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/View.h"
#include "ui/frame/LaterScreens.h"

namespace fv {

FriendsViewController::FriendsViewController() : FVUIModalViewController("FriendsViewController") {}

FriendsViewController::~FriendsViewController() {
  // Only a registration no other screen follows now is told to hide.
  auto adder = AddFriendAutomatically::sharedInstance();
  if (!adder->delegate()) adder->hide();
  if (registerFriendAlertView_) registerFriendAlertView_->hide();
  friendListManager_->cancel();
}

void FriendsViewController::install() {
  // Lets other screens make a fresh friends screen on demand, without including this class.
  LaterScreens::shared().friends = []() -> LaterScreens::Screen { return std::make_shared<FriendsViewController>(); };
}

// shared_from_this needs the screen to be owned by a shared_ptr already, so no step that reaches
// this may run from the constructor.
std::shared_ptr<FriendsViewController> FriendsViewController::selfAsFriends() {
  return std::static_pointer_cast<FriendsViewController>(shared_from_this());
}

// --- Life

void FriendsViewController::viewDidLoad() {
  FVUIModalViewController::viewDidLoad();
  view()->setBackgroundColor(platform::Color::white());
  const platform::Rect bounds = view()->bounds();
  mainTableView_ = std::make_shared<platform::TableView>(platform::Rect{0, 0, bounds.width(), bounds.height()});
  mainTableView_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  // The screen owns the table through mainTableView_, so the table holds it weakly to avoid a
  // cycle of owners.
  mainTableView_->setDataSource(std::weak_ptr<platform::TableViewDataSource>(selfAsFriends()));
  mainTableView_->setDelegate(std::weak_ptr<platform::TableViewDelegate>(selfAsFriends()));
  view()->addSubview(mainTableView_);
  // Must follow addSubview: build lays the strip over a table already in the view, keeping the
  // table as the first subview.
  strip_.build(*view());

  setTitle(platform::localized("menu_friends"));
  navigationItem().setHidesBackButton(true);
  btnUpdate_ = platform::BarButtonItem::withTitle(platform::localized("btn_update"));
  btnUpdate_->setTarget(selfAsFriends(), &FriendsViewController::onPressedUpdate);
  navigationItem().setLeftBarButtonItem(btnUpdate_);
  btnDone_ = platform::BarButtonItem::system(platform::BarButtonSystemItem::Done);
  btnDone_->setTarget(selfAsFriends(), &FriendsViewController::onPressedDone);
  navigationItem().setRightBarButtonItem(btnDone_);
}

void FriendsViewController::viewDidAppear(bool animated) {
  FVUIModalViewController::viewDidAppear(animated);
  // Each appearance asks for the lists again, which also counts a request in listsAsked_.
  reloadLists();
}

void FriendsViewController::didRotateFromInterfaceOrientation(platform::InterfaceOrientation from) {
  FVUIModalViewController::didRotateFromInterfaceOrientation(from);
  // The view's size has changed, so the strip and the table frame are laid out again.
  setHiddenIndicator();
}

void FriendsViewController::reloadLists() {
  // Counted on the main thread before the request; showLists matches replies against this count to
  // spot stale ones.
  ++listsAsked_;
  friendListManager_->runWithDelegateInBackground(std::weak_ptr<FriendListManagerDelegate>(selfAsFriends()));
}

// --- Buttons and the strip

void FriendsViewController::onPressedUpdate() {
  auto adder = AddFriendAutomatically::sharedInstance();
  // A press during a running registration starts nothing, so only one search reaches the server.
  if (adder->getIsRunning()) return;
  // Set before the registration reports itself running, so the button disables and the strip shows
  // at once.
  registrationStarted_ = true;
  adder->runManuallyWithDelegate(std::weak_ptr<AddFriendAutomaticallyDelegate>(selfAsFriends()));
  setHiddenIndicator();
}

void FriendsViewController::onPressedDone() { dismissViewController(true); }

void FriendsViewController::setHiddenIndicator() {
  // Posted, so it reads the state as it is after the current turn. Bound weakly, so a closed
  // screen is skipped. Before viewDidLoad there is no table, and nothing happens.
  platform::RunLoop::main()->post(platform::bindWeak(selfAsFriends(), [](FriendsViewController& screen) {
    if (!screen.mainTableView_) return;
    auto adder = AddFriendAutomatically::sharedInstance();
    // Example: the manual run was just started but the registration is not yet running. Running is
    // then true, so Update disables and the strip shows.
    const bool running = screen.registrationStarted_ || adder->getIsRunning();
    screen.btnUpdate_->setEnabled(!running);
    screen.strip_.apply(!running,
                        platform::localized(adder->isRunningAddFriendList() ? "friend_updating_device_list_message"
                                                                            : "friend_updating_device_info_message"),
                        *screen.view(), *screen.mainTableView_);
  }));
}

// --- The lists and the registration

void FriendsViewController::genFriendListOnFinished() {
  // On the manager's thread: hold the screen weakly here, so that its last
  // owner never lets go of it on this thread.
  FriendLists lists = FriendLists::of(*friendListManager_);
  // The copy moves into the posted task, so the main thread never reads the manager's lists
  // directly.
  platform::RunLoop::main()->post([weak = weak_from_this(), lists = std::move(lists)]() mutable {
    if (auto screen = std::static_pointer_cast<FriendsViewController>(weak.lock()))
      screen->showLists(std::move(lists));
  });
}

void FriendsViewController::showLists(FriendLists lists) {
  ++listsTold_;
  // Replies are counted even when dropped. Example: a deletion is written when listsAsked_ is 3,
  // so staleUpTo_ becomes 3 and reloadLists asks a 4th time. Replies 1 to 3 are dropped and the
  // 4th is shown.
  if (deletionsWriting_ > 0 || listsTold_ <= staleUpTo_) return;
  lists_ = std::move(lists);
  tableViewReload(std::nullopt);
  auto adder = AddFriendAutomatically::sharedInstance();
  // With automatic registration on, every accepted copy asks the registration to run.
  if (!adder->isEnableRunAutomatically()) return;
  // Asking the user first starts nothing until answered.
  registrationStarted_ = !PrefFriends::sharedInstance()->isShowAlertEnableAutoRegister();
  adder->runAutomaticallyWithDelegate(std::weak_ptr<AddFriendAutomaticallyDelegate>(selfAsFriends()));
  setHiddenIndicator();
}

void FriendsViewController::deletionWritten() {
  // Only the last pending deletion to finish sets the stale mark and reloads. Earlier ones only
  // count down.
  if (--deletionsWriting_ > 0) return;
  staleUpTo_ = listsAsked_;
  reloadLists();
}

void FriendsViewController::registerFriendAlertViewOnRegisered() { reloadLists(); }

void FriendsViewController::addFriendAutomaticallyOnAddedDeviceData() { setHiddenIndicator(); }

void FriendsViewController::addFriendAutomaticallyOnUpdatedDeviceData() {
  // The stored devices changed, so the flag clears and the lists are read again.
  registrationStarted_ = false;
  setHiddenIndicator();
  reloadLists();
}

// The registration's own state says it runs until just before this.
void FriendsViewController::addFriendAutomaticallyOnCompleted() {
  registrationStarted_ = false;
  setHiddenIndicator();
}

// --- The table

void FriendsViewController::tableViewReload(const std::optional<platform::IndexPath>& path) {
  // There is no table before viewDidLoad. A nullopt path reloads the whole table.
  if (mainTableView_) reloadFriendRow(*mainTableView_, path);
}

int FriendsViewController::numberOfRowsInSection(platform::TableView&, int section) {
  return lists_.rowCount(section);
}

std::optional<std::string> FriendsViewController::titleForHeaderInSection(platform::TableView&, int section) {
  return FriendLists::sectionTitle(section);
}

std::optional<std::string> FriendsViewController::titleForFooterInSection(platform::TableView&, int section) {
  // The footer text only explains an empty section.
  if (lists_.rowCount(section) > 0) return std::nullopt;
  return platform::localized(section == FriendLists::kSectionRecent ? "friend_section_recent_device_empty"
                                                                    : "friend_section_registered_device_empty");
}

std::optional<double> FriendsViewController::heightForRowAtIndexPath(platform::TableView&,
                                                                     const platform::IndexPath&) {
  return FriendLists::kRowHeight;
}

bool FriendsViewController::isRegistrable(const platform::IndexPath& path) const {
  const FriendData* device = lists_.at(path);
  // at returns null outside the lists, so out-of-range rows are never registrable.
  return device && path.section == FriendLists::kSectionRecent && !device->isFriend();
}

std::shared_ptr<platform::TableViewCell> FriendsViewController::cellForRowAtIndexPath(
    platform::TableView& table, const platform::IndexPath& path) {
  const FriendData* device = lists_.at(path);
  // A row beyond the copy still gets a cell, blank.
  if (!device) return std::make_shared<platform::TableViewCell>();
  return friendCell(table, kCellIdentifier, *device,
                    isRegistrable(path) ? platform::TableViewCellAccessoryType::DisclosureIndicator
                                        : platform::TableViewCellAccessoryType::None);
}

void FriendsViewController::didSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath& path) {
  if (isRegistrable(path)) {
    const FriendData& device = *lists_.at(path);
    // Made once and reused; the destructor hides it.
    if (!registerFriendAlertView_) registerFriendAlertView_ = std::make_shared<RegisterFriendAlertView>();
    registerFriendAlertView_->showWithDeviceId(device.deviceId().value_or(""), device.profileName(),
                                               device.deviceName(),
                                               std::weak_ptr<RegisterFriendAlertViewDelegate>(selfAsFriends()));
  }
  tableViewReload(path);
}

platform::TableViewCellEditingStyle FriendsViewController::editingStyleForRowAtIndexPath(platform::TableView&,
                                                                                        const platform::IndexPath&) {
  return platform::TableViewCellEditingStyle::Delete;
}

void FriendsViewController::commitEditingStyle(platform::TableView& table, platform::TableViewCellEditingStyle style,
                                               const platform::IndexPath& path) {
  if (style != platform::TableViewCellEditingStyle::Delete) return;
  const FriendData* device = lists_.at(path);
  if (!device) return;
  const std::string deviceId = device->deviceId().value_or("");
  auto& list = lists_.section(path.section);
  // Raised before the write starts, so any lists posted meanwhile are dropped by showLists.
  ++deletionsWriting_;
  // On whichever thread DeleteFriend reports, deletionWritten runs on the main thread and only
  // while the screen lives.
  auto written = [weak = weak_from_this()] {
    platform::RunLoop::main()->post([weak] {
      if (auto screen = std::static_pointer_cast<FriendsViewController>(weak.lock())) screen->deletionWritten();
    });
  };
  if (path.section == FriendLists::kSectionFriends) {
    DeleteFriend::sharedInstance().deleteFriendDeviceWithDeviceId(deviceId, written);
  } else {
    DeleteFriend::sharedInstance().deleteRecentlyDeviceWithDeviceId(deviceId, written);
  }
  // The copy shrinks before the table is told, so the row count it reads back is one fewer, as the
  // deletion requires.
  list.erase(list.begin() + path.row);
  table.deleteRowsAtIndexPaths({path}, platform::TableViewRowAnimation::Fade);
  if (path.section != FriendLists::kSectionFriends) return;
  // The same device among the recent ones is no friend any more.
  auto& recent = lists_.deviceRecently;
  // Only the first recent row with that id loses its friend mark, and only that row is redrawn.
  for (std::size_t row = 0; row < recent.size(); ++row) {
    if (recent[row].deviceId() != OptionalText(deviceId)) continue;
    recent[row].setIsFriend(false);
    tableViewReload(platform::IndexPath{FriendLists::kSectionRecent, static_cast<int>(row)});
    break;
  }
}

}  // namespace fv
