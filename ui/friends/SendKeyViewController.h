#pragma once
// SendKeyViewController picks one known device to push a key to: the recent
// devices and the friends that can receive a pushed key, each row asking
// for a confirmation before the key goes. Once the key went the screen
// closes itself. While the lists show it may run the automatic friend
// registration, whose progress shows in a strip above the table.
//
// Easy to get wrong: the lists arrive on the manager's thread; the screen
// keeps its own copies, replaced on the main thread, so a tap acts on the
// row shown. The screen may be kept and shown again (the send screen keeps
// it), so the key stays until the screen itself goes; then the registration
// is told to hide and a pending confirmation is cancelled.
//
// Main thread only, but for genFriendListOnFinished(); make it with
// std::make_shared.

#include <memory>
#include <optional>
#include <string>

#include "data/db/FriendListManager.h"
#include "platform/core/Mutex.h"
#include "platform/core/Value.h"
#include "platform/ui/tables/TableView.h"
#include "transfer/friends/AddFriendAutomatically.h"
#include "transfer/push/KeySender.h"
#include "ui/frame/FVUIViewController.h"
#include "ui/friends/FriendListTable.h"

namespace platform {
class BarButtonItem;
}  // namespace platform

namespace fv {

class SendKeyViewControllerDelegate {
 public:
  virtual ~SendKeyViewControllerDelegate() = default;
  // The screen is going away.
  virtual void sendKeyViewControllerOnClose() {}
};

class SendKeyViewController : public FVUIViewController,
                              public FriendListManagerDelegate,
                              public KeySenderDelegate,
                              public AddFriendAutomaticallyDelegate,
                              public platform::TableViewDataSource,
                              public platform::TableViewDelegate {
 public:
  static constexpr const char* kCellIdentifier = "SendKeyViewControllerIdentifier";

  // `pushKey` pushes the key to the chosen device; by default the
  // application's (which also records the push).
  explicit SendKeyViewController(std::string key, KeySender::PushKey pushKey = {});
  ~SendKeyViewController() override;

  // Installs the screen where the other screens find it.
  static void install();

  std::string key() const EXCLUDES(keyMutex_);
  void setKey(std::string key) EXCLUDES(keyMutex_);
  std::shared_ptr<SendKeyViewControllerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<SendKeyViewControllerDelegate> delegate) { delegate_ = std::move(delegate); }

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void didRotateFromInterfaceOrientation(platform::InterfaceOrientation from) override;

  void btnPressedDone();
  // "hidden": "YES" or "NO" (absent: hidden); "message": the strip's text.
  void setHiddenIndicator(const platform::Dictionary& state);
  void tableViewReload(const std::optional<platform::IndexPath>& path);

  // On the manager's thread.
  void genFriendListOnFinished() override;
  void keySenderOnSent() override;
  void addFriendAutomaticallyOnAddedDeviceData() override;
  void addFriendAutomaticallyOnUpdatedDeviceData() override;

  // --- The table.
  int numberOfSectionsInTableView(platform::TableView&) override { return 2; }
  int numberOfRowsInSection(platform::TableView&, int section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView&,
                                                                 const platform::IndexPath&) override;
  std::optional<std::string> titleForHeaderInSection(platform::TableView&, int section) override;
  std::optional<double> heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;
  bool canEditRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override { return false; }
  void didSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;

  const std::shared_ptr<platform::TableView>& mainTableView() const { return mainTableView_; }
  const FriendUpdateStrip& strip() const { return strip_; }
  const std::shared_ptr<platform::BarButtonItem>& btnDone() const { return btnDone_; }
  const std::shared_ptr<SKFriendListManager>& skFriendListManager() const { return skFriendListManager_; }
  const std::shared_ptr<KeySender>& keySender() const { return keySender_; }
  const FriendLists& lists() const { return lists_; }

 private:
  std::shared_ptr<SendKeyViewController> selfAsSendKey();
  void showStrip(bool hidden, const std::string& message);

  mutable platform::Mutex keyMutex_;
  std::string key_ GUARDED_BY(keyMutex_);
  const KeySender::PushKey pushKey_;
  std::weak_ptr<SendKeyViewControllerDelegate> delegate_;
  const std::shared_ptr<SKFriendListManager> skFriendListManager_ = std::make_shared<SKFriendListManager>();
  std::shared_ptr<KeySender> keySender_;
  // Main thread only: the rows shown.
  FriendLists lists_;

  std::shared_ptr<platform::TableView> mainTableView_;
  FriendUpdateStrip strip_;
  std::shared_ptr<platform::BarButtonItem> btnDone_;
};

}  // namespace fv
