/*
 * Builds the compose screen whose picked friends show as tokens of a token field, with the message
 * text view placed under the field inside the field view's scrolling content view. loadView
 * creates the views, viewDidLoad fills the tokens from the friends already chosen, and
 * viewWillAppear makes the field read-only. setInitialText refreshes the tokens once the view
 * exists. resizeViews keeps the field view between the top layout guide and the keyboard and sizes
 * the message; it runs on load, on appearance, on each text change, when the field's frame changes
 * and, animated, on rotation.
 */
#include "ui/share/PZPublishToFriendFeedViewController.h"

#include <algorithm>
#include <limits>

#include "platform/ui/views/Screen.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "social/graph/PZGraphObject.h"

namespace fv {

namespace {

// Point size of the message's system font.
constexpr double kFriendFeedFontSize = 15;
// Typing "," ";" or "." ends a token.
constexpr const char* kFriendFeedTokenizing = ",;.";

// A new token's tint by how many tokens there are with it.
platform::Color friendTokenTint(std::size_t count) {
  // count includes the token just added, so the tints run 1 blue, 2 green, 3 red, 4 green, 5 blue,
  // 6 red. Multiples of three are red, other odd counts blue, other even counts green.
  if (count % 3 == 0) return TFToken::redTintColor();
  return count % 2 == 1 ? TFToken::blueTintColor() : TFToken::greenTintColor();
}

}  // namespace

std::shared_ptr<PZPublishToFriendFeedViewController> PZPublishToFriendFeedViewController::create(
    std::weak_ptr<PZPublishToFriendFeedDelegate> delegate) {
  // The screen must be owned by a shared_ptr before anything calls self(), which uses
  // shared_from_this; create() makes that hold.
  auto screen = std::make_shared<PZPublishToFriendFeedViewController>();
  connect(screen, std::move(delegate));
  return screen;
}

std::shared_ptr<PZPublishToFriendFeedViewController> PZPublishToFriendFeedViewController::self() {
  return std::static_pointer_cast<PZPublishToFriendFeedViewController>(shared_from_this());
}

void PZPublishToFriendFeedViewController::loadView() {
  FVUIViewController::loadView();
  view()->setBackgroundColor(platform::Color::white());
  // The scrolling view is placed below the bars here, not inset under them.
  setAutomaticallyAdjustsScrollViewInsets(false);

  tokenFieldView_ = TFTokenFieldView::initWithFrame(view()->bounds());
  auto field = tokenFieldView_->tokenField();
  field->setDelegate(std::static_pointer_cast<TFTokenFieldDelegate>(self()));
  field->setTokenizingCharacters(kFriendFeedTokenizing);
  // When tokens wrap and the field's frame changes, the message below the field is laid out again.
  field->addTarget(self(), &PZPublishToFriendFeedViewController::resizeViews, kTFTokenFieldControlEventFrameDidChange);
  btnAddFriend_ = std::make_shared<platform::Button>(platform::ButtonType::ContactAdd);
  btnAddFriend_->addTarget(std::static_pointer_cast<PZFeedComposeScreen>(self()),
                           &PZFeedComposeScreen::addFriendsButtonClick, platform::kControlEventTouchUpInside);
  field->setRightView(btnAddFriend_);
  field->setRightViewMode(platform::TextFieldViewMode::WhileEditing);

  auto message = std::make_shared<platform::TextView>();
  // With its own scrolling off, the message grows with its text, and the field view around it
  // scrolls field and message together.
  message->setScrollEnabled(false);
  message->setFont(platform::Font::systemFont(kFriendFeedFontSize));
  // Empty when there is no waiting text.
  message->setText(waitingText().value_or(""));
  message->setDelegate(std::static_pointer_cast<platform::TextViewDelegate>(self()));
  setMessageView(message);
  tokenFieldView_->contentView()->addSubview(message);
  view()->addSubview(tokenFieldView_);
}

void PZPublishToFriendFeedViewController::viewDidLoad() {
  PZFeedComposeScreen::viewDidLoad();
  // Friends set before the view existed become tokens here.
  pickedContacts(selectedContacts());
  tokenFieldView_->tokenField()->becomeFirstResponder();
  resizeViews();
}

void PZPublishToFriendFeedViewController::viewWillAppear(bool animated) {
  PZFeedComposeScreen::viewWillAppear(animated);
  // Runs on each appearance, so the field is read-only and the add button hidden whenever the
  // screen shows. This happens after the field became first responder at load.
  tokenFieldView_->tokenField()->setEditable(false);
  btnAddFriend_->setHidden(true);
  resizeViews();
}

platform::InterfaceOrientationMask PZPublishToFriendFeedViewController::supportedInterfaceOrientations() const {
  return platform::kOrientationMaskAllButUpsideDown;
}

void PZPublishToFriendFeedViewController::willAnimateRotationToInterfaceOrientation(platform::InterfaceOrientation,
                                                                                    platform::Duration duration) {
  std::weak_ptr<PZPublishToFriendFeedViewController> weak = self();
  // Captured weakly so the animation does not keep the screen alive; a screen already gone is left
  // alone.
  platform::View::animate(duration, [weak] {
    if (auto screen = weak.lock()) screen->resizeViews();
  });
}

void PZPublishToFriendFeedViewController::setInitialText(const std::string& text, const PZFriendList& selected) {
  PZFeedComposeScreen::setInitialText(text, selected);
  // Before load there is no field yet, and viewDidLoad builds the tokens from the stored list.
  if (isViewLoaded()) pickedContacts(selected);
}

void PZPublishToFriendFeedViewController::pickedContacts(const PZFriendList& friends) {
  if (!tokenFieldView_) return;
  auto field = tokenFieldView_->tokenField();
  // Clearing first makes the tint count start from one again for each new list.
  field->removeAllTokens();
  for (const auto& person : friends) {
    // Null friends, names that are not strings and titles the field refuses are all skipped
    // without a token.
    if (!person) continue;
    const platform::Value name = person->objectForKey("name");
    if (!name.isString()) continue;
    auto token = field->addTokenWithTitle(name.asString());
    if (!token) continue;
    token->setAccessoryType(TFTokenAccessoryType::DisclosureIndicator);
    token->setTintColor(friendTokenTint(field->tokens().size()));
  }
  // Laid out once, unanimated, after all tokens are added.
  field->layoutTokensAnimated(false);
}

void PZPublishToFriendFeedViewController::resizeViews() {
  if (!isViewLoaded() || !tokenFieldView_) return;
  const platform::Rect bounds = view()->bounds();
  const double width = bounds.size.width;
  // The view may reach under the bars: start below them, end above the keyboard.
  const double guide = topLayoutGuide();
  // Example: bounds 568 high, a guide of 64 and a 216 keyboard give a field view 288 high. The max
  // keeps the height at zero when bars and keyboard fill the screen.
  tokenFieldView_->setFrame({0, guide, width, std::max(0.0, bounds.size.height - guide - keyboardHeight())});

  // The message fills what the field leaves and grows a line ahead of its text.
  auto content = tokenFieldView_->contentView();
  platform::Rect contentFrame = content->frame();
  // The content view starts below the tokens, so room is the height left under them.
  const double room = std::max(0.0, tokenFieldView_->bounds().size.height - contentFrame.origin.y);
  auto message = tvMessage();
  const double needed =
      message->sizeThatFits({width, std::numeric_limits<double>::max()}).height + message->font().lineHeight();
  // Example: with 400 of room, text needing 100 and a line height of 18, the message is 400 high
  // and fills the screen. Text needing 1500 makes it 1518, and the field view scrolls.
  const double height = std::max(room, needed);
  message->setFrame({0, 0, width, height});
  contentFrame.size = {width, height};
  content->setFrame(contentFrame);
  // The field view's scrolling extent must follow the new content height, or the long message
  // could not be scrolled to.
  tokenFieldView_->updateContentSize();
}

}  // namespace fv
