/*
 * Runs a settings screen that shows whether the user is logged in to the social network. It shows
 * a profile picture and a name, a log in or log out button, and a background picked by device
 * idiom and orientation. Build it through create, because initializeBlocks needs shared_from_this
 * and builds the session and request handlers around one shared weak reference that the destructor
 * clears. updateControls redraws from the active session and the fetched user object me_. It runs
 * after viewDidLoad, on every open or close notification for the active session, and when the me
 * request answers. Login attempts go through openSession, and sessionStateChanged reports their
 * outcome to the optional delegate.
 */
#include "social/views/PZUserSettingsViewController.h"

#include <cmath>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/device/Bundle.h"
#include "platform/media/Image.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/View.h"
#include "social/base/PZError.h"
#include "social/base/PZUtility.h"
#include "social/appevents/PZAppEvents.h"
#include "social/graph/PZGraphObject.h"
#include "social/requests/PZRequest.h"
#include "social/requests/PZRequestConnection.h"
#include "social/views/PZLoginView.h"
#include "social/views/PZProfilePictureView.h"

namespace fv {

namespace {

// Paths inside the resource bundle; a missing file gives a null image, which is laid out as zero
// size.
constexpr const char* kSettingsLogoPath = "images/plaza-logo.png";
constexpr const char* kSettingsButtonNormalPath = "images/silver-button-normal.png";
constexpr const char* kSettingsButtonPressedPath = "images/silver-button-pressed.png";
// Layout offsets in points from the canvas top, plus the sizes of the container, the picture and
// the label.
constexpr double kSettingsLogoTop = 68;
constexpr double kSettingsContainerTop = 135;
constexpr double kSettingsContainerHeight = 110;
constexpr double kSettingsPictureSide = 64;
constexpr double kSettingsLabelHeight = 20;
constexpr double kSettingsButtonTop = 285;

const platform::Color& settingsLoggedOutTextColor() {
  // Built once, on first use.
  static const platform::Color color = platform::Color::rgb255(166, 174, 215);
  return color;
}

}  // namespace

std::shared_ptr<PZUserSettingsViewController> PZUserSettingsViewController::create(std::string nibName) {
  auto screen = std::make_shared<PZUserSettingsViewController>(std::move(nibName));
  // Must follow construction, because shared_from_this cannot be used inside the constructor;
  // until this runs, both handlers are empty.
  screen->initializeBlocks();
  return screen;
}

PZUserSettingsViewController::PZUserSettingsViewController(std::string nibName)
    : PZViewController(std::move(nibName)) {
  setCancelButton(nullptr);
  attemptingLogin_ = false;
  // Looks up the resource bundle in the main bundle; if it is absent, bundle_ stays null, every
  // bundleImage call returns null, and text passes a null bundle.
  if (const auto path = platform::Bundle::main().pathForResource(kResourceBundleName, "bundle")) {
    bundle_ = platform::Bundle::bundleWithPath(*path);
  }
  if (!bundle_) platform::log("WARNING: PZUserSettingsViewController could not find PZUserSettingsViewResources.bundle");
}

void PZUserSettingsViewController::initializeBlocks() {
  // Both blocks reach the screen through one reference that teardown
  // clears: a session or request that keeps a block never reaches a screen
  // that has gone.
  auto screenReference = std::make_shared<std::weak_ptr<PZUserSettingsViewController>>(
      std::static_pointer_cast<PZUserSettingsViewController>(shared_from_this()));
  // A null session is the teardown signal: it empties the shared reference instead of forwarding a
  // state change.
  sessionStateHandler_ = [screenReference](const std::shared_ptr<PZSession>& session, PZSessionState state,
                                           const std::optional<platform::Error>& error) {
    if (!session) {
      screenReference->reset();
      return;
    }
    if (auto screen = screenReference->lock()) screen->sessionStateChanged(session, state, error);
  };
  requestHandler_ = [screenReference](const std::shared_ptr<PZRequestConnection>& connection,
                                      const platform::Value& result, const std::optional<platform::Error>&) {
    auto screen = screenReference->lock();
    if (!screen) return;
    // Forgets the request only if it is the one this screen is waiting on, so another connection's
    // answer does not clear it.
    if (connection == screen->meRequest_) screen->meRequest_ = nullptr;
    // A failed fetch changes nothing.
    auto user = result.asObject<PZGraphObject>();
    if (!user) return;
    // An object result replaces me_ and redraws; updateControls itself drops me_ if the session is
    // no longer open.
    screen->me_ = std::move(user);
    screen->updateControls();
  };
}

PZUserSettingsViewController::~PZUserSettingsViewController() {
  // Ends both notification observations before the screen goes.
  stopObserving();
  // Sends a null session through the handler, which empties the reference that every copy of both
  // handlers shares, so a session or request that outlives the screen reaches nothing.
  if (sessionStateHandler_) sessionStateHandler_(nullptr, PZSessionState::Closed, std::nullopt);
  // Moved out first, so meRequest_ is already null while the cancel runs.
  if (auto request = std::move(meRequest_)) request->cancel();
}

void PZUserSettingsViewController::stopObserving() {
  openObservation_ = {};
  closedObservation_ = {};
}

std::shared_ptr<PZUserSettingsDelegate> PZUserSettingsViewController::settingsDelegate() const {
  // Null when there is no delegate or it is not a settings delegate, so every call site checks it.
  return std::dynamic_pointer_cast<PZUserSettingsDelegate>(delegate());
}

std::string PZUserSettingsViewController::text(const char* key, const char* defaultValue) const {
  // bundle_ may be null here when the resource bundle was not found.
  return PZUtility::localizedStringForKey(key, defaultValue, bundle_.get());
}

std::shared_ptr<const platform::Image> PZUserSettingsViewController::bundleImage(const std::string& path) const {
  if (!bundle_) return nullptr;
  // Resolves the path under the bundle's resource directory; a file that is missing or does not
  // decode gives null.
  auto image = platform::Image::fromFile(bundle_->resourceDirectory() + "/" + path);
  if (!image) return nullptr;
  return std::make_shared<const platform::Image>(std::move(*image));
}

// --- The view

void PZUserSettingsViewController::viewDidLoad() {
  PZViewController::viewDidLoad();
  // The done button is kept only when this screen was presented directly and not inside a parent
  // controller.
  if (!(presentingViewController() && !parentViewController())) setDoneButton(nullptr);

  view()->setBackgroundColor(platform::Color::rgb255(59, 89, 152));
  const auto& canvas = canvasView();
  const platform::Rect bounds = canvas->bounds();

  backgroundImageView_ = std::make_shared<platform::ImageView>(nullptr, bounds);
  backgroundImageView_->setUserInteractionEnabled(false);
  backgroundImageView_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth |
                                            platform::kAutoresizingFlexibleHeight);
  canvas->addSubview(backgroundImageView_);
  updateBackgroundImage();

  const auto logo = bundleImage(kSettingsLogoPath);
  const platform::Size logoSize = logo ? logo->size() : platform::Size{};
  // Centred horizontally at a fixed top; a missing logo gives a zero-size view.
  auto logoView = std::make_shared<platform::ImageView>(
      logo, platform::Rect{(bounds.width() - logoSize.width) / 2, kSettingsLogoTop, logoSize.width, logoSize.height});
  logoView->setAutoresizingMask(platform::kAutoresizingFlexibleLeftMargin |
                                platform::kAutoresizingFlexibleRightMargin);
  canvas->addSubview(logoView);

  auto container =
      std::make_shared<platform::View>(platform::Rect{0, kSettingsContainerTop, bounds.width(), kSettingsContainerHeight});
  container->setAutoresizingMask(platform::kAutoresizingFlexibleLeftMargin |
                                 platform::kAutoresizingFlexibleRightMargin);
  // Starts with no id, so it shows the square blank until updateControls gives it the user's id.
  profilePicture_ = PZProfilePictureView::create(
      std::nullopt, PZProfilePictureCropping::Square,
      platform::Rect{bounds.width() / 2 - kSettingsPictureSide / 2, 0, kSettingsPictureSide, kSettingsPictureSide});
  container->addSubview(profilePicture_);
  // A first placement only; updateControls sets the label's frame for the logged-in or logged-out
  // state.
  connectedStateLabel_ = std::make_shared<platform::Label>(platform::Rect{0, 78, bounds.width(), kSettingsLabelHeight});
  connectedStateLabel_->setBackgroundColor(platform::Color::clear());
  connectedStateLabel_->setTextAlignment(platform::TextAlignment::Center);
  connectedStateLabel_->setNumberOfLines(0);
  connectedStateLabel_->setFont(platform::Font::boldSystemFont(16));
  connectedStateLabel_->setShadowColor(platform::Color::black());
  connectedStateLabel_->setShadowOffset(platform::Size{0, -1});
  container->addSubview(connectedStateLabel_);
  canvas->addSubview(container);

  const auto normal = bundleImage(kSettingsButtonNormalPath);
  const auto pressed = bundleImage(kSettingsButtonPressedPath);
  // The button takes the pressed image's size, and its left edge is truncated to a whole point,
  // e.g. (320 − 291) / 2 = 14.5 gives 14.
  const platform::Size buttonSize = pressed ? pressed->size() : platform::Size{};
  loginLogoutButton_ = std::make_shared<platform::Button>(platform::ButtonType::Custom);
  loginLogoutButton_->setBackgroundImage(normal);
  loginLogoutButton_->setBackgroundImage(pressed, platform::kControlStateHighlighted);
  loginLogoutButton_->setFrame(platform::Rect{std::trunc((bounds.width() - buttonSize.width) / 2), kSettingsButtonTop,
                                              buttonSize.width, buttonSize.height});
  loginLogoutButton_->addTarget(std::static_pointer_cast<PZUserSettingsViewController>(shared_from_this()),
                                &PZUserSettingsViewController::loginLogoutButtonPressed,
                                platform::kControlEventTouchUpInside);
  loginLogoutButton_->setAutoresizingMask(platform::kAutoresizingFlexibleLeftMargin |
                                          platform::kAutoresizingFlexibleRightMargin);
  loginLogoutButton_->setTitleColor(platform::Color::rgb255(75, 81, 100));
  loginLogoutButton_->titleLabel()->setFont(platform::Font::boldSystemFont(18));
  loginLogoutButton_->setTitleShadowColor(platform::Color::rgb255(212, 218, 225));
  loginLogoutButton_->titleLabel()->setShadowOffset(platform::Size{0, 1});
  canvas->addSubview(loginLogoutButton_);

  // Without an open active session, tries to open one without allowing login UI; only the button's
  // tap allows it.
  if (!PZSession::activeSessionIfOpen()) openSession(false);

  auto& center = platform::NotificationCenter::defaultCenter();
  const auto self = std::static_pointer_cast<PZUserSettingsViewController>(shared_from_this());
  // Bound weakly, so a notification that arrives after the screen has gone does nothing.
  const auto refresh = platform::bindWeak(
      self, [](PZUserSettingsViewController& screen, const platform::Notification&) { screen.updateControls(); });
  // Both the open and the close notification redraw the controls.
  openObservation_ = center.observe(kPZSessionDidBecomeOpenActiveSessionNotification, refresh);
  closedObservation_ = center.observe(kPZSessionDidBecomeClosedActiveSessionNotification, refresh);

  // Draws the current state once now, before any notification arrives.
  updateControls();
}

void PZUserSettingsViewController::viewWillAppear(bool animated) {
  PZViewController::viewWillAppear(animated);
  // Logs a usage event each time the screen is about to appear, with the active session if there
  // is one.
  PZAppEvents::logImplicitEvent(kUsageEventName, std::nullopt, platform::Dictionary{{"view_will_appear", true}},
                                PZSession::activeSessionIfExists());
}

void PZUserSettingsViewController::updateControls() {
  // Before the view is loaded there are no controls to update.
  if (!isViewLoaded() || !connectedStateLabel_) return;
  const auto session = PZSession::activeSessionIfExists();
  const auto container = connectedStateLabel_->superview();
  // Falls back to the label's own width when it has no container.
  const double containerWidth = container ? container->bounds().width() : connectedStateLabel_->frame().width();
  if (session && session->isOpen()) {
    loginLogoutButton_->setTitle(text("PZUSVC:LogOut", "Log Out"));
    connectedStateLabel_->setTextColor(platform::Color::white());
    connectedStateLabel_->setShadowColor(platform::Color::black());
    // Logged in: the label sits 16 points below the picture, at 64 + 16 = 80, and keeps its width.
    connectedStateLabel_->setFrame(platform::Rect{0, profilePicture_->bounds().height() + 16,
                                                  connectedStateLabel_->frame().width(), kSettingsLabelHeight});
    profilePicture_->setHidden(false);
    // A value that is missing or not a string gives an empty name or no id, and with no id the
    // picture shows the blank.
    const platform::Value id = me_ ? me_->objectForKey("id") : platform::Value();
    const platform::Value name = me_ ? me_->objectForKey("name") : platform::Value();
    if (me_) {
      connectedStateLabel_->setText(name.isString() ? name.asString().str() : std::string());
      profilePicture_->setProfileID(id.isString() ? std::optional<std::string>(id.asString()) : std::nullopt);
    } else {
      connectedStateLabel_->setText(text("PZUSVC:LoggedIn", "Logged in"));
      profilePicture_->setProfileID(std::nullopt);
      // One fetch at a time: several refreshes while it runs wait for it.
      if (!meRequest_) meRequest_ = PZRequest::requestForMe()->startWithCompletionHandler(requestHandler_);
    }
  } else {
    // Logged out: the user object is dropped, so the next login fetches it again.
    me_ = nullptr;
    connectedStateLabel_->setTextColor(settingsLoggedOutTextColor());
    connectedStateLabel_->setShadowColor(std::nullopt);
    const double containerHeight = container ? container->bounds().height() : kSettingsContainerHeight;
    // Centred vertically in the container, at (110 − 20) / 2 = 45, across the container's full
    // width.
    connectedStateLabel_->setFrame(platform::Rect{0, (containerHeight - kSettingsLabelHeight) / 2, containerWidth,
                                                  kSettingsLabelHeight});
    profilePicture_->setHidden(true);
    profilePicture_->setProfileID(std::nullopt);
    connectedStateLabel_->setText(text("PZUSVC:NotLoggedIn", "Not logged in"));
    loginLogoutButton_->setTitle(text("PZUSVC:LogIn", "Log In..."));
  }
}

// --- Logging in and out

void PZUserSettingsViewController::openSession(bool allowLoginUI) {
  auto self = shared_from_this();  // the delegate may let the screen go
  if (auto d = settingsDelegate()) d->loginViewControllerWillAttemptToLogUserIn(*this);
  attemptingLogin_ = true;
  const PZLoginUI loginUI = allowLoginUI ? PZLoginUI::Allowed : PZLoginUI::NotAllowed;
  try {
    // Explicit permissions take precedence and pass the default audience. With no publish
    // permissions, only read permissions are asked for, none if they are unset. Otherwise publish
    // and read permissions are asked for together, with the audience.
    if (permissions_) {
      PZSession::openActiveSessionWithPermissions(*permissions_, loginUI, defaultAudience_, sessionStateHandler_);
    } else if (!publishPermissions_ || publishPermissions_->empty()) {
      PZSession::openActiveSessionWithReadPermissions(readPermissions_.value_or(Permissions{}), loginUI,
                                                      sessionStateHandler_);
    } else {
      PZSession::openActiveSessionWithPublishPermissions(
          PZLoginView::publishAndReadPermissions(*publishPermissions_, readPermissions_), defaultAudience_, loginUI,
          sessionStateHandler_);
    }
  } catch (const platform::Exception& refused) {
    // A request the session refuses (publish permissions without an
    // audience) would otherwise escape from a tap: it ends the attempt and
    // reaches the delegate as a failed login.
    attemptingLogin_ = false;
    if (auto d = settingsDelegate()) {
      d->loginViewControllerReceivedError(
          *this, platform::Error(kPZErrorDomain, static_cast<long>(PZErrorCode::LoginFailed),
                                 platform::Dictionary{{platform::kLocalizedDescriptionKey, refused.reason()},
                                                      {kPZErrorLoginFailedReason, refused.name()}}));
    }
  }
}

void PZUserSettingsViewController::sessionStateChanged(const std::shared_ptr<PZSession>&, PZSessionState state,
                                                       const std::optional<platform::Error>& error) {
  // Keeps the screen alive while the delegate is called.
  auto self = shared_from_this();
  // Errors reach the delegate whether or not this screen started a login.
  if (error) {
    if (auto d = settingsDelegate()) d->loginViewControllerReceivedError(*this, *error);
  }
  // A state change matters only during an attempt this screen began: an open state reports the
  // login, a closed state ends the attempt silently, and any other state keeps waiting.
  if (!attemptingLogin_) return;
  if (isOpenState(state)) {
    attemptingLogin_ = false;
    if (auto d = settingsDelegate()) d->loginViewControllerDidLogUserIn(*this);
  } else if (isClosedState(state)) {
    attemptingLogin_ = false;
  }
}

void PZUserSettingsViewController::loginLogoutButtonPressed() {
  // Keeps the screen alive across the delegate calls.
  auto self = shared_from_this();
  const auto session = PZSession::activeSessionIfExists();
  // An open session logs the user out, clearing its token, between the will and did delegate
  // calls; otherwise a login is attempted with login UI allowed.
  if (session && session->isOpen()) {
    PZAppEvents::logImplicitEvent(kUsageEventName, std::nullopt, platform::Dictionary{{"logging_in", false}}, session);
    if (auto d = settingsDelegate()) d->loginViewControllerWillLogUserOut(*this);
    session->closeAndClearTokenInformation();
    if (auto d = settingsDelegate()) d->loginViewControllerDidLogUserOut(*this);
  } else {
    PZAppEvents::logImplicitEvent(kUsageEventName, std::nullopt, platform::Dictionary{{"logging_in", true}}, session);
    openSession(true);
  }
}

// --- Background and rotation

std::string PZUserSettingsViewController::backgroundImagePath(platform::InterfaceIdiom idiom,
                                                              platform::InterfaceOrientation orientation) {
  // Only the two portrait orientations count as portrait, and every other value gives the
  // landscape picture, e.g. a pad turned sideways gives images/loginBackgroundIPadLandscape.jpg.
  const bool portrait = orientation == platform::InterfaceOrientation::Portrait ||
                        orientation == platform::InterfaceOrientation::PortraitUpsideDown;
  return platform::format("images/loginBackground%@%@.jpg", idiom == platform::InterfaceIdiom::Pad ? "IPad" : "IPhone",
                          portrait ? "Portrait" : "Landscape");
}

void PZUserSettingsViewController::updateBackgroundImage() { updateBackgroundImage(interfaceOrientation()); }

void PZUserSettingsViewController::updateBackgroundImage(platform::InterfaceOrientation orientation) {
  // Before viewDidLoad there is no view to update; a missing picture sets a null image.
  if (!backgroundImageView_) return;
  backgroundImageView_->setImage(
      bundleImage(backgroundImagePath(platform::Device::current().userInterfaceIdiom(), orientation)));
}

void PZUserSettingsViewController::willRotateToInterfaceOrientation(platform::InterfaceOrientation to,
                                                                    platform::Duration duration) {
  PZViewController::willRotateToInterfaceOrientation(to, duration);
  // The picture for where the screen is turning, not where it was.
  updateBackgroundImage(to);
}

bool PZUserSettingsViewController::isPadIdiom() {
  return platform::Device::current().userInterfaceIdiom() == platform::InterfaceIdiom::Pad;
}

platform::InterfaceOrientationMask PZUserSettingsViewController::supportedInterfaceOrientations() const {
  // A pad allows every orientation; other devices allow only portrait.
  return isPadIdiom() ? platform::kOrientationMaskAll : platform::kOrientationMaskPortrait;
}

bool PZUserSettingsViewController::shouldAutorotateToInterfaceOrientation(
    platform::InterfaceOrientation orientation) const {
  // Other devices autorotate only to upright portrait, never upside down.
  return isPadIdiom() || orientation == platform::InterfaceOrientation::Portrait;
}

}  // namespace fv
