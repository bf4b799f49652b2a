#pragma once
// PZPublishToFriendFeedViewController is a compose screen of a post to
// friends' feeds that shows the picked friends as tokens of a token field
// (one per friend, tinted by their place in the row) rather than as a line
// of names. It speaks the same delegate protocol as PZPublishToFeedViewController:
// the field's contact-add button asks the delegate to pick a friend; Share
// is enabled only while a friend is picked and hands message and friends to
// the delegate once the screen is gone, when the message is not empty.
//
// The token field and the message share one scrolling view: the message
// sits under the field, grows with its text and fills at least the rest of
// the screen; the whole keeps clear of the keyboard and is laid out again,
// animated, when the device turns. The field is read-only once the screen
// appears: the tokens show the friends, they are not typed.
//
// Easy to get wrong: the text and friends may be set before the view
// exists; they take effect when it loads (the text, as on the other compose
// screen, when the screen next appears). Main thread only; make it with
// create(). The delegate is held weakly.

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/controls/TextView.h"
#include "ui/share/PZPublishToFeedViewController.h"
#include "widgets/TFTokenFieldView.h"

namespace platform {
class Button;
}  // namespace platform

namespace fv {

class PZPublishToFriendFeedViewController : public PZFeedComposeScreen,
                                            public TFTokenFieldDelegate,
                                            public platform::TextViewDelegate {
 public:
  static std::shared_ptr<PZPublishToFriendFeedViewController> create(
      std::weak_ptr<PZPublishToFriendFeedDelegate> delegate);

  PZPublishToFriendFeedViewController() = default;

  void loadView() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  platform::InterfaceOrientationMask supportedInterfaceOrientations() const override;
  void willAnimateRotationToInterfaceOrientation(platform::InterfaceOrientation to,
                                                 platform::Duration duration) override;

  // Also makes the list the tokens.
  void setInitialText(const std::string& text, const PZFriendList& selected) override;
  // Replaces every token by one per friend, titled with the friend's name.
  void pickedContacts(const PZFriendList& friends);
  void resizeViews() override;

  // --- The token field's and the message's delegate.
  bool tokenFieldWillRemoveToken(TFTokenField&, TFToken&) override { return true; }
  void textViewDidChange(platform::TextView&) override { resizeViews(); }

  const std::shared_ptr<TFTokenFieldView>& tokenFieldView() const { return tokenFieldView_; }
  const std::shared_ptr<platform::Button>& btnAddFriend() const { return btnAddFriend_; }

 private:
  std::shared_ptr<PZPublishToFriendFeedViewController> self();

  std::shared_ptr<TFTokenFieldView> tokenFieldView_;
  std::shared_ptr<platform::Button> btnAddFriend_;
};

}  // namespace fv
