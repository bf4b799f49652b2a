#pragma once
// PZPublishToFeedViewController is the compose screen of a post to friends'
// feeds: the picked friends' names on a "To" line with a button to pick
// one, the message in a text view, Cancel and Share in the navigation bar.
// Share is enabled only while a friend is picked; it closes the screen and,
// when the message is not empty, hands message and friends to the delegate.
// The text view keeps clear of the keyboard.
//
// PZPublishToFriendFeedController is the navigation controller it is shown
// in. The delegate is held weakly. Main thread only; make both with create().

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/Subscription.h"
#include "platform/ui/navigation/NavigationController.h"
#include "ui/frame/FVUIViewController.h"

namespace platform {
class BarButtonItem;
class Button;
class Label;
class TextView;
class View;
}  // namespace platform

namespace fv {

class PZGraphObject;
using PZFriendList = std::vector<std::shared_ptr<PZGraphObject>>;

class PZPublishToFriendFeedDelegate {
 public:
  virtual ~PZPublishToFriendFeedDelegate() = default;
  virtual void PZPublishToFriendFeedRequestPickFriend() = 0;
  virtual void PZPublishToFriendFeedRequestFeed(const std::string& message, const PZFriendList& selectedContacts) = 0;
};

// What the compose screens hear of the keyboard: the height it covers (the
// smaller side of its end frame) as it comes up, 0 as it goes; `changed`
// runs after each. Ends with the object.
class ComposeKeyboardWatch {
 public:
  void start(std::function<void(double height)> changed);

 private:
  platform::Subscription shows_;
  platform::Subscription hides_;
};

// What the two compose screens share: the delegate, Cancel and Share (Share
// enabled only with a friend), the picked friends, the text waiting to be
// shown and the keyboard's height. Share closes the screen and then, when
// the message is not empty, hands message and friends to the delegate.
// Subclasses make the message view and lay the screen out.
class PZFeedComposeScreen : public FVUIViewController {
 public:
  PZFeedComposeScreen(const PZFeedComposeScreen&) = delete;
  PZFeedComposeScreen& operator=(const PZFeedComposeScreen&) = delete;

  // Title, bar items, and the layout following the keyboard.
  void viewDidLoad() override;
  // The waiting text becomes the message.
  void viewWillAppear(bool animated) override;
  void viewDidLayoutSubviews() override { resizeViews(); }

  // The text waits until the screen appears; the list enables Share.
  virtual void setInitialText(const std::string& text, const PZFriendList& selected);
  std::string getMessage() const;
  void addFriendsButtonClick();
  // Cancel or Share, by the item pressed.
  void doAction(platform::BarButtonItem& sender);
  virtual void resizeViews() = 0;

  const std::shared_ptr<platform::BarButtonItem>& bbtCancel() const { return bbtCancel_; }
  const std::shared_ptr<platform::BarButtonItem>& bbtShare() const { return bbtShare_; }
  const PZFriendList& selectedContacts() const { return selectedContacts_; }
  const std::shared_ptr<platform::TextView>& tvMessage() const { return tvMessage_; }
  double keyboardHeight() const { return keyboardHeight_; }

 protected:
  PZFeedComposeScreen();
  // Made by the subclasses' create(): the delegate, and the bar items
  // aimed at the screen.
  static void connect(const std::shared_ptr<PZFeedComposeScreen>& screen,
                      std::weak_ptr<PZPublishToFriendFeedDelegate> delegate);
  void setMessageView(std::shared_ptr<platform::TextView> view) { tvMessage_ = std::move(view); }
  // The text given last, not shown yet (or none).
  const std::optional<std::string>& waitingText() const { return initMessage_; }

 private:
  void cancelPressed();
  void sharePressed();

  std::weak_ptr<PZPublishToFriendFeedDelegate> delegate_;
  std::shared_ptr<platform::BarButtonItem> bbtCancel_;
  std::shared_ptr<platform::BarButtonItem> bbtShare_;
  PZFriendList selectedContacts_;
  std::optional<std::string> initMessage_;
  double keyboardHeight_ = 0;
  std::shared_ptr<platform::TextView> tvMessage_;
  ComposeKeyboardWatch keyboard_;
};

// The picked friends' names on a "To" line with a button to pick one above
// the message.
class PZPublishToFeedViewController : public PZFeedComposeScreen {
 public:
  static std::shared_ptr<PZPublishToFeedViewController> create(std::weak_ptr<PZPublishToFriendFeedDelegate> delegate);

  PZPublishToFeedViewController() = default;

  void loadView() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void resizeViews() override;

  const std::shared_ptr<platform::Label>& lblPickFriend() const { return lblPickFriend_; }
  const std::shared_ptr<platform::Button>& btnAddFriend() const { return btnAddFriend_; }

 private:
  std::shared_ptr<platform::View> lineView_;
  std::shared_ptr<platform::Label> lblTo_;
  std::shared_ptr<platform::Label> lblPickFriend_;
  std::shared_ptr<platform::Button> btnAddFriend_;
};

class PZPublishToFriendFeedController : public platform::NavigationController {
 public:
  static std::shared_ptr<PZPublishToFriendFeedController> create(
      std::weak_ptr<PZPublishToFriendFeedDelegate> delegate);

  void setInitialText(const std::string& text, const PZFriendList& selected);
  std::string getMessage() const;
  const std::shared_ptr<PZPublishToFeedViewController>& pzPublishToFeedController() const { return root_; }

 private:
  std::shared_ptr<PZPublishToFeedViewController> root_;
};

}  // namespace fv
