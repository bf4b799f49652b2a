/*
 * Implements the facade by keeping a manual token cache, mirroring its two properties through
 * observers installed at creation, and rebuilding the session from that cache whenever a token or
 * date was set since the last rebuild. Login runs through `authorize`, whose session completion
 * handler ends in `pzDialogLogin` or `pzDialogNotLogin`, and these tell the session delegate.
 * Every REST and graph request first rebuilds the session if flagged, then may start a token
 * extension, whose reply comes back to `didLoad` or `didFailWithError`. Dialogs get fixed
 * parameters added and, for app requests to cached recipients, load invisibly. Instances must come
 * from `create`, since the observers need `weak_from_this`.
 */
#include "social/views/Plaza.h"

#include <cmath>
#include <utility>

#include "platform/core/Clock.h"
#include "platform/core/Json.h"
#include "social/base/PZError.h"
#include "social/base/PZLogger.h"
#include "social/base/PZUtility.h"
#include "social/session/PZAccessTokenData.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionTokenCachingStrategy.h"
#include "social/views/PZFrictionlessRecipientCache.h"
#include "social/views/PZFrictionlessRequestSettings.h"
#include "social/views/PZLoginDialog.h"

namespace fv {

namespace {

// Session validity and the age of the token are both measured against the current platform clock,
// so they share one time source.
platform::Date plazaNow() { return platform::Clock::current()->now(); }

// A reply's member as plain data (graph objects give what they hold).
platform::Value plazaReplyMember(const platform::Value& reply, std::string_view key) {
  // A non-object value is indexed as it is; an object that gives no JSON form is replaced by an
  // empty Value before the lookup.
  platform::Value plain = reply;
  if (reply.isObject()) {
    auto representable = std::dynamic_pointer_cast<platform::JsonRepresentable>(reply.asObject());
    plain = representable ? representable->jsonValue() : platform::Value();
  }
  return plain[key];
}

}  // namespace

std::shared_ptr<Plaza> Plaza::create(std::string appId, std::optional<std::string> urlSchemeSuffix,
                                     std::weak_ptr<PZSessionDelegate> delegate) {
  // The constructor is private so the facade is always owned by a shared_ptr before
  // `observeTokenCache` takes `weak_from_this`; `tokenCaching_` must be assigned before that call
  // because the observers subscribe to it.
  std::shared_ptr<Plaza> plaza(new Plaza());
  plaza->frictionlessRequestSettings_ = PZFrictionlessRequestSettings::create();
  plaza->tokenCaching_ = std::make_shared<PZSessionManualTokenCachingStrategy>();
  plaza->appId_ = std::move(appId);
  plaza->sessionDelegate_ = std::move(delegate);
  plaza->urlSchemeSuffix_ = std::move(urlSchemeSuffix);
  plaza->observeTokenCache();
  return plaza;
}

Plaza::~Plaza() {
  // Detaching the running extension request means a late reply is not delivered to the destroyed
  // facade; clearing the subscriptions stops cache notifications reaching it.
  if (auto request = requestExtendingAccessToken_.lock()) request->setDelegate(nullptr);
  cacheObservers_.clear();
  if (pzDialog_) pzDialog_->setDelegate({});
}

void Plaza::observeTokenCache() {
  // The facade's properties announce each change of the cache: will-change
  // before it, did-change after.
  std::weak_ptr<Plaza> weak = weak_from_this();
  // Will-change opens a change on the mirror with the incoming value and parks it; did-change
  // stores and finishes the parked change, so mirror observers see the same will/did pair as the
  // cache. A did-change with nothing parked is ignored. The change is moved out and the slot reset
  // before `store`/`finish`, so a change begun from inside `finish` finds the slot empty.
  cacheObservers_.push_back(tokenCaching_->accessTokenProperty().onWillChange(
      [weak](const std::optional<std::string>&, const std::optional<std::string>& value) {
        if (auto plaza = weak.lock()) plaza->accessTokenChange_.emplace(plaza->accessToken_.beginChange(value));
      }));
  cacheObservers_.push_back(tokenCaching_->accessTokenProperty().onDidChange(
      [weak](const std::optional<std::string>&, const std::optional<std::string>&) {
        auto plaza = weak.lock();
        if (!plaza || !plaza->accessTokenChange_) return;
        auto change = std::move(*plaza->accessTokenChange_);
        plaza->accessTokenChange_.reset();
        change.store();
        change.finish();
      }));
  cacheObservers_.push_back(tokenCaching_->expirationDateProperty().onWillChange(
      [weak](const std::optional<platform::Date>&, const std::optional<platform::Date>& value) {
        if (auto plaza = weak.lock()) plaza->expirationChange_.emplace(plaza->expiration_.beginChange(value));
      }));
  cacheObservers_.push_back(tokenCaching_->expirationDateProperty().onDidChange(
      [weak](const std::optional<platform::Date>&, const std::optional<platform::Date>&) {
        auto plaza = weak.lock();
        if (!plaza || !plaza->expirationChange_) return;
        auto change = std::move(*plaza->expirationChange_);
        plaza->expirationChange_.reset();
        change.store();
        change.finish();
      }));
}

// --- The token

std::optional<std::string> Plaza::accessToken() const { return tokenCaching_->accessToken(); }

void Plaza::setAccessToken(std::optional<std::string> token) {
  // The token is registered with log redaction before it reaches the cache, so logging triggered
  // by storing it already masks it; a null or empty token is not registered. The flag makes the
  // next request rebuild the session.
  if (token && !token->empty()) PZLogger::registerStringToReplace(*token, kPZAccessTokenReplacement);
  tokenCaching_->setAccessToken(std::move(token));
  hasUpdatedAccessToken_ = true;
}

std::optional<platform::Date> Plaza::expirationDate() const { return tokenCaching_->expirationDate(); }

void Plaza::setExpirationDate(std::optional<platform::Date> date) {
  tokenCaching_->setExpirationDate(date);
  hasUpdatedAccessToken_ = true;
}

// --- Login and the session

std::shared_ptr<PZSession> Plaza::makeSession(std::vector<std::string> permissions) {
  return PZSession::create(appId_, std::move(permissions), urlSchemeSuffix_, tokenCaching_);
}

void Plaza::authorize(std::vector<std::string> permissions) {
  // The old session is closed and dropped, and the cache cleared, so the new session opens without
  // the previous token.
  if (session_) session_->close();
  session_.reset();
  tokenCaching_->clearToken();
  session_ = makeSession(std::move(permissions));
  std::weak_ptr<Plaza> weak = weak_from_this();
  // Captured weakly so a pending login does not keep the facade alive. Open reports success with
  // the session's token and expiry, or an empty string and no date when it has no token data;
  // ClosedLoginFailed reports failure; any other state is ignored.
  session_->openWithCompletionHandler([weak](const std::shared_ptr<PZSession>& session, PZSessionState state,
                                             const std::optional<platform::Error>& error) {
    auto plaza = weak.lock();
    if (!plaza) return;
    if (state == PZSessionState::Open) {
      const auto token = session->accessTokenData();
      plaza->pzDialogLogin(token ? token->accessToken() : std::string(),
                           token ? std::optional<platform::Date>(token->expirationDate()) : std::nullopt, {});
    } else if (state == PZSessionState::ClosedLoginFailed) {
      // The session wraps what the login step reported as its inner error;
      // that one says whether the user cancelled.
      std::optional<platform::Error> cause = error;
      if (error) {
        if (auto inner = platform::errorFromValue(error->userInfo().get(kPZErrorInnerErrorKey))) cause = inner;
      }
      const platform::Dictionary info = cause ? cause->userInfo() : platform::Dictionary{};
      const platform::Value reason = info.get(kPZErrorLoginFailedReason);
      // Cancelled only when no original error code is present and the reason is missing, not a
      // string, or the inline-cancelled reason. For example, a reason string other than that one,
      // or any original error code, gives "not cancelled".
      const bool cancelled = !info.contains(kPZErrorLoginFailedOriginalErrorCode) &&
                             (!reason.isString() || reason.asString() == kPZLoginFailedReasonInlineCancelled);
      plaza->pzDialogNotLogin(cancelled);
    }
  });
}

// Uses none of its arguments: it stamps the update time that `shouldExtendAccessToken` measures
// from, then refreshes the frictionless recipients before telling the delegate.
void Plaza::pzDialogLogin(const std::string&, std::optional<platform::Date>, const platform::Dictionary&) {
  lastAccessTokenUpdate_ = plazaNow();
  frictionlessRequestSettings_->reloadRecipientCacheWithPlaza(shared_from_this());
  if (auto delegate = sessionDelegate_.lock()) delegate->pzDidLogin();
}

void Plaza::pzDialogNotLogin(bool cancelled) {
  if (auto delegate = sessionDelegate_.lock()) delegate->pzDidNotLogin(cancelled);
}

bool Plaza::isSessionValid() const {
  const auto token = accessToken();
  const auto expiry = expirationDate();
  // Needs both a token and an expiry strictly after now; an empty-string token still counts as
  // present. An expiry one hour ahead gives 3600 > 0, so valid.
  return token && expiry && expiry->secondsSince(plazaNow()) > 0;
}

bool Plaza::handleOpenURL(const platform::Url& url) {
  // The facade is not told which application opened the URL: an app-bridge
  // reply through it counts as one from an unknown source.
  const std::string unknownSource;
  // Without a session no URL is handled and the answer is false.
  return session_ && session_->handleOpenURL(url, unknownSource);
}

// A missing suffix is passed as the empty string.
std::string Plaza::getOwnBaseUrl() const { return PZUtility::stringAppBaseUrlFromAppId(appId_, urlSchemeSuffix_.value_or("")); }

void Plaza::invalidateSession() {
  // The session is closed but `session_` is kept; passing a null value empties the recipient
  // cache.
  if (session_) session_->close();
  tokenCaching_->clearToken();
  PZUtility::deletePlazaCookies();
  frictionlessRequestSettings_->updateRecipientCacheWithRecipients(platform::Value());
}

void Plaza::logout() { logout(nullptr); }

void Plaza::logout(const std::shared_ptr<PZSessionDelegate>& other) {
  invalidateSession();
  auto delegate = sessionDelegate_.lock();
  // The session delegate is told first; `other` is told only when it is a different object, so
  // nobody hears the logout twice, and it is still told when the session delegate is gone.
  if (delegate) delegate->pzDidLogout();
  if (other && other != delegate) other->pzDidLogout();
}

void Plaza::updateSessionIfTokenUpdated() {
  // Runs once per batch of setter calls: the flag is cleared before rebuilding. The new session
  // inherits the old token's permissions, or none when the old session or its token data is
  // absent.
  if (!hasUpdatedAccessToken_) return;
  hasUpdatedAccessToken_ = false;
  std::vector<std::string> permissions;
  if (session_) {
    if (auto token = session_->accessTokenData()) permissions = token->permissions().value_or(std::vector<std::string>{});
    session_->close();
  }
  session_ = makeSession(std::move(permissions));
  session_->openWithCompletionHandler(nullptr);
}

// --- Extending the token

bool Plaza::shouldExtendAccessToken() const {
  if (!isSessionValid()) return false;
  // Whole hours since the last update.
  const double hours = std::floor(plazaNow().secondsSince(lastAccessTokenUpdate_) / 3600.0);
  return hours > 23;
}

void Plaza::extendAccessTokenIfNeeded() {
  if (shouldExtendAccessToken()) extendAccessToken();
}

void Plaza::extendAccessToken() {
  // The flag is set before the request is built because `requestWithParams` itself calls
  // `extendAccessTokenIfNeeded`; that nested call returns here at once instead of recursing. Only
  // a weak reference to the request is kept.
  if (isExtendingAccessToken_) return;
  isExtendingAccessToken_ = true;
  requestExtendingAccessToken_ =
      requestWithParams(platform::Dictionary{{"method", "auth.extendSSOAccessToken"}}, shared_from_this());
}

void Plaza::didLoad(PZRequest&, const platform::Value& result) {
  // The state is cleared before the reply is checked, so an unusable reply still lets a later
  // extension start.
  isExtendingAccessToken_ = false;
  requestExtendingAccessToken_.reset();
  const platform::Value token = plazaReplyMember(result, "access_token");
  const platform::Value expiresAt = plazaReplyMember(result, "expires_at");
  // The reply is dropped unless the token is a non-empty string and `expires_at` is present.
  if (!token.isString() || token.asString().empty() || expiresAt.isNull()) return;
  // Known to the log's redaction before anything can write it.
  PZLogger::registerStringToReplace(token.asString(), kPZAccessTokenReplacement);
  const long long seconds =
      expiresAt.isString() ? PZDialog::integerValue(expiresAt.asString()) : static_cast<long long>(expiresAt.asInt());
  const platform::Date expiry =
      seconds == 0 ? platform::kDistantFuture : platform::Date::fromSeconds(static_cast<double>(seconds));
  setAccessToken(token.asString());
  setExpirationDate(expiry);
  lastAccessTokenUpdate_ = plazaNow();
  // The setters flagged a rebuild; doing it now puts the extended token into a fresh session
  // before the delegate hears of it.
  updateSessionIfTokenUpdated();
  if (auto delegate = sessionDelegate_.lock()) delegate->pzDidExtendToken(token.asString(), expiry);
}

void Plaza::didFailWithError(PZRequest&, const platform::Error&) {
  // A failure leaves the token as it was; the next request can start another extension.
  isExtendingAccessToken_ = false;
  requestExtendingAccessToken_.reset();
}

// --- Requests

std::shared_ptr<PZRequest> Plaza::startRequest(std::shared_ptr<PZRequest> request,
                                               const std::shared_ptr<PZRequestDelegate>& delegate) {
  // The delegate is set before starting so no reply can arrive without it.
  request->setDelegate(delegate);
  request->startWithCompletionHandler(nullptr);
  return request;
}

std::shared_ptr<PZRequest> Plaza::requestWithParams(platform::Dictionary params,
                                                    const std::shared_ptr<PZRequestDelegate>& delegate) {
  const platform::Value method = params.get("method");
  // "method" must be a non-empty string; it is removed so it is not sent as a parameter, and REST
  // calls made this way are always GET.
  if (!method.isString() || method.asString().empty()) {
    PZLogger::singleShotLogEntry(kPZLoggingBehaviorDeveloperErrors, "API Method must be specified");
    return nullptr;
  }
  const std::string name = method.asString();
  params.remove("method");
  return requestWithMethodName(name, std::move(params), "GET", delegate);
}

std::shared_ptr<PZRequest> Plaza::requestWithMethodName(std::string methodName, platform::Dictionary params,
                                                        std::string httpMethod,
                                                        const std::shared_ptr<PZRequestDelegate>& delegate) {
  // The session is rebuilt before any extension starts, so both the extension and this request use
  // it; the extension request is started before the caller's.
  updateSessionIfTokenUpdated();
  extendAccessTokenIfNeeded();
  return startRequest(PZRequest::forRestMethod(session_, std::move(methodName), params, std::move(httpMethod)),
                      delegate);
}

std::shared_ptr<PZRequest> Plaza::requestWithGraphPath(std::string graphPath,
                                                       const std::shared_ptr<PZRequestDelegate>& delegate) {
  return requestWithGraphPath(std::move(graphPath), platform::Dictionary{}, "GET", delegate);
}

std::shared_ptr<PZRequest> Plaza::requestWithGraphPath(std::string graphPath, platform::Dictionary params,
                                                       const std::shared_ptr<PZRequestDelegate>& delegate) {
  return requestWithGraphPath(std::move(graphPath), std::move(params), "GET", delegate);
}

std::shared_ptr<PZRequest> Plaza::requestWithGraphPath(std::string graphPath, platform::Dictionary params,
                                                       std::string httpMethod,
                                                       const std::shared_ptr<PZRequestDelegate>& delegate) {
  // Same order as the REST path: rebuild, possibly extend, then start the request on `session_`.
  updateSessionIfTokenUpdated();
  extendAccessTokenIfNeeded();
  return startRequest(std::make_shared<PZRequest>(session_, std::move(graphPath), params, std::move(httpMethod)),
                      delegate);
}

// --- Dialogs

std::shared_ptr<PZDialog> Plaza::dialog(const std::string& action, std::weak_ptr<PZDialogDelegate> delegate) {
  return dialog(action, platform::Dictionary{}, std::move(delegate));
}

std::shared_ptr<PZDialog> Plaza::dialog(const std::string& action, platform::Dictionary params,
                                        std::weak_ptr<PZDialogDelegate> delegate) {
  const std::string serverURL = PZUtility::dialogBaseURL() + action;
  // These three are set after the caller's parameters and so override any the caller passed.
  params.set("display", "touch");
  params.set("sdk", "2");
  params.set("redirect_uri", "pzconnect://success");

  std::shared_ptr<PZDialog> shown;
  if (action == "oauth") {
    params.set("response_type", "token");
    // The caller's delegate is not used for "oauth": the login dialog reports to the facade.
    shown = PZLoginDialog::create(serverURL, std::move(params),
                                  std::static_pointer_cast<PZLoginDialogDelegate>(shared_from_this()));
  } else {
    params.set("app_id", appId_);
    if (isSessionValid()) {
      const std::string token = *accessToken();
      // The token is sent percent-unescaped, or as stored when unescaping fails.
      params.set("access_token", platform::percentUnescape(token).value_or(token));
      extendAccessTokenIfNeeded();
    }
    bool invisible = false;
    if (action == "apprequests" && isFrictionlessRequestsEnabled()) {
      params.set("frictionless", "1");
      params.set("get_frictionless_recipients", "1");
      if (params.contains("to")) {
        // Invisible only when "to" is given and every recipient it names is in the recipient
        // cache.
        invisible = frictionlessRecipientsAllEnabled(*frictionlessRequestSettings_,
                                                     frictionlessRecipientsOfTo(params.get("to")));
      }
    }
    shown = PZDialog::create(serverURL, std::move(params), invisible, frictionlessRequestSettings_, std::move(delegate));
  }
  // The last dialog shown is kept alive here; the destructor detaches its delegate.
  pzDialog_ = shown;
  shown->show();
  return shown;
}

// --- Frictionless requests

void Plaza::enableFrictionlessRequests() { frictionlessRequestSettings_->enableWithPlaza(shared_from_this()); }

void Plaza::reloadFrictionlessRecipientCache() {
  frictionlessRequestSettings_->reloadRecipientCacheWithPlaza(shared_from_this());
}

// These queries and the two calls above only forward to the settings object shared with every
// non-login dialog.
bool Plaza::isFrictionlessRequestsEnabled() const { return frictionlessRequestSettings_->enabled(); }

bool Plaza::isFrictionlessEnabledForRecipient(const std::string& recipient) const {
  return frictionlessRequestSettings_->isFrictionlessEnabledForRecipient(recipient);
}

bool Plaza::isFrictionlessEnabledForRecipients(const platform::Array& recipients) const {
  return frictionlessRequestSettings_->isFrictionlessEnabledForRecipients(recipients);
}

}  // namespace fv
