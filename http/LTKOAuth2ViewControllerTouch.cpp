/*
 * Hosts an LTKOAuth2SignIn on a touch screen with a web view. The sign-in's web-request handler
 * loads pages into the view, or pops the screen when it gets no request. Web view events go back
 * to the sign-in as redirect checks, titles and load failures. The finished handler saves or
 * removes the keychain item, then calls the selector and the completion handler, each at most
 * once. From its first appearance until the end, the screen holds a reference to itself. While
 * shown, it swaps out the shared cookie store's cookies for the provider host and restores them
 * when it disappears. It posts started and stopped load notifications that strictly alternate.
 * Class helpers build authorizers from a shared, replaceable sign-in class and read, write and
 * remove keychain items.
 */
#include "http/LTKOAuth2ViewControllerTouch.h"

#include <utility>

#include "http/LTKOAuth2Keychain.h"
#include "platform/core/Clock.h"
#include "platform/core/Date.h"
#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/ActivityIndicator.h"

namespace fv {

namespace {

using platform::Duration;
using platform::Error;
using platform::OptionalText;
using platform::Status;

// A clock at or before 2011-01-01 UTC cannot be right, and TLS and token
// expiry would fail in ways the user could not understand.
constexpr double kScreenEarliestPlausibleClock = 1293840000.0;
// Delay before popping the screen after a refused start, and before reporting a load failure that
// arrived before viewDidAppear.
constexpr Duration kScreenDelayedEndInterval{0.5};

// Allocated once and never deleted, so the object stays usable during program exit whatever the
// order of static destruction. The slot below works the same way.
platform::Mutex& signInClassMutex() {
  static auto* mutex = new platform::Mutex;
  return *mutex;
}

LTKOAuth2SignInClass& signInClassSlot() {
  static auto* slot = new LTKOAuth2SignInClass;
  return *slot;
}

// Formats the date as UTC "YYYY-MM-DD hh:mm:ss +0000". Days are floored so times before the epoch
// fall on the day before. For example, seconds = -1 gives days = (-1 - 86399) / 86400 = -1 and
// inDay = -1 + 86400 = 86399, which is 23:59:59. For 90061 it gives day 1 and inDay 3661, which is
// 01:01:01.
std::string screenDateText(platform::Date date) {
  const double seconds = date.secondsSince1970;
  const auto days = static_cast<std::int64_t>(seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400);
  const auto civil = platform::civilFromDays(days);
  const auto inDay = static_cast<long long>(seconds - static_cast<double>(days) * 86400.0);
  return platform::format("%04lld-%02u-%02u %02lld:%02lld:%02lld +0000", static_cast<long long>(civil.year),
                          civil.month, civil.day, inDay / 3600, inDay / 60 % 60, inDay % 60);
}

}  // namespace

// --- Creation.

LTKOAuth2ViewControllerTouch::LTKOAuth2ViewControllerTouch() : platform::ViewController(authNibName()) {}

// Timers are invalidated so that delayed pops or failure reports never reach a destroyed screen.
// The delegate is cleared before stopLoading, so events from stopping the load do not come back to
// this object.
LTKOAuth2ViewControllerTouch::~LTKOAuth2ViewControllerTouch() {
  for (auto& timer : timers_) timer->invalidate();
  if (webView_) {
    webView_->setDelegate({});
    webView_->stopLoading();
  }
}

// Builds the authorizer and the authorization URL from whichever sign-in class is installed now.
// This overload takes a delegate and a finished handler; the next takes only a completion handler.
std::shared_ptr<LTKOAuth2ViewControllerTouch> LTKOAuth2ViewControllerTouch::controllerWithScope(
    OptionalText scope, OptionalText clientID, OptionalText clientSecret, OptionalText keychainItemName,
    std::shared_ptr<void> delegate, FinishedHandler finishedSelector) {
  const auto& signInClass = LTKOAuth2ViewControllerTouch::signInClass();
  auto auth = signInClass.standardLumoAuthenticationForScope(std::move(scope), std::move(clientID),
                                                             std::move(clientSecret));
  return controllerWithAuthentication(std::move(auth), signInClass.lumoAuthorizationURL(),
                                      std::move(keychainItemName), std::move(delegate), std::move(finishedSelector));
}

std::shared_ptr<LTKOAuth2ViewControllerTouch> LTKOAuth2ViewControllerTouch::controllerWithScope(
    OptionalText scope, OptionalText clientID, OptionalText clientSecret, OptionalText keychainItemName,
    FinishedHandler completionHandler) {
  const auto& signInClass = LTKOAuth2ViewControllerTouch::signInClass();
  auto auth = signInClass.standardLumoAuthenticationForScope(std::move(scope), std::move(clientID),
                                                             std::move(clientSecret));
  return controllerWithAuthentication(std::move(auth), signInClass.lumoAuthorizationURL(),
                                      std::move(keychainItemName), std::move(completionHandler));
}

std::shared_ptr<LTKOAuth2ViewControllerTouch> LTKOAuth2ViewControllerTouch::controllerWithAuthentication(
    std::shared_ptr<LTKOAuth2Authentication> auth, platform::Url authorizationURL, OptionalText keychainItemName,
    std::shared_ptr<void> delegate, FinishedHandler finishedSelector) {
  // Must be made by make_shared: initWithAuthentication calls self(), and shared_from_this fails
  // on an object no shared_ptr owns.
  auto screen = std::make_shared<LTKOAuth2ViewControllerTouch>();
  screen->initWithAuthentication(std::move(auth), std::move(authorizationURL), std::move(keychainItemName),
                                 std::move(delegate), std::move(finishedSelector), nullptr);
  return screen;
}

std::shared_ptr<LTKOAuth2ViewControllerTouch> LTKOAuth2ViewControllerTouch::controllerWithAuthentication(
    std::shared_ptr<LTKOAuth2Authentication> auth, platform::Url authorizationURL, OptionalText keychainItemName,
    FinishedHandler completionHandler) {
  auto screen = std::make_shared<LTKOAuth2ViewControllerTouch>();
  screen->initWithAuthentication(std::move(auth), std::move(authorizationURL), std::move(keychainItemName), nullptr,
                                 nullptr, std::move(completionHandler));
  return screen;
}

// Either the selector or the completion handler may be set. signInFinished calls the selector
// first, then the completion.
void LTKOAuth2ViewControllerTouch::initWithAuthentication(std::shared_ptr<LTKOAuth2Authentication> auth,
                                                          platform::Url authorizationURL,
                                                          OptionalText keychainItemName,
                                                          std::shared_ptr<void> delegate,
                                                          FinishedHandler finishedSelector,
                                                          FinishedHandler completionHandler) {
  delegate_ = std::move(delegate);
  finishedSelector_ = std::move(finishedSelector);
  completionHandler_ = std::move(completionHandler);
  const std::string host = platform::toLowerAscii(authorizationURL.host());
  if (host.ends_with(std::string(".") + kLTKLumoDomain)) browserCookiesURL_ = platform::Url::parse("https://" + host + "/");
  // Both handlers capture weak pointers. The screen owns the sign-in, so strong captures would
  // form a cycle, and events that arrive after the screen is gone are dropped.
  auto me = self();
  signIn_ = signInClass().create(
      std::move(auth), std::move(authorizationURL),
      [weak = std::weak_ptr(me)](LTKOAuth2SignIn&, const std::optional<platform::UrlRequest>& request) {
        if (auto screen = weak.lock()) screen->signInDisplayRequest(request);
      },
      [weak = std::weak_ptr(me)](LTKOAuth2SignIn&, const std::shared_ptr<LTKOAuth2Authentication>& result,
                                 const std::optional<Error>& error) {
        if (auto screen = weak.lock()) screen->signInFinished(result, error);
      });
  keychainItemName_ = std::move(keychainItemName);
}

// Valid only while a shared_ptr owns the screen.
std::shared_ptr<LTKOAuth2ViewControllerTouch> LTKOAuth2ViewControllerTouch::self() {
  return std::static_pointer_cast<LTKOAuth2ViewControllerTouch>(shared_from_this());
}

// The lock guards only the lookup. The returned reference names the single slot, which
// setSignInClass overwrites in place.
const LTKOAuth2SignInClass& LTKOAuth2ViewControllerTouch::signInClass() {
  platform::MutexLock lock(signInClassMutex());
  return signInClassSlot();
}

void LTKOAuth2ViewControllerTouch::setSignInClass(LTKOAuth2SignInClass signInClass) {
  platform::MutexLock lock(signInClassMutex());
  signInClassSlot() = std::move(signInClass);
}

// --- Keychain.

std::shared_ptr<LTKOAuth2Authentication> LTKOAuth2ViewControllerTouch::authForLumoFromKeychainForName(
    const std::string& keychainItemName, OptionalText clientID, OptionalText clientSecret,
    std::optional<Error>* error) {
  // The authorizer is returned even when the item is empty or the read failed. *error is set only
  // on failure and cleared otherwise, and only when an error pointer was passed.
  auto auth = LTKOAuth2Authentication::authenticationWithServiceProvider(
      std::string(kLTKLumoProviderName), signInClass().lumoTokenURL(), std::string(kLTKOAuth2NativeClientRedirectURI),
      std::move(clientID), std::move(clientSecret));
  auto found = authorizeFromKeychainForName(keychainItemName, *auth);
  if (error) *error = found.ok() ? std::nullopt : std::optional<Error>(found.error());
  return auth;
}

// Returns an error when the keychain read fails, false for an empty item, and true once the stored
// response string has been applied.
platform::Result<bool> LTKOAuth2ViewControllerTouch::authorizeFromKeychainForName(
    const std::string& keychainItemName, LTKOAuth2Authentication& auth) {
  // Cleared before the read, so the authorizer holds no access token even when the read fails.
  auth.setAccessToken(std::nullopt);
  const auto stored =
      FERRO_TRY(LTKOAuth2Keychain::defaultKeychain()->passwordForService(keychainItemName, kLTKOAuth2KeychainAccount));
  // An item that holds nothing is no sign-in, but no failure either.
  if (!stored) return false;
  auth.setKeysForResponseString(stored);
  return true;
}

// True only when the keychain reports the removal as ok.
bool LTKOAuth2ViewControllerTouch::removeAuthFromKeychainForName(const std::string& keychainItemName) {
  return LTKOAuth2Keychain::defaultKeychain()->removePasswordForService(keychainItemName, kLTKOAuth2KeychainAccount).ok();
}

bool LTKOAuth2ViewControllerTouch::saveParamsToKeychainForName(const std::string& keychainItemName,
                                                               const LTKOAuth2Authentication& auth) {
  // Uses the default accessibility and reduces the status to a bool.
  return saveParamsToKeychainForName(keychainItemName, std::nullopt, auth).ok();
}

Status LTKOAuth2ViewControllerTouch::saveParamsToKeychainForName(const std::string& keychainItemName,
                                                                 const OptionalText& accessibility,
                                                                 const LTKOAuth2Authentication& auth) {
  auto keychain = LTKOAuth2Keychain::defaultKeychain();
  // An authorizer that cannot authorize is not stored. Any older item under the name is removed as
  // well, and the error is returned whether or not that removal worked.
  if (!auth.canAuthorize()) {
    (void)keychain->removePasswordForService(keychainItemName, kLTKOAuth2KeychainAccount);
    return Error(kLTKOAuth2ErrorDomain, kLTKOAuth2ErrorCannotStoreUnauthorizable);
  }
  // Replaced in one step: a failed write keeps the sign-in stored before.
  return keychain->setPassword(auth.persistenceResponseString(), keychainItemName,
                               accessibility ? accessibility
                                             : OptionalText(kLTKOAuth2AccessibleAfterFirstUnlockThisDeviceOnly),
                               kLTKOAuth2KeychainAccount);
}

// Forwards to the installed sign-in class, so a replaced class also takes over revocation.
void LTKOAuth2ViewControllerTouch::revokeTokenForLumoAuthentication(
    const std::shared_ptr<LTKOAuth2Authentication>& auth) {
  signInClass().revokeTokenForLumoAuthentication(auth);
}

// --- Properties.

std::shared_ptr<LTKOAuth2Authentication> LTKOAuth2ViewControllerTouch::authentication() const {
  // Null when the screen was never initialised with a sign-in.
  return signIn_ ? signIn_->authentication() : nullptr;
}

// An explicit setting wins. Otherwise the indicator is shown only when no initial HTML is set.
bool LTKOAuth2ViewControllerTouch::showsInitialActivityIndicator() const {
  if (showsInitialActivityIndicator_) return *showsInitialActivityIndicator_;
  return !initialHTMLString_;
}

// The interval lives on the sign-in, which runs the network-loss watch. This getter and its setter
// need initWithAuthentication to have run.
Duration LTKOAuth2ViewControllerTouch::networkLossTimeoutInterval() const {
  return signIn_->networkLossTimeoutInterval();
}

void LTKOAuth2ViewControllerTouch::setNetworkLossTimeoutInterval(Duration interval) {
  signIn_->setNetworkLossTimeoutInterval(interval);
}

// A missing key, or no dictionary yet, yields a null Value.
platform::Value LTKOAuth2ViewControllerTouch::property(const std::string& key) const {
  return properties_ && properties_->contains(key) ? properties_->get(key) : platform::Value();
}

// The dictionary is created on first use. Setting a null value removes the key instead of storing
// it.
void LTKOAuth2ViewControllerTouch::setProperty(const std::string& key, platform::Value value) {
  if (!properties_) properties_.emplace();
  if (value.isNull()) properties_->remove(key);
  else properties_->set(key, std::move(value));
}

// Marks the screen finished and drops every handler before cancelling, so nothing is called back.
// finalRedirectDone_ makes later loads pass without asking the sign-in. Dropping selfUntilEnd_
// lets the screen be freed.
void LTKOAuth2ViewControllerTouch::cancelSigningIn() {
  finishedCalled_ = true;
  delegate_.reset();
  finishedSelector_ = nullptr;
  completionHandler_ = nullptr;
  signIn_->cancelSigningIn();
  finalRedirectDone_ = true;
  selfUntilEnd_.reset();
}

// --- View life.

void LTKOAuth2ViewControllerTouch::loadView() {
  platform::ViewController::loadView();
  auto root = view();
  const platform::Rect bounds = root->bounds();

  webView_ = std::make_shared<platform::WebView>(bounds);
  webView_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  webView_->setDelegate(std::static_pointer_cast<platform::WebViewDelegate>(self()));
  root->addSubview(webView_);

  initialActivityIndicator_ = std::make_shared<platform::ActivityIndicator>(platform::ActivityIndicatorStyle::Gray);
  initialActivityIndicator_->setHidesWhenStopped(true);
  initialActivityIndicator_->setAutoresizingMask(
      platform::kAutoresizingFlexibleLeftMargin | platform::kAutoresizingFlexibleRightMargin |
      platform::kAutoresizingFlexibleTopMargin | platform::kAutoresizingFlexibleBottomMargin);
  root->addSubview(initialActivityIndicator_);
  // Centers the spinner right away instead of waiting for the first layout pass.
  viewDidLayoutSubviews();

  navButtonsView_ = std::make_shared<platform::View>(platform::Rect{0, 0, 60, 30});
  backButton_ = std::make_shared<platform::Button>(platform::ButtonType::Custom, platform::Rect{0, 0, 30, 30});
  backButton_->setTitle("\u25C0");
  forwardButton_ = std::make_shared<platform::Button>(platform::ButtonType::Custom, platform::Rect{30, 0, 30, 30});
  forwardButton_->setTitle("\u25B6");
  auto me = self();
  // Both buttons target the screen's shared pointer and act on touch-up inside.
  backButton_->addTarget(me, &LTKOAuth2ViewControllerTouch::goBack, platform::kControlEventTouchUpInside);
  forwardButton_->addTarget(me, &LTKOAuth2ViewControllerTouch::goForward, platform::kControlEventTouchUpInside);
  navButtonsView_->addSubview(backButton_);
  navButtonsView_->addSubview(forwardButton_);
  rightBarButtonItem_ = platform::BarButtonItem::withCustomView(navButtonsView_);
  // Sets the buttons' enabled state from the web view's history, before anything has loaded.
  updateUI();
}

void LTKOAuth2ViewControllerTouch::viewDidLoad() { setUpNavigation(); }

void LTKOAuth2ViewControllerTouch::setUpNavigation() {
  navigationItem().setRightBarButtonItem(rightBarButtonItem_);
}

// Runs after every load start and finish, so the arrows follow the history.
void LTKOAuth2ViewControllerTouch::updateUI() {
  backButton_->setEnabled(webView_->canGoBack());
  forwardButton_->setEnabled(webView_->canGoForward());
}

void LTKOAuth2ViewControllerTouch::goBack() { webView_->goBack(); }
void LTKOAuth2ViewControllerTouch::goForward() { webView_->goForward(); }

void LTKOAuth2ViewControllerTouch::viewWillAppear(bool animated) {
  // Runs on every appearance: the whole cookie store is snapshotted, then the provider host's
  // cookies are deleted so the page starts without them.
  saveBrowserCookies();
  clearSpecifiedBrowserCookies();
  // Work done only on the first appearance: moving the web view below a translucent bar, holding
  // the screen alive, starting the sign-in and adjusting the cookie policy.
  if (!viewShownOnce_) {
    viewShownOnce_ = true;
    if (isNavigationBarTranslucent()) moveWebViewFromUnderNavigationBar();
    // Keeps the screen alive until signInFinished or cancelSigningIn, even when the caller drops
    // it. This is skipped when the sign-in has already ended.
    if (!finishedCalled_) selfUntilEnd_ = self();
    if (!signIn_->startSigningIn()) {
      // A refused start pops the screen after the delay. The screen is bound weakly, so the timer
      // does not keep it alive.
      timers_.push_back(platform::RunLoop::main()->schedule(
          kScreenDelayedEndInterval, platform::bindWeak(self(), [](LTKOAuth2ViewControllerTouch& s) { s.popView(); })));
    }
    auto& cookies = platform::HttpCookieStorage::shared();
    // Only the Never policy is changed. The old policy is kept in savedCookiePolicy_ and restored
    // on disappearance.
    if (cookies.acceptPolicy() == platform::HttpCookieStorage::AcceptPolicy::Never) {
      savedCookiePolicy_ = cookies.acceptPolicy();
      cookies.setAcceptPolicy(platform::HttpCookieStorage::AcceptPolicy::OnlyFromMainDocumentDomain);
    }
  }
  platform::ViewController::viewWillAppear(animated);
}

void LTKOAuth2ViewControllerTouch::viewDidAppear(bool animated) {
  viewDidAppear_ = true;
  platform::ViewController::viewDidAppear(animated);
}

void LTKOAuth2ViewControllerTouch::viewWillDisappear(bool animated) {
  // A load under way ends with the screen, whoever closed it.
  notifyStopped("cancelled");
  // If the screen did not dismiss itself, the user closed it, so the sign-in is told the window
  // closed and ends with an error. No pop block is needed after that.
  if (!dismissedSelf_) {
    signIn_->windowWasClosed();
    popViewBlock_ = nullptr;
  }
  restoreBrowserCookies();
  platform::ViewController::viewWillDisappear(animated);
}

void LTKOAuth2ViewControllerTouch::viewDidLayoutSubviews() {
  if (initialActivityIndicator_ && webView_) {
    const platform::Rect frame = webView_->frame();
    initialActivityIndicator_->setCenter({frame.midX(), frame.midY()});
  }
}

bool LTKOAuth2ViewControllerTouch::shouldAutorotateToInterfaceOrientation(
    platform::InterfaceOrientation orientation) const {
  // Re-entry guard: if asking the navigation controller leads back to this method, the inner call
  // answers true instead of recursing.
  if (insideRotationQuestion_) return true;
  insideRotationQuestion_ = true;
  bool answer = true;
  if (auto navigation = navigationController()) answer = navigation->shouldAutorotateToInterfaceOrientation(orientation);
  else answer = platform::ViewController::shouldAutorotateToInterfaceOrientation(orientation);
  insideRotationQuestion_ = false;
  return answer;
}

bool LTKOAuth2ViewControllerTouch::isNavigationBarTranslucent() const {
  auto navigation = navigationController();
  return navigation && navigation->navigationBar().isTranslucent();
}

void LTKOAuth2ViewControllerTouch::moveWebViewFromUnderNavigationBar() {
  auto navigation = navigationController();
  if (!navigation) return;
  // The bar's bottom, not its height: the status bar lies above it too.
  const double barBottom = navigation->navigationBar().frame().maxY();
  platform::Rect frame = view()->bounds();
  frame = platform::Rect{frame.minX(), frame.minY() + barBottom, frame.width(), frame.height() - barBottom};
  webView_->setFrame(frame);
}

void LTKOAuth2ViewControllerTouch::popView() {
  auto navigation = navigationController();
  const bool onTop = navigation && navigation->topViewController().get() == this;
  // Does nothing when there is neither a pop block nor this screen on top, or when the view is
  // already hidden. Hiding at the end makes a second call a no-op.
  if ((!popViewBlock_ && !onTop) || view()->isHidden()) return;
  dismissedSelf_ = true;
  if (popViewBlock_) {
    // Exchanged out before the call, so the block runs once even if it re-enters popView.
    auto block = std::exchange(popViewBlock_, nullptr);
    block();
  } else {
    navigation->popViewController(true);
  }
  view()->setHidden(true);
}

// --- Cookies.

void LTKOAuth2ViewControllerTouch::saveBrowserCookies() {
  savedCookies_ = platform::HttpCookieStorage::shared().cookies();
}

void LTKOAuth2ViewControllerTouch::clearSpecifiedBrowserCookies() {
  if (!browserCookiesURL_) return;
  auto& store = platform::HttpCookieStorage::shared();
  for (const auto& cookie : store.cookiesForUrl(*browserCookiesURL_)) store.deleteCookie(cookie);
}

// Cookies are restored under the Always policy, so the current policy cannot filter them, and then
// the current policy is put back. After that, a policy saved at first appearance replaces it.
void LTKOAuth2ViewControllerTouch::restoreBrowserCookies() {
  auto& store = platform::HttpCookieStorage::shared();
  if (savedCookies_) {
    const auto policy = store.acceptPolicy();
    store.setAcceptPolicy(platform::HttpCookieStorage::AcceptPolicy::Always);
    store.removeAllCookies();
    store.setCookies(*savedCookies_);
    savedCookies_.reset();
    store.setAcceptPolicy(policy);
  }
  if (savedCookiePolicy_) {
    store.setAcceptPolicy(*savedCookiePolicy_);
    savedCookiePolicy_.reset();
  }
}

// --- The sign-in's requests and end.

void LTKOAuth2ViewControllerTouch::signInDisplayRequest(const std::optional<platform::UrlRequest>& request) {
  // No request means the sign-in wants the window closed.
  if (!request) {
    popView();
    return;
  }
  // Calling view() forces loadView, so webView_ and the indicator exist before use.
  view();  // the web view
  viewDidLayoutSubviews();
  const platform::Date now = platform::Clock::current()->now();
  // With an implausible clock, a message with the date is shown instead of the page. request_ is
  // not stored, so nothing loads later either.
  if (now.secondsSince1970 <= kScreenEarliestPlausibleClock) {
    webView_->loadHtmlString(platform::format(
        "<html><body><div align=center><font size='7'>&#x231A; ?<br><i>System Clock Incorrect</i><br>%s"
        "</font></div></body></html>",
        screenDateText(now)));
    return;
  }
  request_ = request;
  // Initial HTML is shown first, and webViewDidFinishLoad then loads request_. By default the
  // spinner is off with initial HTML and on without it, matching showsInitialActivityIndicator().
  if (initialHTMLString_ && !initialHTMLString_->empty()) {
    if (showsInitialActivityIndicator_.value_or(false)) initialActivityIndicator_->startAnimating();
    webView_->loadHtmlString(*initialHTMLString_);
  } else {
    if (showsInitialActivityIndicator_.value_or(true)) initialActivityIndicator_->startAnimating();
    webView_->loadRequest(*request);
  }
}

void LTKOAuth2ViewControllerTouch::signInFinished(const std::shared_ptr<LTKOAuth2Authentication>& auth,
                                                  const std::optional<Error>& error) {
  // Guards against a second end, including one after cancelSigningIn.
  if (finishedCalled_) return;
  finishedCalled_ = true;
  // The keychain is touched only on success, with a keychain name in use and an authorizer
  // present.
  if (!error && shouldUseKeychain() && auth) {
    // A failed save is not the sign-in's failure: the caller still gets
    // the authorizer.
    if (auth->canAuthorize()) (void)saveParamsToKeychainForName(*keychainItemName_, keychainItemAccessibility_, *auth);
    else (void)removeAuthFromKeychainForName(*keychainItemName_);
  }
  // Holds the screen through the handler calls even if the caller drops its last reference inside
  // one. selfUntilEnd_ is moved out here, or a temporary self() is taken.
  auto keepAlive = std::move(selfUntilEnd_);
  if (!keepAlive) keepAlive = self();
  // Each handler is exchanged out before its call, so each runs at most once. The delegate is
  // released between the two calls.
  if (auto selector = std::exchange(finishedSelector_, nullptr)) selector(*this, auth, error);
  delegate_.reset();
  if (auto completion = std::exchange(completionHandler_, nullptr)) completion(*this, auth, error);
}

// --- Web view events.

bool LTKOAuth2ViewControllerTouch::pageMayReportTitle() const {
  // Only an https page on the authorization URL's host, compared case-insensitively, may pass its
  // title on. An http page on the same host gives false.
  const auto page = webView_->request();
  if (!page) return false;
  const platform::Url& url = page->url();
  return platform::toLowerAscii(url.scheme()) == "https" &&
         platform::toLowerAscii(url.host()) == platform::toLowerAscii(signIn_->authorizationURL().host());
}

bool LTKOAuth2ViewControllerTouch::shouldStartLoadWithRequest(platform::WebView&, const platform::UrlRequest& request,
                                                              platform::WebViewNavigationType) {
  // Once the redirect has matched, or the sign-in was cancelled, every load passes without asking
  // the sign-in again.
  if (finalRedirectDone_) return true;
  if (signIn_->requestRedirectedToRequest(request)) {
    // The matching load is blocked so the redirect target is never fetched.
    finalRedirectDone_ = true;
    return false;
  }
  return true;
}

void LTKOAuth2ViewControllerTouch::webViewDidStartLoad(platform::WebView&) {
  notifyStarted();
  updateUI();
}

void LTKOAuth2ViewControllerTouch::webViewDidFinishLoad(platform::WebView&) {
  // titleChanged can finish the sign-in, and its handlers may drop the last outside reference to
  // the screen.
  auto keepAlive = self();
  notifyStopped("finished");
  const std::string title = webView_->stringByEvaluatingJavaScript("document.title");
  if (!title.empty() && pageMayReportTitle()) signIn_->titleChanged(title);
  // Right after the initial HTML finishes, the real request is loaded. Returning early keeps the
  // spinner running for it.
  if (request_ && initialHTMLString_) {
    initialHTMLString_.reset();
    webView_->loadRequest(*request_);
    return;
  }
  initialActivityIndicator_->stopAnimating();
  signIn_->cookiesChanged();
  updateUI();
}

void LTKOAuth2ViewControllerTouch::didFailLoadWithError(platform::WebView&, const Error& error) {
  notifyStopped("failed");
  // A failure before the view appeared is reported after the delay, bound weakly, and is not
  // filtered for cancellation.
  if (!viewDidAppear_) {
    timers_.push_back(platform::RunLoop::main()->schedule(
        kScreenDelayedEndInterval,
        platform::bindWeak(self(), [error](LTKOAuth2ViewControllerTouch& s) { s.signIn_->loadFailedWithError(error); })));
    return;
  }
  // After appearance, cancelled loads are ignored; any other failure goes to the sign-in, which
  // decides whether it ends.
  if (error.domain() == platform::kUrlErrorDomain && error.code() == platform::UrlErrorCode::Cancelled) return;
  signIn_->loadFailedWithError(error);
}

// --- Load notifications: only changes between started and stopped.

void LTKOAuth2ViewControllerTouch::notifyStarted() {
  // Repeated starts post nothing. Each notice carries a wrapper of the web view under
  // kLTKOAuth2WebViewKey.
  if (lastNotice_ == LoadNotice::Started) return;
  lastNotice_ = LoadNotice::Started;
  platform::Dictionary info;
  info.set(kLTKOAuth2WebViewKey, platform::Value(std::static_pointer_cast<platform::Object>(
                                     std::make_shared<LTKOAuth2WebViewObject>(webView_))));
  platform::NotificationCenter::defaultCenter().post(kLTKOAuth2WebViewStartedLoading, this, platform::Value(info));
}

void LTKOAuth2ViewControllerTouch::notifyStopped(const char* kind) {
  // A stop is posted only after a posted start, so viewWillDisappear and failures cannot post a
  // stop twice. The kind says how the load ended.
  if (lastNotice_ != LoadNotice::Started) return;
  lastNotice_ = LoadNotice::Stopped;
  platform::Dictionary info;
  info.set(kLTKOAuth2WebViewKey, platform::Value(std::static_pointer_cast<platform::Object>(
                                     std::make_shared<LTKOAuth2WebViewObject>(webView_))));
  info.set(kLTKOAuth2WebViewStopKindKey, kind);
  platform::NotificationCenter::defaultCenter().post(kLTKOAuth2WebViewStoppedLoading, this, platform::Value(info));
}

}  // namespace fv
