#pragma once
// FriendsViewController manages the devices the user has met: the recent
// devices (one not yet a friend can be registered with a tap) and the
// friends; both can be deleted with a swipe, and "update" refreshes the
// friends from the address book. The strip above the table shows while the
// friend registration runs, and "update" is disabled then.
//
// Easy to get wrong: the lists arrive on the manager's thread; the screen
// keeps its own copies, replaced on the main thread, so taps and deletions
// act on the rows shown. A deleted friend stays among the recent devices,
// where its row loses the friend mark. A deletion is written in the
// background: lists read before it was written would bring the row back,
// so lists asked for before its end are dropped, and the lists are asked
// for again once it is written.
//
// Main thread only, but for genFriendListOnFinished(); make it with
// std::make_shared.

#include <memory>
#include <optional>
#include <string>

#include "data/db/FriendListManager.h"
#include "platform/ui/tables/TableView.h"
#include "transfer/friends/AddFriendAutomatically.h"
#include "ui/frame/FVUIViewController.h"
#include "ui/friends/FriendListTable.h"
#include "ui/friends/RegisterFriendAlertView.h"

namespace platform {
class BarButtonItem;
}  // namespace platform

namespace fv {

class FriendsViewController : public FVUIModalViewController,
                              public FriendListManagerDelegate,
                              public RegisterFriendAlertViewDelegate,
                              public AddFriendAutomaticallyDelegate,
                              public platform::TableViewDataSource,
                              public platform::TableViewDelegate {
 public:
  static constexpr const char* kCellIdentifier = "FriendsViewControllerCellIdentifier";

  FriendsViewController();
  ~FriendsViewController() override;

  // Installs the screen where the option menu finds it.
  static void install();

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void didRotateFromInterfaceOrientation(platform::InterfaceOrientation from) override;

  void onPressedUpdate();
  void onPressedDone();
  // Shows the strip while the registration runs (or this screen has just
  // started it); disables "update" then.
  void setHiddenIndicator();
  void tableViewReload(const std::optional<platform::IndexPath>& path);

  // On the manager's thread.
  void genFriendListOnFinished() override;
  void registerFriendAlertViewOnRegisered() override;
  void addFriendAutomaticallyOnAddedDeviceData() override;
  void addFriendAutomaticallyOnUpdatedDeviceData() override;
  void addFriendAutomaticallyOnCompleted() override;

  // --- The table.
  int numberOfSectionsInTableView(platform::TableView&) override { return 2; }
  int numberOfRowsInSection(platform::TableView&, int section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView&,
                                                                 const platform::IndexPath&) override;
  std::optional<std::string> titleForHeaderInSection(platform::TableView&, int section) override;
  // Under an empty section, what will fill it.
  std::optional<std::string> titleForFooterInSection(platform::TableView&, int section) override;
  std::optional<double> heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;
  bool canEditRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override { return true; }
  platform::TableViewCellEditingStyle editingStyleForRowAtIndexPath(platform::TableView&,
                                                                    const platform::IndexPath&) override;
  void commitEditingStyle(platform::TableView&, platform::TableViewCellEditingStyle,
                          const platform::IndexPath&) override;
  void didSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;

  const std::shared_ptr<platform::TableView>& mainTableView() const { return mainTableView_; }
  const FriendUpdateStrip& strip() const { return strip_; }
  const std::shared_ptr<platform::BarButtonItem>& btnUpdate() const { return btnUpdate_; }
  const std::shared_ptr<platform::BarButtonItem>& btnDone() const { return btnDone_; }
  const std::shared_ptr<FriendListManager>& friendListManager() const { return friendListManager_; }
  const std::shared_ptr<RegisterFriendAlertView>& registerFriendAlertView() const { return registerFriendAlertView_; }
  const FriendLists& lists() const { return lists_; }

 private:
  std::shared_ptr<FriendsViewController> selfAsFriends();
  void reloadLists();
  // On the main thread: the lists told by the manager.
  void showLists(FriendLists lists);
  // On the main thread: a deletion of this screen is written.
  void deletionWritten();
  // Whether a row offers registration: a recent device not yet a friend.
  bool isRegistrable(const platform::IndexPath& path) const;

  const std::shared_ptr<FriendListManager> friendListManager_ = std::make_shared<FriendListManager>();
  std::shared_ptr<RegisterFriendAlertView> registerFriendAlertView_;
  // Main thread only: the rows shown.
  FriendLists lists_;
  // Set from the moment this screen starts a registration until it reports
  // its end: the run's own flag is set on its thread, a moment later.
  bool registrationStarted_ = false;
  // Main thread only. The manager tells the lists in the order they were
  // asked for, so the n-th lists told answer the n-th asked; those up to
  // `staleUpTo_`, and any told while a deletion is being written, may have
  // been read before a deletion and are dropped.
  int listsAsked_ = 0;
  int listsTold_ = 0;
  int staleUpTo_ = 0;
  int deletionsWriting_ = 0;

  std::shared_ptr<platform::TableView> mainTableView_;
  FriendUpdateStrip strip_;
  std::shared_ptr<platform::BarButtonItem> btnUpdate_;
  std::shared_ptr<platform::BarButtonItem> btnDone_;
};

}  // namespace fv
