/*
 * Drives an OAuth2 authorization-code sign-in against an authentication object. startSigningIn may
 * widen the scope, builds the authorization URL with query parameters, and hands the request to
 * the web-request handler. The page then reports back through titleChanged,
 * requestRedirectedToRequest, windowWasClosed or loadFailedWithError. A code or error from the
 * page goes to authCodeObtained, which starts the token exchange. For this provider the sign-in
 * may then read user info, from the id_token or from the user info endpoint, before
 * finishSignInWithError calls the finished handler. hasHandledCallback_, pendingFetcher_ and the
 * two handlers are the shared state these steps guard. A reachability watch on the authorization
 * host posts network lost and found notifications while the page is open.
 */
#include "http/LTKOAuth2SignIn.h"

#include <algorithm>

#include "platform/core/Data.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/security/Encoding.h"

namespace fv {

using platform::Dictionary;
using platform::Error;
using platform::OptionalText;
using platform::Url;
using platform::Value;

namespace {

Url signInHostUrl(const char* host, std::string_view path) {
  // The host and path are fixed constants, so the parse result is dereferenced without a check.
  return *Url::parse("https://" + std::string(host) + std::string(path));
}

bool signInHasText(const OptionalText& text) { return text && !text->empty(); }

// A profile member as text: strings as they are, numbers in their text
// form; none when absent or null.
OptionalText profileText(const Dictionary& profile, std::string_view key) {
  const Value& value = profile.get(key);
  // Arrays and dictionaries give none, as does null. Numbers and booleans fall through to their
  // description text.
  if (value.isNull() || value.isArray() || value.isDictionary()) return std::nullopt;
  return value.isString() ? value.asString().str() : value.description();
}

// A flag sent as a boolean, or as text read the usual way ("true", "yes",
// or a number other than zero).
OptionalText profileFlag(const Dictionary& profile, std::string_view key) {
  const Value& value = profile.get(key);
  // Any present value yields "1" or "0". Values that are neither strings nor numbers give "0".
  if (value.isNull()) return std::nullopt;
  bool flag = false;
  if (value.isString()) {
    // Example: " Yes " becomes "yes" and gives "1"; "0" parses to zero and gives "0"; "false"
    // gives "0".
    const std::string text = platform::toLowerAscii(platform::trim(value.asString()));
    const auto number = platform::parseInt64(text);
    flag = text.starts_with('y') || text.starts_with('t') || (number && *number != 0);
  } else if (value.isNumber()) {
    // Booleans count as numbers here, so a true boolean gives "1".
    flag = value.isBool() ? value.asBool() : value.asDouble() != 0.0;
  }
  return std::string(flag ? "1" : "0");
}

bool sameHostAndPath(const Url& a, const Url& b) {
  // Host compares without case and path exactly; scheme, port and query are ignored.
  return platform::equalsIgnoringCase(a.host(), b.host()) && a.path() == b.path();
}

}  // namespace

// --- The provider.

Url LTKOAuth2SignIn::lumoAuthorizationURL() { return signInHostUrl(kLTKLumoAccountsHost, "/o/oauth2/auth"); }
Url LTKOAuth2SignIn::lumoTokenURL() { return signInHostUrl(kLTKLumoAccountsHost, "/o/oauth2/token"); }
Url LTKOAuth2SignIn::lumoRevocationURL() { return signInHostUrl(kLTKLumoAccountsHost, "/o/oauth2/revoke"); }
Url LTKOAuth2SignIn::lumoUserInfoURL() { return signInHostUrl(kLTKLumoApiHost, "/oauth2/v3/userinfo"); }
std::string LTKOAuth2SignIn::lumoEmailScope() {
  return signInHostUrl(kLTKLumoApiHost, "/auth/userinfo.email").absoluteString();
}
std::string LTKOAuth2SignIn::lumoProfileScope() {
  return signInHostUrl(kLTKLumoApiHost, "/auth/userinfo.profile").absoluteString();
}

std::shared_ptr<LTKOAuth2Authentication> LTKOAuth2SignIn::standardLumoAuthenticationForScope(
    OptionalText scope, OptionalText clientID, OptionalText clientSecret) {
  // Uses the token URL and the native-client redirect URI. The scope is set afterwards and may
  // still be widened by addScopeForLumoUserInfo.
  auto auth = LTKOAuth2Authentication::authenticationWithServiceProvider(std::string(kLTKLumoProviderName),
                                                                         lumoTokenURL(), nativeClientRedirectURI(),
                                                                         std::move(clientID), std::move(clientSecret));
  auth->setScope(std::move(scope));
  return auth;
}

// --- Life.

std::shared_ptr<LTKOAuth2SignIn> LTKOAuth2SignIn::create(std::shared_ptr<LTKOAuth2Authentication> authentication,
                                                         Url authorizationURL, WebRequestHandler webRequest,
                                                         FinishedHandler finished) {
  // The callbacks call shared_from_this and weak_from_this, which need the object to be owned by a
  // shared_ptr, so construction goes through here.
  return std::shared_ptr<LTKOAuth2SignIn>(new LTKOAuth2SignIn(std::move(authentication), std::move(authorizationURL),
                                                              std::move(webRequest), std::move(finished)));
}

LTKOAuth2SignIn::LTKOAuth2SignIn(std::shared_ptr<LTKOAuth2Authentication> authentication, Url authorizationURL,
                                 WebRequestHandler webRequest, FinishedHandler finished)
    : authentication_(std::move(authentication)),
      authorizationURL_(std::move(authorizationURL)),
      webRequest_(std::move(webRequest)),
      finished_(std::move(finished)) {
  // Only a subdomain matches, because of the leading dot. Example: if the domain were d.com, host
  // "A.d.com" lowercases to "a.d.com" and matches, while "d.com" itself does not.
  shouldFetchLumoUserEmail_ =
      platform::toLowerAscii(authorizationURL_.host()).ends_with(std::string(".") + kLTKLumoDomain);
}

LTKOAuth2SignIn::~LTKOAuth2SignIn() { stopReachabilityCheck(); }

bool LTKOAuth2SignIn::startSigningIn() {
  addScopeForLumoUserInfo();
  startWebRequest();
  // Always reports true. Failures arrive later through the finished handler.
  return true;
}

void LTKOAuth2SignIn::cancelSigningIn() {
  stopPendingFetcher();
  authentication_->stopAuthorization();
  // Runs while webRequest_ is still set, so the page handler gets its close call. The handlers are
  // then cleared, so finished is never called after a cancel.
  closeTheWindow();
  webRequest_ = nullptr;
  finished_ = nullptr;
}

// --- The page request.

void LTKOAuth2SignIn::addScopeForLumoUserInfo() {
  auto add = [this](const std::string& wanted) {
    const OptionalText scope = authentication_->scope();
    // With no scope at all, nothing is added.
    if (!scope) return;
    const auto words = platform::split(*scope, " ");
    // Scope words are split on single spaces; a scope already containing the wanted word is left
    // as it is.
    if (std::find(words.begin(), words.end(), wanted) != words.end()) return;
    // An empty scope becomes the wanted scope alone. Otherwise the wanted scope is joined to the
    // existing text, e.g. "a b" plus the email scope.
    authentication_->setScope(scope->empty() ? wanted : LTKOAuth2Authentication::scopeWithStrings({*scope, wanted}));
  };
  if (shouldFetchLumoUserEmail_) add(lumoEmailScope());
  if (shouldFetchLumoUserProfile_) add(lumoProfileScope());
}

Dictionary LTKOAuth2SignIn::parametersForWebRequest() const {
  const OptionalText clientID = authentication_->clientID();
  const OptionalText redirectURI = authentication_->redirectURI();
  Dictionary parameters;
  // Without both a client ID and a redirect URI, no parameters are sent at all.
  if (!signInHasText(clientID) || !signInHasText(redirectURI)) return parameters;
  parameters.set("response_type", "code");
  parameters.set("client_id", *clientID);
  if (auto scope = authentication_->scope(); signInHasText(scope)) parameters.set("scope", *scope);
  parameters.set("redirect_uri", *redirectURI);
  // Set last, so an additional parameter with a standard name overrides the standard value.
  for (const auto& [key, value] : additionalAuthorizationParameters_) parameters.set(key, value);
  return parameters;
}

platform::UrlRequest LTKOAuth2SignIn::mutableURLRequestWithURL(const Url& url, std::string_view paramString) {
  // With no parameters, the URL is used unchanged.
  if (paramString.empty()) return platform::UrlRequest(url);
  std::string text = url.scheme() + "://" + url.host();
  if (url.port()) text.append(":").append(std::to_string(*url.port()));
  text += url.path() + "?";
  if (url.query()) text += *url.query() + "&";
  text += paramString;
  auto built = Url::parse(text);
  // If the rebuilt text does not parse, the request falls back to the bare URL without the
  // parameters.
  return platform::UrlRequest(built ? *built : url);
}

void LTKOAuth2SignIn::startWebRequest() {
  const std::string params = LTKOAuth2Authentication::encodedQueryParametersForDictionary(parametersForWebRequest());
  platform::UrlRequest request = mutableURLRequestWithURL(authorizationURL_, params);
  if (webRequest_) {
    // The copy keeps the callable alive even if the handler clears webRequest_ by cancelling or
    // finishing.
    auto show = webRequest_;  // the handler may end the sign-in
    show(*this, request);
  }
  // Reachability is watched only after the page has been requested.
  startReachabilityCheck();
}

// --- What the page delivers.

bool LTKOAuth2SignIn::titleChanged(std::string_view title) {
  // Only the text after the last space is read, e.g. a title of "Success code=abc" yields the
  // pairs from "code=abc".
  const auto blank = title.rfind(' ');
  if (blank == std::string_view::npos) return false;
  const auto pairs = LTKOAuth2Authentication::dictionaryWithResponseString(std::string(title.substr(blank + 1)));
  if (!pairs) return false;
  const bool hasCode = !pairs->get("code").asString().empty();
  const bool hasError = !pairs->get("error").asString().empty();
  // A title counts as a callback only when it carries a non-empty code or error.
  if (!hasCode && !hasError) return false;
  // After the first callback, later titles are still reported as recognized but change nothing.
  if (!hasHandledCallback_) {
    takePagePairs(*pairs);
    authCodeObtained();
  }
  return true;
}

bool LTKOAuth2SignIn::requestRedirectedToRequest(const platform::UrlRequest& request) {
  const OptionalText redirectURI = authentication_->redirectURI();
  // The native-client redirect URI is never matched here; that flow is read from the page title
  // instead.
  if (!signInHasText(redirectURI) || *redirectURI == kLTKOAuth2NativeClientRedirectURI) return false;
  const auto redirect = Url::parse(*redirectURI);
  if (!redirect) return false;
  const Url& url = request.url();
  // Host and path are compared when the request URL has both; otherwise the full URL strings must
  // be equal.
  const bool matches = !url.host().empty() && !url.path().empty() ? sameHostAndPath(*redirect, url)
                                                                  : redirect->absoluteString() == url.absoluteString();
  if (!matches) return false;
  if (!hasHandledCallback_) {
    // If the query does not parse, no pairs are taken, but authCodeObtained still runs and reports
    // what the authentication already holds.
    if (auto pairs = LTKOAuth2Authentication::dictionaryWithResponseString(url.query().value_or(""))) {
      takePagePairs(*pairs);
    }
    authCodeObtained();
  }
  return true;
}

void LTKOAuth2SignIn::takePagePairs(const Dictionary& pairs) {
  // Anything else on the page (tokens, profile fields) is not the
  // provider's word: only the token endpoint and user info are.
  Dictionary taken;
  // Only code and error are passed on from the page.
  for (const char* key : {"code", "error"}) {
    if (const Value* value = pairs.find(key)) taken.set(key, *value);
  }
  authentication_->setKeysForResponseDictionary(taken);
}

void LTKOAuth2SignIn::authCodeObtained() {
  // Set first, so a callback arriving while the window closes or the fetch begins is ignored.
  hasHandledCallback_ = true;
  if (webRequest_) closeTheWindow();

  std::optional<Error> error;
  if (signInHasText(authentication_->code())) {
    auto self = shared_from_this();
    // The callback holds a strong reference to the sign-in, keeping it alive until the exchange
    // ends.
    pendingFetcher_ = authentication_->beginTokenFetch([self](LTKOAuth2Authentication&,
                                                              const std::shared_ptr<LTKHTTPFetcher>& fetcher,
                                                              const std::optional<Error>& e) {
      if (fetcher) self->tokenExchangeFinished(e);  // a failed begin is handled below
    });
    // A begin that returns no fetcher ends the sign-in with fetcher-domain code -1.
    if (!pendingFetcher_) error = Error(kLTKHTTPFetcherStatusDomain, -1);
    // Posted whenever a code was obtained, before the exchange has finished.
    platform::NotificationCenter::defaultCenter().post(kLTKOAuth2UserSignedIn, this);
  } else {
    Dictionary info;
    if (auto text = authentication_->errorString(); signInHasText(text)) info.set(kLTKOAuth2ErrorMessageKey, *text);
    // No code means authorization failed; the provider's error text, when present, travels in the
    // error's info.
    error = Error(kLTKOAuth2ErrorDomain, static_cast<long>(LTKOAuth2ErrorCode::AuthorizationFailed), std::move(info));
  }
  if (error) finishSignInWithError(error);
}

void LTKOAuth2SignIn::closeTheWindow() {
  stopReachabilityCheck();
  if (webRequest_) {
    auto close = webRequest_;
    // An empty request tells the page handler to close its window.
    close(*this, std::nullopt);
  }
}

void LTKOAuth2SignIn::tokenExchangeFinished(const std::optional<Error>& error) {
  pendingFetcher_.reset();
  // User info is fetched only after a successful exchange, when email or profile is wanted and the
  // provider is this one. Otherwise the sign-in ends here with the exchange's result.
  if (!error && (shouldFetchLumoUserEmail_ || shouldFetchLumoUserProfile_) &&
      authentication_->serviceProvider() == OptionalText(kLTKLumoProviderName)) {
    fetchLumoUserInfo();
  } else {
    finishSignInWithError(error);
  }
}

void LTKOAuth2SignIn::fetchLumoUserInfo() {
  // When the profile is not wanted, the id_token's middle part may supply the claims without a
  // network request.
  if (!shouldFetchLumoUserProfile_) {
    const Value idToken = authentication_->parameters().get("id_token");
    const auto parts = platform::split(idToken.asString(), ".");
    if (idToken.isString() && parts.size() == 3) {
      if (auto claims = decodeWebSafeBase64(parts[1]); claims && !claims->empty()) {
        updateLumoUserInfoWithData(std::make_shared<const platform::Bytes>(std::move(*claims)));
        // Finishes early only when both the user ID and the account are now known. Otherwise it
        // falls through to the user info fetch.
        if (signInHasText(authentication_->userID()) && signInHasText(authentication_->userAccount())) {
          finishSignInWithError(std::nullopt);
          return;
        }
      }
    }
  }
  auto fetcher = userInfoFetcherWithAuth(authentication_);
  pendingFetcher_ = fetcher;
  // The completion captures the fetcher weakly, so the closure the fetcher stores does not own the
  // fetcher itself.
  std::weak_ptr<LTKHTTPFetcher> weakFetcher = fetcher;
  fetcher->beginFetchWithCompletionHandler(
      [self = shared_from_this(), weakFetcher](const LTKData& data, const std::optional<Error>& error) {
        self->userInfoFinished(weakFetcher.lock(), data, error);
      });
  authentication_->postFetchStarted(fetcher, kLTKOAuth2FetchTypeUserInfo);
}

void LTKOAuth2SignIn::userInfoFinished(const std::shared_ptr<LTKHTTPFetcher>& fetcher, const LTKData& data,
                                       const std::optional<Error>& error) {
  authentication_->postFetchStopped(fetcher);
  pendingFetcher_.reset();
  // A failed fetch leaves the user info unchanged, but the sign-in still finishes with that error.
  if (!error) updateLumoUserInfoWithData(data);
  finishSignInWithError(error);
}

void LTKOAuth2SignIn::updateLumoUserInfoWithData(const LTKData& data) {
  auto profile = LTKOAuth2Authentication::dictionaryWithJSONData(data);
  // Data that is not a JSON object changes nothing.
  if (!profile) return;
  userProfile_ = profile;
  auto& auth = *authentication_;
  // Every field is overwritten, so a member missing from the profile clears the earlier value.
  auth.setUserID(profileText(*profile, "sub"));
  auth.setUserEmail(profileText(*profile, "email"));
  auth.setUserName(profileText(*profile, "name"));
  auth.setUserFamillyName(profileText(*profile, "family_name"));
  auth.setUserGivenName(profileText(*profile, "given_name"));
  auth.setUserPicturePath(profileText(*profile, "picture"));
  auth.setUserLink(profileText(*profile, "link"));
  auth.setUserEmailIsVerified(profileFlag(*profile, "email_verified"));
}

void LTKOAuth2SignIn::finishSignInWithError(const std::optional<Error>& error) {
  // An ended sign-in takes nothing more from the page: a code that comes
  // after the user left must not start an exchange nobody waits for.
  hasHandledCallback_ = true;
  // Moved out before the call, so finished runs at most once, even if the handler reenters.
  FinishedHandler finished = std::move(finished_);
  finished_ = nullptr;
  // Cleared so that a later closeTheWindow no longer calls the page handler.
  webRequest_ = nullptr;
  if (finished) finished(*this, authentication_, error);
}

void LTKOAuth2SignIn::stopPendingFetcher() {
  // Taken out before stopping, so a reentrant call finds no pending fetcher.
  auto fetcher = std::move(pendingFetcher_);
  pendingFetcher_.reset();
  if (!fetcher) return;
  fetcher->stopFetching();
  authentication_->postFetchStopped(fetcher);
}

// --- The ends from the page.

void LTKOAuth2SignIn::windowWasClosed() {
  stopReachabilityCheck();
  // Ends the sign-in with the window-closed code. The handled flag set by finishing then blocks
  // any code that arrives later.
  finishSignInWithError(Error(kLTKOAuth2ErrorDomain, static_cast<long>(LTKOAuth2ErrorCode::WindowClosed)));
}

bool LTKOAuth2SignIn::loadFailedWithError(const Error& error) {
  const Value& failing = error.userInfo().contains("NSErrorFailingURLKey")
                             ? error.userInfo().get("NSErrorFailingURLKey")
                             : error.userInfo().get(platform::kUrlErrorFailingUrlStringKey);
  const auto url = Url::parse(failing.isString() ? failing.asString().str() : failing.description());
  // Only a failure of the authorization page itself ends the sign-in. Other failures return false
  // for the caller to handle.
  if (!failing.isNull() && url && sameHostAndPath(*url, authorizationURL_)) {
    closeTheWindow();
    finishSignInWithError(error);
    return true;
  }
  return false;
}

// --- Reachability of the provider's host.

void LTKOAuth2SignIn::startReachabilityCheck() {
  // Disabled by a non-positive interval. A watch that is already running is not started twice.
  if (networkLossTimeoutInterval_ <= platform::Duration(0) || reachability_) return;
  auto reachability = platform::Reachability::forHost(authorizationURL_.host());
  if (!reachability) return;
  std::weak_ptr<LTKOAuth2SignIn> weak = weak_from_this();
  if (!reachability->startNotifier([weak](platform::ReachabilityFlags flags) {
        if (auto self = weak.lock()) self->reachabilityChanged(flags);
      })) {
    // If the notifier fails to start, reachability_ stays empty, so a later call can try again.
    return;
  }
  reachability_ = std::move(reachability);
}

void LTKOAuth2SignIn::reachabilityChanged(platform::ReachabilityFlags flags) {
  using namespace platform::ReachabilityFlag;
  // Reachable without needing a connection counts as back online. This cancels any pending timer
  // and posts the found notification only if a loss was posted before.
  if ((flags & Reachable) && !(flags & ConnectionRequired)) {
    if (networkLossTimer_) networkLossTimer_->invalidate();
    networkLossTimer_.reset();
    if (hasNotifiedNetworkLoss_) {
      hasNotifiedNetworkLoss_ = false;
      platform::NotificationCenter::defaultCenter().post(kLTKOAuthNetworkFound, this);
    }
    return;
  }
  // Loss is reported only after the interval passes with no recovery. Example: with a 30 s
  // interval, a drop at 0 s that recovers at 10 s posts nothing.
  if (!networkLossTimer_ && networkLossTimeoutInterval_ > platform::Duration(0) && !hasNotifiedNetworkLoss_) {
    std::weak_ptr<LTKOAuth2SignIn> weak = weak_from_this();
    networkLossTimer_ = platform::RunLoop::current()->schedule(networkLossTimeoutInterval_, [weak] {
      if (auto self = weak.lock()) self->reachabilityTimerFired();
    });
  }
}

void LTKOAuth2SignIn::reachabilityTimerFired() {
  if (!hasNotifiedNetworkLoss_) {
    // Posted once per loss; the found notification resets the flag.
    hasNotifiedNetworkLoss_ = true;
    platform::NotificationCenter::defaultCenter().post(kLTKOAuthNetworkLost, this);
  }
  networkLossTimer_.reset();
}

void LTKOAuth2SignIn::stopReachabilityCheck() {
  // Safe to call repeatedly, because each part is cleared after it is stopped.
  if (networkLossTimer_) networkLossTimer_->invalidate();
  networkLossTimer_.reset();
  if (reachability_) reachability_->stopNotifier();
  reachability_.reset();
}

// --- Class operations.

void LTKOAuth2SignIn::revokeTokenForLumoAuthentication(const std::shared_ptr<LTKOAuth2Authentication>& auth) {
  if (!auth) return;
  const OptionalText refresh = auth->refreshToken();
  // Revokes only a refresh token that can still authorize and belongs to this provider.
  if (signInHasText(refresh) && auth->canAuthorize() && auth->serviceProvider() == OptionalText(kLTKLumoProviderName)) {
    const Url url = lumoRevocationURL();
    // The revocation is sent only over https; otherwise it is logged and skipped.
    if (LTKOAuth2IsSecureEndpoint(url)) {
      platform::UrlRequest request(url);
      request.setHeader("Content-Type", "application/x-www-form-urlencoded");
      request.setHeader("User-Agent", auth->userAgent());
      auto service = auth->fetcherService();
      auto fetcher = service ? service->fetcherWithRequest(request) : LTKHTTPFetcher::fetcherWithRequest(request);
      if (fetcher) {
        // The body is "token=" followed by the encoded refresh token.
        fetcher->setPostData(
            platform::toBytes("token=" + *LTKOAuth2Authentication::encodedOAuthValueForString(refresh)));
        fetcher->setComment("revoke token");
        // A running fetch keeps itself alive: the request goes out even
        // when nobody holds the authorizer any more.
        fetcher->beginFetchWithCompletionHandler([](const LTKData&, const std::optional<Error>&) {});
      }
    } else {
      platform::logf("LTKOAuth2SignIn: refused revocation URL %@, it is not https", url.absoluteString());
    }
  }
  // Runs in every case after the null check, so the authorization is cleared even when no
  // revocation was sent.
  auth->reset();
}

std::shared_ptr<LTKHTTPFetcher> LTKOAuth2SignIn::userInfoFetcherWithAuth(
    const std::shared_ptr<LTKOAuth2Authentication>& auth) {
  platform::UrlRequest request(lumoUserInfoURL());
  const std::string agent = auth->userAgent();
  if (!agent.empty()) request.setHeader("User-Agent", agent);
  request.setHeader("Cache-Control", "no-cache");
  auto service = auth->fetcherService();
  auto fetcher = service ? service->fetcherWithRequest(request) : LTKHTTPFetcher::fetcherWithRequest(request);
  // The authorization is attached, so the user info request carries the access token.
  fetcher->setAuthorizer(auth);
  fetcher->setRetryEnabled(true);
  // Retries are allowed, with waits of up to 15 seconds between them.
  fetcher->setMaxRetryInterval(platform::Duration(15.0));
  fetcher->setComment("user info");
  return fetcher;
}

std::optional<platform::Bytes> LTKOAuth2SignIn::decodeWebSafeBase64(std::string_view text) {
  // Any byte above 0x7f is rejected before decoding.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
    return std::nullopt;
  }
  while (text.ends_with('=')) text.remove_suffix(1);
  // Input made only of padding decodes to empty bytes, which fetchLumoUserInfo then ignores.
  if (text.empty()) return platform::Bytes{};
  return platform::base64Decode(text, platform::Base64Alphabet::UrlSafe, platform::Base64Padding::Unpadded);
}

}  // namespace fv
