/*
 * Account screen: a signed-in account shows its picture, name and log-out button, while a
 * signed-out one shows the provider's sign-in button and the social login view, or a label when
 * that client has no application id. What shows is decided only by updateUI from PrefUserInfo,
 * which runs before each appearance and, queued on the main queue, after each sign-in, sign-out or
 * failure. The provider account's picture comes through a PictureFetch, whose answers a generation
 * counter can void. Start and stop notifications from the provider's sign-in drive a counter for
 * the network activity indicator. leave() runs once, when the screen is gone for good, and stops
 * the counter, the fetch and the indicator.
 */
#include "ui/account/UserInfoViewController.h"

#include <algorithm>

#include "data/prefs/PrefManager.h"
#include "data/prefs/PrefUserInfo.h"
#include "http/LTKOAuth2Authentication.h"
#include "http/LTKOAuth2ViewControllerTouch.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Url.h"
#include "platform/device/Bundle.h"
#include "platform/device/Localized.h"
#include "platform/media/Image.h"
#include "platform/net/UrlConnection.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "social/graph/PZGraphObject.h"
#include "social/session/PZAccessTokenData.h"
#include "social/session/PZSession.h"
#include "social/views/PZProfilePictureView.h"
#include "transfer/launch/MakeKeepAlive.h"
#include "transfer/sharing/PZSessionManager.h"
#include "ui/frame/LaterScreens.h"
#include "ui/account/PlazaSocialSession.h"

namespace fv {

namespace {

// Layout of the screen, in points from the top of its view.
constexpr double kAccountPictureSide = 100;
// The picture spans 30 to 130, so the name at 140 sits 10 points below it; 44-point buttons at 190
// and 250 leave a 16-point gap between the two rows.
constexpr double kAccountPictureTop = 30;
constexpr double kAccountNameTop = 140;
constexpr double kAccountButtonWidth = 240;
constexpr double kAccountButtonHeight = 44;
constexpr double kAccountFirstButtonTop = 190;
constexpr double kAccountSecondButtonTop = 250;

// A member of a graph user as text; none when absent or not a text.
OptionalText accountGraphText(const platform::Value& user, const char* member) {
  // A missing member and a member of another kind, such as a number, both give none; nothing is
  // converted to text.
  const platform::Value value = user[member];
  if (value.isString()) return value.asString();
  return std::nullopt;
}

// Reads a token only from a session that activeSessionIfExists hands back; none when it hands back
// nothing or the session holds no token data.
OptionalText activeSessionAccessToken() {
  if (auto session = PZSession::activeSessionIfExists()) {
    if (auto data = session->accessTokenData()) return data->accessToken();
  }
  return std::nullopt;
}

std::shared_ptr<const platform::Image> accountButtonImage(const char* name, int leftCap, int topCap) {
  // A missing image gives null, which the caller passes on to setBackgroundImage; the caps go to
  // stretchableImage unchanged.
  auto image = platform::Bundle::main().imageNamed(name);
  if (!image) return nullptr;
  return std::make_shared<const platform::Image>(image->stretchableImage(leftCap, topCap));
}

// A horizontally centred frame of that size at `top` in a view `width` wide.
platform::Rect accountCentred(double width, double top, double itemWidth, double itemHeight) {
  // For width 320 and item 240, x is 40; for width 200, (200 - 240) / 2 = -20 is clamped to 0, so
  // the item spills past the right edge instead of the left.
  return platform::Rect{std::max(0.0, (width - itemWidth) / 2), top, itemWidth, itemHeight};
}

// The provider's grant behind a stored refresh token is revoked through the
// sign-in library, so that signing out here also ends it at the provider.
void revokeStoredLumoGrant(const PrefUserInfo::Fields& fields) {
  // With no refresh token, or an empty one, there is nothing to revoke.
  if (!fields.refreshToken || fields.refreshToken->empty()) return;
  auto auth = LTKOAuth2ViewControllerTouch::signInClass().standardLumoAuthenticationForScope(
      LTKOAuth2ViewControllerTouchContainer::scope(), LTKOAuth2ViewControllerTouchContainer::clientID(),
      LTKOAuth2ViewControllerTouchContainer::clientSecret());
  // Without an authentication object from the library the grant stays; the local sign-out has
  // already happened by then.
  if (!auth) return;
  auth->setAccessToken(fields.accessToken);
  auth->setRefreshToken(fields.refreshToken);
  LTKOAuth2ViewControllerTouch::revokeTokenForLumoAuthentication(auth);
}

}  // namespace

// One fetch of the account picture: the body collected up to the limit on
// the main loop (the bytes come from the network thread), then decoded on a
// background queue; `done` hears the image, or nothing, on the main thread,
// at most once. Dropping the fetch cancels the load; a decode under way
// still finishes, and its answer is dropped by the screen.
class UserInfoViewController::PictureFetch : public platform::UrlConnectionDelegate,
                                             public std::enable_shared_from_this<PictureFetch> {
 public:
  using Done = std::function<void(std::shared_ptr<const platform::Image>)>;

  static std::shared_ptr<PictureFetch> start(platform::UrlRequest request, Done done) {
    auto fetch = std::make_shared<PictureFetch>(std::move(done));
    // The connection is given the main run loop, so the delegate calls below, and refuse, run on
    // the main thread.
    fetch->connection_ = platform::UrlConnection::start(std::move(request), fetch, platform::RunLoop::main());
    return fetch;
  }

  explicit PictureFetch(Done done) : done_(std::move(done)) {}
  ~PictureFetch() override {
    // This is how releasing the last reference cancels a load that is still running.
    if (connection_) connection_->cancel();
  }

  void didReceiveResponse(platform::UrlConnection&, const platform::HttpResponse& response) override {
    // A non-2xx status is refused at the header, before any body is kept: a 404 logs "status 404"
    // and done hears null.
    if (response.statusCode() < 200 || response.statusCode() > 299) {
      return refuse(platform::format("status %d", response.statusCode()));
    }
    // Only an announced length above the limit is refused here; the body is checked again chunk by
    // chunk as it arrives.
    if (response.expectedContentLength() > static_cast<std::int64_t>(kMaxPictureBytes)) {
      return refuse("it announces more than the limit");
    }
  }
  void didReceiveData(platform::UrlConnection&, platform::ByteView data) override {
    if (finished_) return;
    // Subtracting rather than adding cannot overflow, because bytes_ never holds more than the
    // limit. If the limit were 1000 with 900 kept, a 101-byte chunk is refused and a 100-byte
    // chunk fills it exactly.
    if (data.size() > kMaxPictureBytes - bytes_.size()) return refuse("it is larger than the limit");
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
  void didFinishLoading(platform::UrlConnection&) override {
    if (finished_) return;
    // Set before the bytes and done move into the decode job, so a late didFail is ignored and
    // refuse later finds no done to call.
    finished_ = true;
    platform::DispatchQueue::global()->async([bytes = std::move(bytes_), done = std::move(done_)]() mutable {
      auto image = platform::Image::fromData(bytes);
      if (!image)
        platform::logf("UserInfoViewController: account picture not shown: %@", image.error().localizedDescription());
      std::shared_ptr<const platform::Image> shown =
          image ? std::make_shared<const platform::Image>(std::move(*image)) : nullptr;
      // done hears null when decoding failed; either way it is called back on the main queue.
      platform::DispatchQueue::main()->async(
          [done = std::move(done), shown = std::move(shown)] { done(shown); });
    });
  }
  void didFail(platform::UrlConnection&, const platform::Error& error) override {
    // A failure after a finish or a refusal is ignored, which keeps done to one call.
    if (finished_) return;
    refuse(error.localizedDescription());
  }

 private:
  void refuse(const std::string& why) {
    // The guard stops a second reason from logging again. done is moved out before it is called,
    // so done_ is empty from then on.
    if (finished_) return;
    finished_ = true;
    platform::logf("UserInfoViewController: account picture not fetched: %@", why);
    if (connection_) connection_->cancel();
    bytes_.clear();
    if (auto done = std::move(done_)) done(nullptr);
  }

  Done done_;
  std::shared_ptr<platform::UrlConnection> connection_;
  platform::Bytes bytes_;
  bool finished_ = false;
};

// --- Life

std::shared_ptr<UserInfoViewController> UserInfoViewController::create() {
  // Building only through create gives the screen a shared owner before self() and the Done
  // button's target need one.
  auto screen = std::make_shared<UserInfoViewController>(ConstructionKey{});
  // The picture sits at the top: below the bars, not under them.
  screen->setEdgesForExtendedLayout(platform::kRectEdgeNone);
  screen->btnDone_ = platform::BarButtonItem::system(platform::BarButtonSystemItem::Done);
  screen->btnDone_->setTarget(screen, &UserInfoViewController::onPressedDone);
  return screen;
}

UserInfoViewController::UserInfoViewController(ConstructionKey) : FVUIModalViewController("UserInfoViewController") {}

// Guarded by left_, so this does nothing if the screen has already left.
UserInfoViewController::~UserInfoViewController() { leave(); }

std::shared_ptr<UserInfoViewController> UserInfoViewController::self() {
  return std::static_pointer_cast<UserInfoViewController>(shared_from_this());
}

void installUserInfoScreen(LaterScreens& later) {
  // Each request for the account screen builds a new one.
  later.userInfo = []() -> LaterScreens::Screen { return UserInfoViewController::create(); };
}

void UserInfoViewController::viewDidLoad() {
  FVUIModalViewController::viewDidLoad();
  setTitle(platform::localized("app_name"));
  navigationItem().setHidesBackButton(true);
  navigationItem().setRightBarButtonItem(btnDone_);
  // The buttons are made in buildViews, so it has to run before their background images are set
  // below.
  buildViews();
  buildPlazaSignIn();

  auto& center = platform::NotificationCenter::defaultCenter();
  const auto me = self();
  // Each start notification adds one to the activity count and each stop takes one away; leave()
  // clears these subscriptions.
  for (const char* name : {kLTKOAuth2WebViewStartedLoading, kLTKOAuth2FetchStarted}) {
    activitySubscriptions_.push_back(center.observe(
        name, platform::bindWeak(me, [](UserInfoViewController& screen, const platform::Notification&) {
          screen.incrementNetworkActivity();
        })));
  }
  for (const char* name : {kLTKOAuth2WebViewStoppedLoading, kLTKOAuth2FetchStopped}) {
    activitySubscriptions_.push_back(center.observe(
        name, platform::bindWeak(me, [](UserInfoViewController& screen, const platform::Notification&) {
          screen.decrementNetworkActivity();
        })));
  }

  btnLogInWithLumo_->setBackgroundImage(accountButtonImage("btn_login_lumo_normal.9.png", 7, 14));
  btnLogInWithLumo_->setBackgroundImage(accountButtonImage("btn_login_lumo_pressed.9.png", 8, 15),
                                        platform::kControlStateHighlighted);
  // The log-out button gets only a normal image; the sign-in button also gets a highlighted one.
  btnLogOut_->setBackgroundImage(accountButtonImage("btn_login_microblog_normal.9.png", 16, 20));
}

void UserInfoViewController::buildViews() {
  view()->setBackgroundColor(platform::Color::white());
  const double width = view()->bounds().width();
  constexpr platform::AutoresizingMask kCentred =
      platform::kAutoresizingFlexibleLeftMargin | platform::kAutoresizingFlexibleRightMargin;

  // Both pictures share one frame, and updateUI shows at most one of them.
  const platform::Rect picture = accountCentred(width, kAccountPictureTop, kAccountPictureSide, kAccountPictureSide);
  defaultProfilePictureView_ = std::make_shared<platform::ImageView>(nullptr, picture);
  defaultProfilePictureView_->setAutoresizingMask(kCentred);
  view()->addSubview(defaultProfilePictureView_);
  pzPprofilePic_ = std::make_shared<PZProfilePictureView>(picture);
  pzPprofilePic_->setAutoresizingMask(kCentred);
  view()->addSubview(pzPprofilePic_);

  // 20-point side margins: on a 320-point view the label is 280 wide, and it grows with the view.
  lblProfileName_ = std::make_shared<platform::Label>(platform::Rect{20, kAccountNameTop, std::max(0.0, width - 40), 24});
  lblProfileName_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
  lblProfileName_->setTextAlignment(platform::TextAlignment::Center);
  lblProfileName_->setFont(platform::Font::boldSystemFont(18));
  view()->addSubview(lblProfileName_);

  auto button = [&](const char* titleKey, double top, void (UserInfoViewController::*action)()) {
    auto made = std::make_shared<platform::Button>(
        platform::ButtonType::Custom, accountCentred(width, top, kAccountButtonWidth, kAccountButtonHeight));
    made->setAutoresizingMask(kCentred);
    made->setTitle(platform::localized(titleKey));
    made->setTitleColor(platform::Color::white());
    made->addTarget(self(), action, platform::kControlEventTouchUpInside);
    view()->addSubview(made);
    return made;
  };
  btnLogInWithLumo_ = button("user_info_btn_login_lumo", kAccountFirstButtonTop,
                             &UserInfoViewController::onPressedLogInWithLumo);
  // Sign-in and log-out share the first row; updateUI always hides exactly one of them.
  btnLogOut_ = button("user_info_btn_logout", kAccountFirstButtonTop, &UserInfoViewController::onPressedLogOut);

  // The second row holds either the social login view or the label saying it is unavailable.
  pzButtonViewContainer_ = std::make_shared<platform::View>(
      accountCentred(width, kAccountSecondButtonTop, kAccountButtonWidth, kAccountButtonHeight));
  pzButtonViewContainer_->setAutoresizingMask(kCentred);
  view()->addSubview(pzButtonViewContainer_);
}

void UserInfoViewController::buildPlazaSignIn() {
  const platform::Rect container = pzButtonViewContainer_->bounds();
  // With no application id the client would throw on making a login view, so a two-line label
  // takes its place instead.
  if (!isPlazaSignInConfigured()) {
    lblPlazaUnavailable_ = std::make_shared<platform::Label>(container);
    lblPlazaUnavailable_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
    lblPlazaUnavailable_->setTextAlignment(platform::TextAlignment::Center);
    lblPlazaUnavailable_->setFont(platform::Font::systemFont(13));
    lblPlazaUnavailable_->setTextColor(platform::Color::darkGray());
    lblPlazaUnavailable_->setNumberOfLines(2);
    lblPlazaUnavailable_->setText(platform::localized("user_info_plaza_login_unavailable"));
    pzButtonViewContainer_->addSubview(lblPlazaUnavailable_);
    return;
  }
  pzLoginView_ = PZLoginView::createWithReadPermissions(PZSessionManager::basicInfoSessionPermission());
  pzLoginView_->setDelegate(self());
  pzButtonViewContainer_->addSubview(pzLoginView_);
  pzLoginView_->sizeToFit();
  const platform::Size fitted = pzLoginView_->bounds().size;
  // sizeToFit gives the login view its own size, and it is then centred in the 240 by 44
  // container. A view larger than that is clamped to start at the container's top-left corner.
  pzLoginView_->setFrame(platform::Rect{std::max(0.0, (container.width() - fitted.width) / 2),
                                        std::max(0.0, (container.height() - fitted.height) / 2), fitted.width,
                                        fitted.height});
}

void UserInfoViewController::viewWillAppear(bool animated) {
  FVUIModalViewController::viewWillAppear(animated);
  updateUI();
}

void UserInfoViewController::viewDidDisappear(bool animated) {
  // When the provider's sign-in is pushed on the same presented stack, this screen stays on it and
  // has not left. It leaves when it has no navigation controller, has been popped off the stack,
  // or the stack is no longer presented.
  FVUIModalViewController::viewDidDisappear(animated);
  // Covered by the provider's sign-in it is still on its stack; dismissed
  // or taken off the stack it has left.
  auto navigation = navigationController();
  if (!navigation) return leave();
  const auto stack = navigation->viewControllers();
  const bool onStack = std::find(stack.begin(), stack.end(), shared_from_this()) != stack.end();
  if (!onStack || !navigation->presentingViewController()) leave();
}

void UserInfoViewController::leave() {
  // Runs once. Afterwards the activity handlers do nothing because they check left_, and a pending
  // picture answer finds its generation outdated.
  if (left_) return;
  left_ = true;
  activitySubscriptions_.clear();
  cancelPictureFetch();
  // The indicator is hidden only when this screen's count had turned it on.
  if (networkActivityCounter_ > 0) {
    networkActivityCounter_ = 0;
    platform::Application::sharedApplication().setNetworkActivityIndicatorVisible(false);
  }
}

// --- What the screen shows

void UserInfoViewController::updateUI() {
  // Before viewDidLoad no views exist, so there is nothing to update.
  if (!defaultProfilePictureView_) return;
  auto account = PrefUserInfo::sharedInstance();
  if (account->isLoggedIn()) {
    btnLogInWithLumo_->setHidden(true);
    pzButtonViewContainer_->setHidden(true);
    // Only the provider's account has a downloaded picture; any other signed-in type shows the
    // social profile picture view.
    if (account->loginType() == OptionalText(PrefUserInfo::kLoginTypeOAuth20)) {
      defaultProfilePictureView_->setHidden(false);
      pzPprofilePic_->setHidden(true);
      updateProfilePicture();
    } else {
      defaultProfilePictureView_->setHidden(true);
      pzPprofilePic_->setHidden(false);
    }
    lblProfileName_->setText(PrefManager::getProfileName());
    lblProfileName_->setHidden(false);
    btnLogOut_->setHidden(false);
  } else {
    btnLogInWithLumo_->setHidden(false);
    pzButtonViewContainer_->setHidden(false);
    defaultProfilePictureView_->setHidden(true);
    // On sign-out the picture fetch is voided and the social profile is cleared, so the next
    // sign-in starts with nothing left over.
    cancelPictureFetch();
    pzLoggedInUser_.reset();
    pzPprofilePic_->setProfileID(std::nullopt);
    pzPprofilePic_->setHidden(true);
    lblProfileName_->setHidden(true);
    btnLogOut_->setHidden(true);
  }
}

void UserInfoViewController::updateProfilePicture() {
  cancelPictureFetch();
  const OptionalText path = PrefUserInfo::sharedInstance()->picturePath();
  if (!path || path->empty()) return;
  // The stored path is percent-escaped before parsing, and only http and https addresses are
  // fetched.
  const auto url = platform::Url::parse(platform::percentEscape(*path));
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) {
    platform::logf("UserInfoViewController: account picture not fetched: only http and https addresses are");
    return;
  }
  // Each fetch takes a new generation. If this one gets 5 and cancelPictureFetch then moves the
  // counter to 6, the answer tagged 5 is dropped, even if decoding has already finished.
  const unsigned generation = ++pictureGeneration_;
  pictureFetch_ = PictureFetch::start(
      platform::UrlRequest(*url, platform::UrlCachePolicy::UseProtocolCachePolicy, kPictureTimeout),
      [weak = std::weak_ptr<UserInfoViewController>(self()), generation](std::shared_ptr<const platform::Image> image) {
        auto screen = weak.lock();
        if (!screen || screen->pictureGeneration_ != generation) return;
        // The finished fetch is released once its answer has come back.
        screen->pictureFetch_.reset();
        if (image) screen->drawProfilePicture(std::move(image));
      });
}

void UserInfoViewController::cancelPictureFetch() {
  // Releasing the fetch cancels its load, and bumping the generation voids an answer still being
  // decoded.
  pictureFetch_.reset();
  ++pictureGeneration_;
}

void UserInfoViewController::drawProfilePicture(std::shared_ptr<const platform::Image> image) {
  auto view = defaultProfilePictureView_;
  // The new picture fades in from fully transparent over kPictureFadeDuration.
  view->setAlpha(0);
  view->setImage(std::move(image));
  platform::View::animate(kPictureFadeDuration, [view] { view->setAlpha(1); });
}

// --- Buttons

void UserInfoViewController::onPressedDone() { dismissViewController(true); }

void UserInfoViewController::onPressedLogInWithLumo() {
  // The type alone marks the sign-in under way: only its answers count.
  PrefUserInfo::sharedInstance()->changeUserAccount(std::nullopt, std::string(PrefUserInfo::kLoginTypeOAuth20));
  // The type is set even when there is no navigation controller, in which case no sign-in screen
  // shows.
  auto signIn = LTKOAuth2ViewControllerTouchContainer::viewController(
      std::weak_ptr<LTKOAuth2ViewControllerTouchContainerDelegate>(self()));
  if (auto navigation = navigationController()) navigation->pushViewController(signIn, true);
}

void UserInfoViewController::onPressedLogOut() {
  auto account = PrefUserInfo::sharedInstance();
  if (account->loginType() == OptionalText(PrefUserInfo::kLoginTypeOAuth20)) {
    // Read before the sign-out removes the tokens from the secure store.
    const PrefUserInfo::Fields fields = account->fields();
    account->changeUserAccount(std::nullopt, std::nullopt);
    revokeStoredLumoGrant(fields);
  } else {
    pzPprofilePic_->setProfileID(std::nullopt);
    pzLoggedInUser_.reset();
    account->changeUserAccount(std::nullopt, std::nullopt);
    // A social account also closes the active social session and clears its stored token.
    if (auto session = PZSession::activeSessionIfExists()) session->closeAndClearTokenInformation();
  }
  // updateUI runs on a later pass of the main queue rather than inside this handler; the other
  // sign-in handlers do the same.
  platform::DispatchQueue::main()->async(platform::bindWeak(self(), [](UserInfoViewController& screen) {
    screen.updateUI();
  }));
}

// --- The social network's login button

void UserInfoViewController::loginViewFetchedUserInfo(PZLoginView&, const std::shared_ptr<PZGraphObject>& user) {
  // A null user changes nothing.
  if (!user) return;
  const platform::Value plain = PZGraphObject::plainDictionary(user->jsonValue());
  // The fields come from the plain dictionary together with the token of the social session, if
  // one exists.
  const PrefUserInfo::Fields fields = MakeKeepAlive::plazaAccountFields(plain, activeSessionAccessToken());
  pzPprofilePic_->setProfileID(fields.uid);
  pzLoggedInUser_ = user;

  // A user without a user name is known by its id, so that the sign-in
  // still makes an account current.
  OptionalText username = accountGraphText(plain, "username");
  if (!username || username->empty()) username = fields.uid;
  auto account = PrefUserInfo::sharedInstance();
  // The account is first stored under its name and then made current with that same name and type;
  // a user with no username and uid "2001" is stored as "2001".
  account->writeUserAccount(username.value_or(""), PrefUserInfo::kLoginTypePlaza, fields);
  account->changeUserAccount(username, std::string(PrefUserInfo::kLoginTypePlaza));
  platform::DispatchQueue::main()->async(platform::bindWeak(self(), [](UserInfoViewController& screen) {
    screen.updateUI();
  }));
}

void UserInfoViewController::loginViewHandleError(PZLoginView&, const platform::Error&) {
  platform::DispatchQueue::main()->async(platform::bindWeak(self(), [](UserInfoViewController& screen) {
    screen.updateUI();
  }));
  // The alert has no delegate and only a confirm button; the screen resets to its signed-out view
  // through the queued updateUI.
  auto alert = std::make_shared<platform::AlertView>(platform::localized("user_info_plaza_login_fail_title"),
                                                     platform::localized("user_info_plaza_login_fail_message"),
                                                     std::weak_ptr<platform::AlertViewDelegate>(),
                                                     platform::localized("btn_confirm"));
  alert->show();
}

// --- The provider's sign-in

bool UserInfoViewController::isProviderSignInUnderway() const {
  // Only the type is compared, so this is also true while a provider account is signed in.
  return PrefUserInfo::sharedInstance()->loginType() == OptionalText(PrefUserInfo::kLoginTypeOAuth20);
}

void UserInfoViewController::ltkOAuth2ViewControllerTouchContainerDelegateOnSuccessLogin(
    const platform::OptionalText& email) {
  // An answer that arrives after the type was changed, for example by a log-out or a social
  // sign-in, is ignored.
  if (!isProviderSignInUnderway()) return;
  // The account's name is the email the provider reports, which may be none.
  PrefUserInfo::sharedInstance()->changeUserAccount(email, std::string(PrefUserInfo::kLoginTypeOAuth20));
  platform::DispatchQueue::main()->async(platform::bindWeak(self(), [](UserInfoViewController& screen) {
    screen.updateUI();
  }));
}

void UserInfoViewController::ltkOAuth2ViewControllerTouchContainerDelegateOnFailLogin() {
  if (!isProviderSignInUnderway()) return;
  // A failed sign-in clears the type that marked it as under way, leaving the screen signed out.
  PrefUserInfo::sharedInstance()->changeUserAccount(std::nullopt, std::nullopt);
  platform::DispatchQueue::main()->async(platform::bindWeak(self(), [](UserInfoViewController& screen) {
    screen.updateUI();
  }));
}

// --- The network activity indicator

void UserInfoViewController::incrementNetworkActivity() {
  if (left_) return;
  // The indicator turns on only when the count goes from 0 to 1: two starts and then one stop
  // leave it visible with a count of 1.
  if (networkActivityCounter_++ == 0) {
    platform::Application::sharedApplication().setNetworkActivityIndicatorVisible(true);
  }
}

// An unbalanced stop (one whose start came before this screen listened)
// must not drive the count below 0, or the next start would not show.
void UserInfoViewController::decrementNetworkActivity() {
  if (left_ || networkActivityCounter_ == 0) return;
  // The indicator turns off only when the count returns to 0.
  if (--networkActivityCounter_ == 0) {
    platform::Application::sharedApplication().setNetworkActivityIndicatorVisible(false);
  }
}

}  // namespace fv
