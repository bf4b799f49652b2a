/*
 * Implements the login button view: a stretchable button image under a shadowed label reading log
 * in or log out, wired to the active session. initialize opens a session silently from a cached
 * token and observes the active session being set or unset. It also builds the subviews. Each
 * later state change of the wired session refetches the user's profile, switches the label and
 * tells the delegate. A tap rewires the view to a newly active session, shows a log-out sheet for
 * an open one, or opens the active session with the chosen permissions.
 */
#include "social/views/PZLoginView.h"

#include <algorithm>
#include <set>

#include "platform/core/Format.h"
#include "platform/media/Image.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "social/base/PZError.h"
#include "social/base/PZUtility.h"
#include "social/appevents/PZAppEvents.h"
#include "social/graph/PZGraphObject.h"
#include "social/requests/PZRequest.h"
#include "social/requests/PZRequestConnection.h"
#include "social/views/PZImages.h"

namespace fv {

namespace {

// The button's images stretch between a 40-point left cap (the mark) and
// 4-point caps elsewhere.
constexpr platform::EdgeInsets kLoginButtonCapInsets{4, 40, 4, 4};
constexpr double kLoginTitleFontSize = 14;
// The delay before a new delegate hears the current state.
constexpr double kLoginDelegateDelay = 0.01;

// One size shared by all login views. Each initialize overwrites it from its texts and image, and
// both sharedSize and sizeThatFits return it.
platform::Size& loginViewSharedSize() {
  static platform::Size size;
  return size;
}

platform::Font loginTitleFont() {
  // Falls back to the bold system font when the named font is not available.
  if (auto font = platform::Font::named("HelveticaNeue-Bold", kLoginTitleFontSize)) return *font;
  return platform::Font::boldSystemFont(kLoginTitleFontSize);
}

}  // namespace

// --- PZShadowLabel

void PZShadowLabel::draw(platform::GraphicsContext& context, const platform::Rect&) {
  // An empty label draws nothing, not even its shadow.
  if (text().empty()) return;
  context.save();
  // The shadow is offset by -1 in y at 30% black. save and restore keep it out of any later
  // drawing in the same context.
  context.setShadow(platform::Size{0, -1}, 1.0, platform::Color::black().withAlpha(0.3));
  drawText(context, bounds());
  context.restore();
}

// --- Creation and set-up

PZLoginView::PZLoginView(ConstructionKey, platform::Rect frame) : View(frame) {}

std::shared_ptr<PZLoginView> PZLoginView::create(platform::Rect frame) {
  // The key type keeps construction to these factories. Each factory calls initialize once the
  // view is owned by a shared_ptr, because initialize needs shared_from_this.
  auto view = std::make_shared<PZLoginView>(ConstructionKey{}, frame);
  view->initialize();
  return view;
}

std::shared_ptr<PZLoginView> PZLoginView::createWithPermissions(Permissions permissions) {
  auto view = std::make_shared<PZLoginView>(ConstructionKey{}, platform::Rect{});
  view->setPermissions(std::move(permissions));
  view->initialize();
  return view;
}

std::shared_ptr<PZLoginView> PZLoginView::createWithReadPermissions(Permissions readPermissions) {
  auto view = std::make_shared<PZLoginView>(ConstructionKey{}, platform::Rect{});
  view->setReadPermissions(std::move(readPermissions));
  view->initialize();
  return view;
}

std::shared_ptr<PZLoginView> PZLoginView::createWithPublishPermissions(Permissions publishPermissions,
                                                                      PZSessionDefaultAudience defaultAudience) {
  auto view = std::make_shared<PZLoginView>(ConstructionKey{}, platform::Rect{});
  view->setPublishPermissions(std::move(publishPermissions));
  view->setDefaultAudience(defaultAudience);
  view->initialize();
  return view;
}

// shared_from_this yields the base pointer; the cast recovers the PZLoginView one, which holds
// because every factory makes a PZLoginView.
std::shared_ptr<PZLoginView> PZLoginView::sharedThis() {
  return std::static_pointer_cast<PZLoginView>(shared_from_this());
}

void PZLoginView::initialize() {
  // A second call finds the button already made and returns, so the set-up runs once per view.
  if (button_) return;
  setAutoresizesSubviews(true);
  setClipsToBounds(true);
  // The handlers must exist before the silent open below, which is handed sessionStateHandler_.
  initializeBlocks();

  // Opens a session silently from a cached token, if there is one.
  if (!PZSession::activeSessionIfOpen()) {
    // NotAllowed keeps this open from showing any login interface.
    PZSession::openActiveSessionWithReadPermissions({}, PZLoginUI::NotAllowed, sessionStateHandler_);
  }
  // Opens the active session here if its token is loaded but it is not yet open. An empty userInfo
  // carries no sign that it is already opening.
  wireViewForSession(PZSession::activeSession(), platform::Value());

  auto& center = platform::NotificationCenter::defaultCenter();
  const auto self = sharedThis();
  // The observers hold the view weakly, so a notification arriving after the view is gone reaches
  // nothing.
  activeSessionSetObservation_ = center.observe(
      kPZSessionDidSetActiveSessionNotification,
      platform::bindWeak(self, [](PZLoginView& view, const platform::Notification& notification) {
        view.handleActiveSessionSetNotification(notification.sender, notification.userInfo);
      }));
  activeSessionUnsetObservation_ =
      center.observe(kPZSessionDidUnsetActiveSessionNotification,
                     platform::bindWeak(self, [](PZLoginView& view, const platform::Notification&) {
                       view.handleActiveSessionUnsetNotification();
                     }));

  // The button fires on touch up inside and fills the view's width as it resizes. Its images
  // stretch around the cap insets, so the mark keeps its shape.
  button_ = std::make_shared<platform::Button>(platform::ButtonType::Custom);
  button_->addTarget(self, &PZLoginView::buttonPressed, platform::kControlEventTouchUpInside);
  button_->setContentHorizontalAlignment(platform::ContentHorizontalAlignment::Fill);
  button_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
  const auto normalImage = PZLoginViewButtonPNG::image();
  const auto pressedImage = PZLoginViewButtonPressedPNG::image();
  // A missing image leaves that button state without a background; set-up continues either way.
  if (normalImage) {
    button_->setBackgroundImage(std::make_shared<const platform::Image>(normalImage->resizableImage(kLoginButtonCapInsets)));
  }
  if (pressedImage) {
    button_->setBackgroundImage(
        std::make_shared<const platform::Image>(pressedImage->resizableImage(kLoginButtonCapInsets)),
        platform::kControlStateHighlighted);
  }
  addSubview(button_);

  const platform::Font font = loginTitleFont();
  // Without the pressed image, the layout assumes 46 x 46, the built-in button's size.
  const platform::Size imageSize = pressedImage ? pressedImage->size() : platform::Size{46, 46};
  const double textWidth =
      std::max(platform::textSize(logInText(), font).width, platform::textSize(logOutText(), font).width);
  // The width fits the longer of the two titles plus the image and 28 points of margin. With a
  // 100-point title and a 46-point image, the size is 100 + 46 + 12 + 16 = 174 by 46.
  loginViewSharedSize() = platform::Size{textWidth + imageSize.width + 12 + 16, imageSize.height};

  label_ = std::make_shared<PZShadowLabel>();
  label_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
  label_->setTextAlignment(platform::TextAlignment::Center);
  label_->setBackgroundColor(platform::Color::clear());
  label_->setFont(font);
  label_->setTextColor(platform::Color::white());
  addSubview(label_);

  platform::Rect frame = this->frame();
  // The view is never made narrower than the shared size, and its height is always the image's.
  frame.size.width = std::max(frame.size.width, loginViewSharedSize().width);
  frame.size.height = imageSize.height;
  setFrame(frame);
  button_->setFrame(platform::Rect{0, 0, frame.size.width, imageSize.height});
  // The label starts 13 points before the image's right edge and one point above the top. For a
  // 174-point view and a 46-point image it sits at x 33, with width 174 - 34 - 16 = 124.
  label_->setFrame(platform::Rect{imageSize.width - 13, -1, frame.size.width - (imageSize.width - 12) - 16,
                                  imageSize.height});
  setBackgroundColor(platform::Color::clear());

  // A session already open here shows the logged-in state at once and starts the profile fetch.
  if (session_ && session_->isOpen()) {
    fetchMeInfo();
    configureViewForStateLoggedIn(true);
  } else {
    configureViewForStateLoggedIn(false);
  }
  loginBehavior_ = PZSessionLoginBehavior::UseSystemAccountIfPresent;
}

void PZLoginView::initializeBlocks() {
  // Both blocks reach the view through one reference that teardown clears,
  // so that a session or request that keeps a block never reaches a view
  // that has gone.
  auto viewReference = std::make_shared<std::weak_ptr<PZLoginView>>(sharedThis());
  // A null session is the destructor's signal to clear the shared reference; any other call only
  // passes an error on to the delegate.
  sessionStateHandler_ = [viewReference](const std::shared_ptr<PZSession>& session, PZSessionState,
                                         const std::optional<platform::Error>& error) {
    if (!session) {
      viewReference->reset();
      return;
    }
    if (auto view = viewReference->lock(); view && error) view->informDelegateOfError(error);
  };
  requestHandler_ = [viewReference](const std::shared_ptr<PZRequestConnection>& connection,
                                    const platform::Value& result, const std::optional<platform::Error>& error) {
    auto view = viewReference->lock();
    // The answer of a fetch the view cancelled or replaced is stale.
    if (!view || connection != view->request_) return;
    // A profile result is kept and told to the delegate as user info only; anything else clears
    // the user.
    if (auto user = result.asObject<PZGraphObject>()) {
      view->user_ = std::move(user);
      view->request_ = nullptr;
      view->informDelegate(true);
      return;
    }
    view->user_ = nullptr;
    view->request_ = nullptr;
    // A failed fetch matters only while the session is open.
    if (view->session_ && view->session_->isOpen()) view->informDelegateOfError(error);
  };
}

// The observations end first, so that no notification arrives during teardown. The handler is then
// called with a null session, which clears the weak reference that any kept copy still holds.
// Last, the running fetch is cancelled.
PZLoginView::~PZLoginView() {
  activeSessionSetObservation_ = {};
  activeSessionUnsetObservation_ = {};
  if (sessionStateHandler_) sessionStateHandler_(nullptr, PZSessionState::Closed, std::nullopt);
  sessionStateHandler_ = nullptr;
  requestHandler_ = nullptr;
  if (auto request = std::move(request_)) request->cancel();
  unwireViewForSession();
}

// --- Texts and size

std::string PZLoginView::logInText() const {
  return PZUtility::localizedStringForKey(kLogInTextKey, "Log in with Plaza");
}

std::string PZLoginView::logOutText() const { return PZUtility::localizedStringForKey(kLogOutTextKey, "Log out"); }

platform::Size PZLoginView::sharedSize() { return loginViewSharedSize(); }

platform::Size PZLoginView::sizeThatFits(platform::Size) const { return loginViewSharedSize(); }

// --- State shown and told

void PZLoginView::configureViewForStateLoggedIn(bool loggedIn) {
  // During the set-up the session may change state before the label exists.
  if (loggedIn) {
    if (label_) label_->setText(logOutText());
  } else {
    if (label_) label_->setText(logInText());
    // Logging out also forgets the fetched user, so the log-out sheet cannot show a stale name.
    user_ = nullptr;
  }
}

void PZLoginView::fetchMeInfo() {
  // One fetch at a time: a state change while one runs starts it afresh.
  if (auto running = std::move(request_)) running->cancel();
  auto me = PZRequest::requestForMe();
  me->setSession(session_);
  auto connection = PZRequestConnection::create();
  request_ = connection;
  connection->addRequest(me, requestHandler_);
  connection->startWithCacheIdentity(std::string(kMeCacheIdentity), true);
}

void PZLoginView::setDelegate(const std::shared_ptr<PZLoginViewDelegate>& delegate) {
  // Only a different delegate schedules a call; setting the same one again tells nothing.
  const bool changed = delegate_.lock() != delegate;
  delegate_ = delegate;
  if (!changed) return;
  // The short delay lets the delegate hear of the state after the current call returns.
  // informDelegate(false) then speaks only if the open state differs from the last one told.
  platform::RunLoop::current()->schedule(platform::Duration(kLoginDelegateDelay),
                                         platform::bindWeak(sharedThis(), [](PZLoginView& view) {
                                           view.informDelegate(false);
                                         }));
}

void PZLoginView::informDelegate(bool userOnly) {
  if (userOnly) {
    if (auto delegate = delegate_.lock()) delegate->loginViewFetchedUserInfo(*this, user_);
    return;
  }
  // Reads the active session, not session_, so the state told is that of whichever session is
  // active now.
  const bool open = PZSession::activeSession()->isOpen();
  // lastObservedStateWasOpen_ keeps the last state told, so a repeat of the same state tells
  // nothing. An open state also passes on a user already fetched.
  if (lastObservedStateWasOpen_ == open) return;
  lastObservedStateWasOpen_ = open;
  if (open) {
    if (auto delegate = delegate_.lock()) delegate->loginViewShowingLoggedInUser(*this);
    if (user_) informDelegate(true);
  } else {
    if (auto delegate = delegate_.lock()) delegate->loginViewShowingLoggedOutUser(*this);
  }
}

void PZLoginView::informDelegateOfError(const std::optional<platform::Error>& error) {
  if (!error) return;
  if (auto delegate = delegate_.lock()) delegate->loginViewHandleError(*this, *error);
}

// --- Wiring to the active session

void PZLoginView::wireViewForSessionWithoutOpening(const std::shared_ptr<PZSession>& session) {
  // Moving request_ out both cancels the old session's fetch and leaves request_ null, so a late
  // answer fails the handler's connection check.
  if (auto request = std::move(request_)) request->cancel();
  session_ = session;
  sessionStateObservation_ = {};
  if (!session_) return;
  sessionStateObservation_ = session_->stateProperty().onDidChange(platform::bindWeak(
      sharedThis(), [](PZLoginView& view, PZSessionState, PZSessionState) { view.sessionStateChanged(); }));
}

void PZLoginView::wireViewForSession(const std::shared_ptr<PZSession>& session, const platform::Value& userInfo) {
  wireViewForSessionWithoutOpening(session);
  // Only a session whose token is loaded, but which is not yet opened, is opened here.
  if (!session || session->state() != PZSessionState::CreatedTokenLoaded) return;
  const platform::Value opening =
      userInfo.isDictionary() ? userInfo.asDictionary().get(kPZSessionDidSetActiveSessionNotificationUserInfoIsOpening)
                              : platform::Value();
  // When the notification says the session is already opening, a second open is skipped.
  if (opening.isBool() && opening.asBool()) return;
  session->openWithBehavior(loginBehavior_, sessionStateHandler_);
}

void PZLoginView::unwireViewForSession() {
  sessionStateObservation_ = {};
  session_ = nullptr;
}

void PZLoginView::sessionStateChanged() {
  if (session_ && session_->isOpen()) {
    fetchMeInfo();
    configureViewForStateLoggedIn(true);
  } else {
    configureViewForStateLoggedIn(false);
  }
  informDelegate(false);
}

void PZLoginView::handleActiveSessionSetNotification(const void* sender, const platform::Value& userInfo) {
  // The sender is an identity only; the session it names is the active one.
  auto session = PZSession::activeSessionIfExists();
  // A notification about any session other than the current active one is ignored.
  if (!session || session.get() != sender) return;
  wireViewForSession(session, userInfo);
}

void PZLoginView::handleActiveSessionUnsetNotification() { unwireViewForSession(); }

// --- The button

void PZLoginView::buttonPressed() {
  const auto active = PZSession::activeSession();
  // A tap on a view wired to a stale session only rewires it to the active one and updates the
  // label and delegate. It neither logs in nor logs out.
  if (session_ != active) {
    unwireViewForSession();
    wireViewForSession(active, platform::Value());
    configureViewForStateLoggedIn(active->isOpen());
    informDelegate(false);
    return;
  }

  bool loggingIn = false;
  if (session_->isOpen()) {
    // The sheet title puts the user's name into "Logged in as %@" when the fetched profile has a
    // string name. Without one, it uses the generic text.
    const platform::Value name = user_ ? user_->objectForKey("name") : platform::Value();
    const std::string title =
        name.isString() ? platform::format(PZUtility::localizedStringForKey("PZLV:LoggedInAs", "Logged in as %@"),
                                           name.asString())
                        : PZUtility::localizedStringForKey("PZLV:LoggedInUsingPlaza", "Logged in using Plaza");
    auto sheet = std::make_shared<platform::ActionSheet>(
        title, std::weak_ptr<platform::ActionSheetDelegate>(sharedThis()),
        PZUtility::localizedStringForKey("PZLV:CancelAction", "Cancel"),
        PZUtility::localizedStringForKey("PZLV:LogOutAction", "Log out"));
    sheet->showInView(*this);
  } else {
    loggingIn = true;
    openActiveSessionForLogin();
  }
  // Every tap that gets this far logs a usage event recording whether it started a login.
  PZAppEvents::logImplicitEvent(kUsageEventName, std::nullopt, platform::Dictionary{{"logging_in", loggingIn}},
                                nullptr);
}

void PZLoginView::openActiveSessionForLogin() {
  Permissions permissions;
  PZPermissionsKind kind = PZPermissionsKind::Publish;
  PZSessionDefaultAudience audience = defaultAudience_;
  // Explicit permissions win. With publish permissions absent or empty, the read permissions are
  // asked as read with no audience. Otherwise publish and read are merged and asked as publish
  // with the view's audience.
  if (permissions_) {
    permissions = *permissions_;
  } else if (!publishPermissions_ || publishPermissions_->empty()) {
    permissions = readPermissions_.value_or(Permissions{});
    kind = PZPermissionsKind::Read;
    audience = PZSessionDefaultAudience::None;
  } else {
    permissions = publishAndReadPermissions(*publishPermissions_, readPermissions_);
  }
  try {
    PZSession::openActiveSessionWithPermissions(permissions, loginBehavior_, kind, audience, sessionStateHandler_);
  } catch (const platform::Exception& refused) {
    // A request the session refuses (publish permissions without an
    // audience, publish permissions asked as read) would otherwise escape
    // from a tap; the delegate hears it as a failed login instead.
    informDelegateOfError(platform::Error(
        kPZErrorDomain, static_cast<long>(PZErrorCode::LoginFailed),
        platform::Dictionary{{platform::kLocalizedDescriptionKey, refused.reason()},
                             {kPZErrorLoginFailedReason, refused.name()}}));
  }
}

PZLoginView::Permissions PZLoginView::publishAndReadPermissions(const Permissions& publish,
                                                               const std::optional<Permissions>& read) {
  // A set sorts the names and drops duplicates. Publish {b, a} and read {a, c} give {a, b, c}.
  std::set<std::string> joined(publish.begin(), publish.end());
  if (read) joined.insert(read->begin(), read->end());
  return Permissions(joined.begin(), joined.end());
}

void PZLoginView::didDismissWithButtonIndex(platform::ActionSheet&, int buttonIndex) {
  // Index 0 closes the active session and clears its stored token; any other index leaves the
  // session as it is.
  if (buttonIndex == 0) PZSession::activeSession()->closeAndClearTokenInformation();
}

}  // namespace fv
