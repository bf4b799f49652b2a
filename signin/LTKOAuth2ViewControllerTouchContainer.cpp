/*
 * Wraps one provider's sign-in screen: it builds the screen with the scope, client ID and secret
 * read from the app bundle. On completion it keeps the resulting authentication, saves the profile
 * and tokens through PrefUserInfo and tells the delegate. A new sign-in first signs out: it
 * revokes the old token when it came from the provider named by kLTKLumoProviderName and removes
 * the stored keychain item. The screen's completion holds the container only weakly, so a
 * container released during sign-in gets no callback.
 */
#include "signin/LTKOAuth2ViewControllerTouchContainer.h"

#include "data/prefs/PrefUserInfo.h"
#include "http/LTKOAuth2SignIn.h"
#include "platform/core/Log.h"
#include "platform/device/Bundle.h"

namespace fv {

namespace {

// The deployment's client when its bundle configures none. The secret has
// no such value: it comes from the deployment's own configuration only.
constexpr const char* kContainerDefaultClientID =
    "418031295706-k3q8v1m5n0p7r2t9w4x6z8b1c3d5f7h9.apps.lumousercontent.example";

// A missing, non-string or empty bundle value counts as absent; for example, an empty client ID
// entry still yields the default.
std::string containerSetting(const char* key, const char* fallback) {
  const platform::Value value = platform::Bundle::main().objectForInfoDictionaryKey(key);
  if (value.isString() && !value.asString().empty()) return value.asString();
  return fallback;
}

// A profile that carries an empty address gave none.
platform::OptionalText containerEmail(const LTKOAuth2Authentication& auth) {
  auto email = auth.userAccount();
  if (email && email->empty()) email.reset();
  return email;
}

}  // namespace

std::shared_ptr<LTKOAuth2ViewControllerTouch> LTKOAuth2ViewControllerTouchContainer::viewController(
    std::weak_ptr<Delegate> delegate) {
  // Returns only the screen; the container itself is handed to the screen as `me`.
  return initWithDelegate(std::move(delegate))->signInToLumo();
}

std::shared_ptr<LTKOAuth2ViewControllerTouchContainer> LTKOAuth2ViewControllerTouchContainer::initWithDelegate(
    std::weak_ptr<Delegate> delegate) {
  // It must be owned by a shared_ptr, because signInToLumo calls shared_from_this, which fails on
  // an object that no shared_ptr owns.
  std::shared_ptr<LTKOAuth2ViewControllerTouchContainer> container(new LTKOAuth2ViewControllerTouchContainer);
  container->setDelegate(std::move(delegate));
  return container;
}

std::string LTKOAuth2ViewControllerTouchContainer::scope() {
  return LTKOAuth2Authentication::scopeWithStrings(
      {LTKOAuth2SignIn::lumoProfileScope(), LTKOAuth2SignIn::lumoEmailScope()});
}

std::string LTKOAuth2ViewControllerTouchContainer::clientID() {
  return containerSetting(kLTKOAuth2ClientIDInfoKey, kContainerDefaultClientID);
}

std::string LTKOAuth2ViewControllerTouchContainer::clientSecret() {
  // An empty secret is still returned after the log line; the sign-in is attempted anyway.
  const std::string secret = containerSetting(kLTKOAuth2ClientSecretInfoKey, "");
  if (secret.empty())
    platform::logfOnce("LTKOAuth2ViewControllerTouchContainer: %@ is not configured: the provider will refuse the sign-in",
                       kLTKOAuth2ClientSecretInfoKey);
  return secret;
}

// Signed in only with an authentication that can still authorize; a cleared or failed one counts
// as signed out.
bool LTKOAuth2ViewControllerTouchContainer::isSignedIn() const { return auth_ && auth_->canAuthorize(); }

std::shared_ptr<LTKOAuth2ViewControllerTouch> LTKOAuth2ViewControllerTouchContainer::signInToLumo() {
  // Any previous session is ended first, so a new sign-in never runs on an old token.
  signOut();
  auto me = shared_from_this();
  auto screen = LTKOAuth2ViewControllerTouch::controllerWithScope(
      scope(), clientID(), clientSecret(), std::nullopt, me,
      [weak = weak_from_this()](LTKOAuth2ViewControllerTouch& finishedScreen,
                                const std::shared_ptr<LTKOAuth2Authentication>& auth,
                                const std::optional<platform::Error>& error) {
        // A container already released is simply not called.
        if (auto container = weak.lock()) container->viewControllerFinished(finishedScreen, auth, error);
      });
  screen->signIn()->setAdditionalAuthorizationParameters(platform::Dictionary{{"hl", "en"}});
  screen->signIn()->setShouldFetchLumoUserProfile(true);
  screen->setInitialHTMLString(std::string(kLTKOAuth2ContainerLoadingPage));
  // The delegate hears of the start only after the screen is fully configured.
  if (auto delegate = delegate_.lock()) delegate->ltkOAuth2ViewControllerTouchContainerDelegateOnStartLogin();
  return screen;
}

void LTKOAuth2ViewControllerTouchContainer::signOut() {
  if (auth_ && auth_->serviceProvider() == std::string(kLTKLumoProviderName)) {
    // Revoked only for that provider; the keychain item below is removed in every case, even with
    // no auth.
    LTKOAuth2ViewControllerTouch::revokeTokenForLumoAuthentication(auth_);
  }
  (void)LTKOAuth2ViewControllerTouch::removeAuthFromKeychainForName(kLTKOAuth2ContainerKeychainItemName);
  auth_.reset();
}

void LTKOAuth2ViewControllerTouchContainer::viewControllerFinished(
    LTKOAuth2ViewControllerTouch&, const std::shared_ptr<LTKOAuth2Authentication>& auth,
    const std::optional<platform::Error>& error) {
  // Any error drops the authentication even when one came with it, so isSignedIn alone decides
  // success or failure below.
  auth_ = error ? nullptr : auth;
  // saveUserInfo writes nothing when not signed in, so a failed sign-in leaves the stored user as
  // it was.
  saveUserInfo();
  auto delegate = delegate_.lock();
  // The state is saved even when no delegate remains to be told.
  if (!delegate) return;
  // An empty address reaches the delegate as no address.
  if (isSignedIn()) delegate->ltkOAuth2ViewControllerTouchContainerDelegateOnSuccessLogin(containerEmail(*auth_));
  else delegate->ltkOAuth2ViewControllerTouchContainerDelegateOnFailLogin();
}

void LTKOAuth2ViewControllerTouchContainer::saveUserInfo() {
  if (!isSignedIn()) return;
  PrefUserInfo::Fields fields;
  fields.uid = auth_->userID();
  fields.accessToken = auth_->accessToken();
  fields.refreshToken = auth_->refreshToken();
  fields.email = containerEmail(*auth_);
  fields.name = auth_->userName();
  fields.familyName = auth_->userFamillyName();
  // The middle name is always stored as absent.
  fields.middleName = std::nullopt;
  fields.givenName = auth_->userGivenName();
  fields.picturePath = auth_->userPicturePath();
  fields.link = auth_->userLink();
  // PrefUserInfo keeps the tokens in its secure store; nothing else here
  // may write them anywhere.
  PrefUserInfo::sharedInstance()->writeUserAccount(auth_->userAccount().value_or(""), kLTKOAuth2ContainerLoginType,
                                                   fields);
}

}  // namespace fv
