/*
 * Two compose screens for a post to friends' feeds share PZFeedComposeScreen: its delegate, its
 * Cancel and Share items, the picked friends, text waiting to be shown and the keyboard's height.
 * create() makes the screen and then calls connect(), since bar items can only be aimed at an
 * object already held by a shared pointer. loadView builds the views and hands over the message
 * view; viewDidLoad starts the keyboard watch; viewWillAppear moves the waiting text into the
 * message view. Each keyboard change stores the height and lays the screen out again through
 * resizeViews. PZPublishToFriendFeedController is the navigation controller around the screen and
 * passes calls on to its root.
 */
#include "ui/share/PZPublishToFeedViewController.h"

#include <algorithm>

#include "platform/device/Localized.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/controls/Keyboard.h"
#include "platform/ui/controls/TextView.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/Label.h"
#include "social/graph/PZGraphObject.h"

namespace fv {

namespace {

constexpr double kFeedMargin = 8;
// Both the height of the "To" row and the side of the square add button.
constexpr double kFeedToHeight = 32;
// The separator sits this far above the message.
constexpr double kFeedLineGap = 2;

// Joins names with ", ", skipping null people and names that are not strings: "Ann", a missing
// name and "Bo" give "Ann, Bo"; an empty list gives "".
std::string feedFriendNames(const PZFriendList& friends) {
  std::string names;
  for (const auto& person : friends) {
    if (!person) continue;
    const platform::Value name = person->objectForKey("name");
    if (!name.isString()) continue;
    if (!names.empty()) names += ", ";
    names += name.asString();
  }
  return names;
}

}  // namespace

void ComposeKeyboardWatch::start(std::function<void(double height)> changed) {
  auto& center = platform::NotificationCenter::defaultCenter();
  shows_ = center.observe(platform::kKeyboardWillShowNotification, [changed](const platform::Notification& note) {
    const auto frame = platform::Keyboard::frameFromUserInfo(note.userInfo);
    // The frame's smaller side is taken as the covered height, so a 320 by 216 frame gives 216;
    // with no frame in the notification the height is 0.
    changed(frame ? std::min(frame->size.width, frame->size.height) : 0);
  });
  hides_ = center.observe(platform::kKeyboardWillHideNotification,
                          [changed](const platform::Notification&) { changed(0); });
}

// --- What both compose screens share

PZFeedComposeScreen::PZFeedComposeScreen()
    : bbtCancel_(platform::BarButtonItem::system(platform::BarButtonSystemItem::Cancel)),
      bbtShare_(platform::BarButtonItem::withTitle(platform::localized("btn_share"),
                                                   platform::BarButtonItemStyle::Plain)) {}

// The constructor cannot do this: the targets need the screen's shared pointer, which exists only
// after make_shared.
void PZFeedComposeScreen::connect(const std::shared_ptr<PZFeedComposeScreen>& screen,
                                  std::weak_ptr<PZPublishToFriendFeedDelegate> delegate) {
  screen->delegate_ = std::move(delegate);
  screen->bbtCancel_->setTarget(screen, &PZFeedComposeScreen::cancelPressed);
  screen->bbtShare_->setTarget(screen, &PZFeedComposeScreen::sharePressed);
}

void PZFeedComposeScreen::viewDidLoad() {
  FVUIViewController::viewDidLoad();
  setTitle(platform::localized("share_plaza_post"));
  navigationItem().setLeftBarButtonItem(bbtCancel_);
  navigationItem().setRightBarButtonItem(bbtShare_);
  // The observer keeps the screen only weakly, so it does not keep the screen alive, and
  // notifications that come after the screen is gone are ignored.
  auto weak = std::weak_ptr<PZFeedComposeScreen>(std::static_pointer_cast<PZFeedComposeScreen>(shared_from_this()));
  keyboard_.start([weak](double height) {
    auto self = weak.lock();
    if (!self) return;
    self->keyboardHeight_ = height;
    self->resizeViews();
  });
}

void PZFeedComposeScreen::viewWillAppear(bool animated) {
  FVUIViewController::viewWillAppear(animated);
  // The text waits until the message view exists; clearing it afterwards applies it once, so a
  // later appearance does not overwrite what the user typed.
  if (initMessage_ && tvMessage_) {
    tvMessage_->setText(*initMessage_);
    initMessage_.reset();
  }
}

void PZFeedComposeScreen::setInitialText(const std::string& text, const PZFriendList& selected) {
  initMessage_ = text;
  // Share is enabled only when at least one friend is passed in, and only this call changes that.
  bbtShare_->setEnabled(!selected.empty());
  selectedContacts_ = selected;
}

// Before the message view is made, the message is empty.
std::string PZFeedComposeScreen::getMessage() const { return tvMessage_ ? tvMessage_->text() : ""; }

void PZFeedComposeScreen::addFriendsButtonClick() {
  if (auto delegate = delegate_.lock()) delegate->PZPublishToFriendFeedRequestPickFriend();
}

void PZFeedComposeScreen::doAction(platform::BarButtonItem& sender) {
  // Any item other than Share works as Cancel: the screen closes and nothing is sent.
  if (&sender != bbtShare_.get()) {
    dismissViewController(true);
    return;
  }
  // Message, friends and the weak delegate are copied into the closure, so it does not depend on
  // the screen after dismissal; an empty message or a vanished delegate means nothing is sent.
  const std::string message = getMessage();
  const PZFriendList friends = selectedContacts_;
  auto delegate = delegate_;
  dismissViewController(true, [delegate, message, friends] {
    auto target = delegate.lock();
    if (target && !message.empty()) target->PZPublishToFriendFeedRequestFeed(message, friends);
  });
}

void PZFeedComposeScreen::cancelPressed() { doAction(*bbtCancel_); }

void PZFeedComposeScreen::sharePressed() { doAction(*bbtShare_); }

// --- The screen with the names on a line

std::shared_ptr<PZPublishToFeedViewController> PZPublishToFeedViewController::create(
    std::weak_ptr<PZPublishToFriendFeedDelegate> delegate) {
  auto screen = std::make_shared<PZPublishToFeedViewController>();
  connect(screen, std::move(delegate));
  return screen;
}

void PZPublishToFeedViewController::loadView() {
  FVUIViewController::loadView();
  view()->setBackgroundColor(platform::Color::white());
  lblTo_ = std::make_shared<platform::Label>();
  lblTo_->setText("To:");
  lblTo_->setFont(platform::Font::systemFont(15));
  lblPickFriend_ = std::make_shared<platform::Label>();
  lblPickFriend_->setFont(platform::Font::systemFont(15));
  btnAddFriend_ = std::make_shared<platform::Button>(platform::ButtonType::ContactAdd);
  btnAddFriend_->addTarget(std::static_pointer_cast<PZFeedComposeScreen>(shared_from_this()),
                           &PZFeedComposeScreen::addFriendsButtonClick, platform::kControlEventTouchUpInside);
  auto message = std::make_shared<platform::TextView>();
  message->setFont(platform::Font::systemFont(15));
  // Registering the text view with the base is what lets getMessage and viewWillAppear reach it.
  setMessageView(message);
  for (const auto& subview : std::initializer_list<std::shared_ptr<platform::View>>{lblTo_, lblPickFriend_,
                                                                                      btnAddFriend_, message}) {
    view()->addSubview(subview);
  }
}

void PZPublishToFeedViewController::viewDidLoad() {
  PZFeedComposeScreen::viewDidLoad();
  lblPickFriend_->setText("");
  tvMessage()->setText("");
  // The separator is made here, after the other views, so the resizeViews call in loadView's wake
  // must check it for null.
  lineView_ = std::make_shared<platform::View>();
  lineView_->setBackgroundColor(platform::Color::grey(0.8));
  view()->addSubview(lineView_);
  resizeViews();
}

void PZPublishToFeedViewController::viewWillAppear(bool animated) {
  PZFeedComposeScreen::viewWillAppear(animated);
  // Names are refreshed on each appearance, so friends picked while the screen was covered show
  // up.
  lblPickFriend_->setText(feedFriendNames(selectedContacts()));
  resizeViews();
}

void PZPublishToFeedViewController::resizeViews() {
  // Keyboard notifications can arrive before the view is loaded; without a view there is nothing
  // to lay out.
  if (!isViewLoaded()) return;
  const platform::Rect bounds = view()->bounds();
  const double width = bounds.size.width;
  // The view may reach under the bars: start below them.
  const double guide = topLayoutGuide();
  // With a width of 320 the names get 320 - 16 - 32 - 32 - 4 = 236 points from x 40 to 276,
  // stopping 4 short of the add button at 280; the width never goes below 0.
  const double pickWidth = std::max(0.0, width - 2 * kFeedMargin - 32 - kFeedToHeight - 4);
  lblTo_->setFrame({kFeedMargin, guide + kFeedMargin, 28, kFeedToHeight});
  btnAddFriend_->setFrame({width - kFeedMargin - kFeedToHeight, guide + kFeedMargin, kFeedToHeight, kFeedToHeight});
  lblPickFriend_->setFrame({kFeedMargin + 32, guide + kFeedMargin, pickWidth, kFeedToHeight});
  // top is guide + 48; with a height of 480, a guide of 64 and a 216-point keyboard, the message
  // gets 480 - 112 - 216 = 152 points, and the separator sits at 110.
  const double top = guide + kFeedMargin * 2 + kFeedToHeight;
  tvMessage()->setFrame({0, top, width, std::max(0.0, bounds.size.height - top - keyboardHeight())});
  if (lineView_) lineView_->setFrame({0, top - kFeedLineGap, width, 1});
}

std::shared_ptr<PZPublishToFriendFeedController> PZPublishToFriendFeedController::create(
    std::weak_ptr<PZPublishToFriendFeedDelegate> delegate) {
  auto controller = std::make_shared<PZPublishToFriendFeedController>();
  // The root is kept so that setInitialText and getMessage can be passed on to it.
  controller->root_ = PZPublishToFeedViewController::create(std::move(delegate));
  controller->setViewControllers({controller->root_}, false);
  controller->setModalTransitionStyle(platform::ModalTransitionStyle::CoverVertical);
  controller->setModalPresentationStyle(platform::ModalPresentationStyle::FormSheet);
  return controller;
}

void PZPublishToFriendFeedController::setInitialText(const std::string& text, const PZFriendList& selected) {
  root_->setInitialText(text, selected);
}

std::string PZPublishToFriendFeedController::getMessage() const { return root_->getMessage(); }

}  // namespace fv
