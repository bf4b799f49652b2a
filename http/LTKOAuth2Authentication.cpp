/*
 * Implements an OAuth 2.0 authorizer: grant values live in a string-keyed parameter dictionary,
 * token replies (form-encoded or JSON) are merged into it, and requests get an "Authorization:
 * Bearer" header. authorizeRequestArgs either authorizes at once or, when shouldRefreshAccessToken
 * says so, queues the request behind one refresh fetch built by startTokenFetch.
 * tokenFetcherFinished stores the reply, and finishedRefresh drains the queue through
 * authorizeRequestImmediateArgs, which picks the thread for each call back. The recursive
 * paramsMutex_ guards settings and parameters, queueMutex_ (taken first) guards the refresh
 * fetcher and queue, and announcedMutex_ guards the set of announced fetchers.
 */
#include "http/LTKOAuth2Authentication.h"

#include <algorithm>

#include "http/TXJsonParser.h"
#include "platform/core/Clock.h"
#include "platform/core/Data.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/device/Bundle.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Thread.h"

namespace fv {

using platform::Dictionary;
using platform::Error;
using platform::OptionalText;
using platform::Value;

namespace {

// Characters that encodedOAuthValueForString must percent-escape, so that a value holding "&", "="
// or "+" cannot split or change a form pair.
constexpr std::string_view kOAuthEscapedCharacters = "!*'();:@&=+$,/?%#[]";

// An absent value and an empty string both count as missing for the grant and token checks below.
bool isNonEmpty(const OptionalText& text) { return text && !text->empty(); }

// Non-string values such as a numeric expires_in or a boolean are turned into text through
// description(), so they can be read, persisted and form-encoded like strings.
std::string authValueText(const Value& value) { return value.isString() ? value.asString().str() : value.description(); }

}  // namespace

bool LTKOAuth2IsSecureEndpoint(const platform::Url& url) {
  const std::string host = platform::toLowerAscii(url.host());
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "::1";
  // For a loopback host the scheme test is case-sensitive; for any other host the scheme must
  // equal "https" ignoring case.
  if (loopback) return url.scheme() == "http" || url.scheme() == "https";
  return platform::equalsIgnoringCase(url.scheme(), "https");
}

// Packs one authorization request with its call backs and the run loop that should hear the
// answer; error starts empty and is filled during authorization.
std::shared_ptr<LTKOAuth2AuthorizationArgs> LTKOAuth2AuthorizationArgs::argsWithRequest(
    LTKMutableRequest request, LTKFetcherAuthorizationProtocol::FinishedHandler finished,
    LTKFetcherAuthorizationProtocol::CompletionHandler completionHandler, std::shared_ptr<platform::RunLoop> thread) {
  auto args = std::make_shared<LTKOAuth2AuthorizationArgs>();
  args->request = std::move(request);
  args->finished = std::move(finished);
  args->completionHandler = std::move(completionHandler);
  args->thread = std::move(thread);
  return args;
}

// --- Creation.

std::shared_ptr<LTKOAuth2Authentication> LTKOAuth2Authentication::create() {
  // Uses new instead of make_shared because the constructor is protected.
  return std::shared_ptr<LTKOAuth2Authentication>(new LTKOAuth2Authentication());
}

// Each setter takes the value as given, so absent arguments leave the matching field or parameter
// unset.
std::shared_ptr<LTKOAuth2Authentication> LTKOAuth2Authentication::authenticationWithServiceProvider(
    OptionalText serviceProvider, std::optional<platform::Url> tokenURL, OptionalText redirectURI,
    OptionalText clientID, OptionalText clientSecret) {
  auto auth = create();
  auth->setServiceProvider(std::move(serviceProvider));
  auth->setTokenURL(std::move(tokenURL));
  auth->setRedirectURI(std::move(redirectURI));
  auth->setClientID(std::move(clientID));
  auth->setClientSecret(std::move(clientSecret));
  return auth;
}

LTKOAuth2Authentication::~LTKOAuth2Authentication() = default;

// --- Form coding.

std::string LTKOAuth2Authentication::scopeWithStrings(const std::vector<std::string>& scopes) {
  return platform::join(scopes, " ");
}

OptionalText LTKOAuth2Authentication::encodedOAuthValueForString(const OptionalText& text) {
  if (!text) return std::nullopt;
  // Absent input stays absent, so callers that dereference the result must pass a present value,
  // as encodedQueryParametersForDictionary does.
  return platform::percentEscape(*text, kOAuthEscapedCharacters);
}

OptionalText LTKOAuth2Authentication::unencodedOAuthParameterForString(const OptionalText& text) {
  if (!text) return std::nullopt;
  // Returns none when an escape cannot be decoded; dictionaryWithResponseString uses that to drop
  // the pair.
  return platform::percentUnescape(*text);
}

// Sorting makes the output independent of dictionary order. For example, {"scope": "a/b", "Code":
// "1"} sorts to Code, scope and gives "Code=1&scope=a%2Fb".
std::string LTKOAuth2Authentication::encodedQueryParametersForDictionary(const Dictionary& dictionary) {
  std::vector<std::string> keys = dictionary.keys();
  // stable_sort keeps keys that differ only in case, such as "a" and "A", in the order keys() gave
  // them.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::string& a, const std::string& b) { return platform::compareIgnoringCase(a, b) < 0; });
  std::vector<std::string> pairs;
  pairs.reserve(keys.size());
  for (const auto& key : keys) {
    // Both key and value are escaped; authValueText turns non-string values into text first.
    pairs.push_back(*encodedOAuthValueForString(key) + "=" +
                    *encodedOAuthValueForString(authValueText(dictionary.get(key))));
  }
  return platform::join(pairs, "&");
}

// For example, "a=1&&b&c=x=y" gives a="1", b="" and c="x=y": the empty piece is skipped, and only
// the first "=" splits.
std::optional<Dictionary> LTKOAuth2Authentication::dictionaryWithResponseString(const OptionalText& text) {
  if (!text) return std::nullopt;
  Dictionary result;
  for (const auto& piece : platform::split(*text, "&")) {
    if (piece.empty()) continue;
    const auto equals = piece.find('=');
    auto key = unencodedOAuthParameterForString(piece.substr(0, equals));
    // A piece without "=" gets the empty value instead of being dropped.
    auto value =
        equals == std::string::npos ? OptionalText("") : unencodedOAuthParameterForString(piece.substr(equals + 1));
    if (!key || !value) continue;  // malformed escapes
    // set overwrites, so a repeated key keeps its last value.
    result.set(std::move(*key), std::move(*value));
  }
  return result;
}

std::optional<Dictionary> LTKOAuth2Authentication::dictionaryWithResponseData(const LTKData& data) {
  if (!data) return std::nullopt;
  std::string text = platform::toString(*data);
  // Bytes that are not valid UTF-8 give no dictionary instead of a partly decoded one.
  if (!platform::isValidUtf8(text)) return std::nullopt;
  return dictionaryWithResponseString(text);
}

std::optional<Dictionary> LTKOAuth2Authentication::dictionaryWithJSONData(const LTKData& data) {
  if (!data) return std::nullopt;
  TXJsonParser parser;
  auto value = parser.objectWithString(platform::textView(*data));
  // A JSON array or scalar at the top level gives none, just as unparsable input does.
  if (!value || !value->isDictionary()) return std::nullopt;
  return value->asDictionary();
}

// --- Values.

OptionalText LTKOAuth2Authentication::text(std::string_view key) const {
  // paramsMutex_ is recursive, so the accessors may be called from methods that already hold it.
  platform::MutexLock lock(paramsMutex_);
  const Value* value = parameters_.find(key);
  // A JSON null stored in the reply reads as absent, just as a missing key does.
  if (!value || value->isNull()) return std::nullopt;
  return authValueText(*value);
}

// Absent removes the key, so text() then reports it missing.
void LTKOAuth2Authentication::setText(std::string_view key, OptionalText value) {
  platform::MutexLock lock(paramsMutex_);
  if (value) {
    parameters_.set(std::string(key), std::move(*value));
  } else {
    parameters_.remove(key);
  }
}

// Caller holds paramsMutex_. For example: int 3600 gives 3600; "3600" gives 3600; "-5", "12a", ""
// or a float give none; -5 gives none; 400000000 or "99999999999999999999" give
// kLTKOAuth2MaxExpiresIn.
std::optional<std::int64_t> LTKOAuth2Authentication::expiresInLocked() const {
  const Value& value = parameters_.get("expires_in");
  std::optional<std::int64_t> seconds;
  if (value.isInt()) {
    seconds = value.asInt();
  } else if (value.isString() && !value.asString().empty() &&
             std::all_of(value.asString().begin(), value.asString().end(), platform::isAsciiDigit)) {
    // Only pure ASCII digit strings reach the parser, so a sign, blank or decimal point makes the
    // value no lifetime.
    seconds = platform::parseInt64(value.asString());
    // parseInt64 fails here only on overflow, since the digits were already checked, so the cap
    // stands in for a huge lifetime.
    if (!seconds) seconds = kLTKOAuth2MaxExpiresIn;  // digits beyond 64 bits
  }
  if (!seconds || *seconds < 0) return std::nullopt;
  return std::min(*seconds, kLTKOAuth2MaxExpiresIn);
}

std::optional<std::int64_t> LTKOAuth2Authentication::expiresIn() const {
  platform::MutexLock lock(paramsMutex_);
  return expiresInLocked();
}

// Caller holds paramsMutex_. The date is measured from now, so it must be recomputed each time
// expires_in changes.
void LTKOAuth2Authentication::updateExpirationDateLocked() {
  const auto seconds = expiresInLocked();
  // Zero or no lifetime clears the date, and shouldRefreshAccessToken then treats the token as due
  // for refresh.
  if (seconds && *seconds > 0) {
    expirationDate_ = platform::Clock::current()->now().addingSeconds(static_cast<double>(*seconds));
  } else {
    expirationDate_.reset();
  }
}

// A null value removes expires_in and so clears expirationDate_.
void LTKOAuth2Authentication::setExpiresIn(Value value) {
  platform::MutexLock lock(paramsMutex_);
  if (value.isNull()) {
    parameters_.remove("expires_in");
  } else {
    parameters_.set("expires_in", std::move(value));
  }
  updateExpirationDateLocked();
}

// Every generated getter and setter takes paramsMutex_ and copies or moves the whole field; the
// read is a snapshot.
#define LTK_OAUTH2_ACCESSOR(Type, getter, setter, field) \
  Type LTKOAuth2Authentication::getter() const {         \
    platform::MutexLock lock(paramsMutex_);                  \
    return field;                                        \
  }                                                      \
  void LTKOAuth2Authentication::setter(Type value) {     \
    platform::MutexLock lock(paramsMutex_);                  \
    field = std::move(value);                            \
  }
LTK_OAUTH2_ACCESSOR(OptionalText, clientID, setClientID, clientID_)
LTK_OAUTH2_ACCESSOR(OptionalText, clientSecret, setClientSecret, clientSecret_)
LTK_OAUTH2_ACCESSOR(OptionalText, redirectURI, setRedirectURI, redirectURI_)
LTK_OAUTH2_ACCESSOR(std::optional<platform::Url>, tokenURL, setTokenURL, tokenURL_)
LTK_OAUTH2_ACCESSOR(std::optional<platform::Date>, expirationDate, setExpirationDate, expirationDate_)
LTK_OAUTH2_ACCESSOR(Dictionary, additionalTokenRequestParameters, setAdditionalTokenRequestParameters,
                    additionalTokenRequestParameters_)
LTK_OAUTH2_ACCESSOR(Dictionary, additionalGrantTypeRequestParameters, setAdditionalGrantTypeRequestParameters,
                    additionalGrantTypeRequestParameters_)
LTK_OAUTH2_ACCESSOR(OptionalText, authorizationTokenKey, setAuthorizationTokenKey, authorizationTokenKey_)
LTK_OAUTH2_ACCESSOR(Value, userData, setUserData, userData_)
#undef LTK_OAUTH2_ACCESSOR

Dictionary LTKOAuth2Authentication::parameters() const {
  platform::MutexLock lock(paramsMutex_);
  return parameters_;
}

OptionalText LTKOAuth2Authentication::authorizationToken() const {
  platform::MutexLock lock(paramsMutex_);
  // Uses the custom key when one is set, e.g. "id_token", else access_token. Nested locking here
  // relies on the recursive mutex.
  return authorizationTokenKey_ ? text(*authorizationTokenKey_) : accessToken();
}

Value LTKOAuth2Authentication::propertyForKey(std::string_view key) const {
  platform::MutexLock lock(paramsMutex_);
  // A missing key gives whatever Dictionary::get returns for absent keys; setProperty with a null
  // value removes the key.
  return properties_.get(key);
}

void LTKOAuth2Authentication::setProperty(const std::string& key, Value value) {
  platform::MutexLock lock(paramsMutex_);
  if (value.isNull()) {
    properties_.remove(key);
  } else {
    properties_.set(key, std::move(value));
  }
}

bool LTKOAuth2Authentication::shouldAuthorizeAllRequests() const {
  platform::MutexLock lock(paramsMutex_);
  return shouldAuthorizeAllRequests_;
}

void LTKOAuth2Authentication::setShouldAuthorizeAllRequests(bool all) {
  platform::MutexLock lock(paramsMutex_);
  shouldAuthorizeAllRequests_ = all;
}

std::shared_ptr<LTKHTTPFetcherServiceProtocol> LTKOAuth2Authentication::fetcherService() const {
  platform::MutexLock lock(paramsMutex_);
  // The service is held weakly, so this gives null once its owner has released it.
  return fetcherService_.lock();
}

void LTKOAuth2Authentication::setFetcherService(const std::shared_ptr<LTKHTTPFetcherServiceProtocol>& service) {
  platform::MutexLock lock(paramsMutex_);
  fetcherService_ = service;
}

std::shared_ptr<LTKHTTPFetcher> LTKOAuth2Authentication::refreshFetcher() const {
  // Guarded by queueMutex_, not paramsMutex_, because the refresh fetcher belongs to the queue.
  platform::MutexLock lock(queueMutex_);
  return refreshFetcher_;
}

bool LTKOAuth2Authentication::canAuthorize() const {
  platform::MutexLock lock(paramsMutex_);
  const OptionalText refresh = refreshToken();
  // A present refresh token decides alone: an empty one gives false even when an access token
  // exists.
  return isNonEmpty(refresh ? refresh : authorizationToken());
}

// Returns true when a token request is both possible and needed: a grant must exist, and then
// either the access token is missing or fewer than 60 seconds remain before expirationDate_.
bool LTKOAuth2Authentication::shouldRefreshAccessToken() const {
  platform::MutexLock lock(paramsMutex_);
  if (!isNonEmpty(refreshToken()) && !isNonEmpty(assertion()) && !isNonEmpty(code())) return false;
  if (!isNonEmpty(accessToken())) return true;
  // A missing expiration date counts as expired, so a token without a valid expires_in is
  // refreshed before each use while a grant exists.
  return !expirationDate_ || expirationDate_->secondsSince(platform::Clock::current()->now()) < 60.0;
}

// Clears the access token, lifetime and error so that the next authorization runs a refresh.
// Returns false when there is no refresh token, leaving state unchanged.
bool LTKOAuth2Authentication::primeForRefresh() {
  platform::MutexLock lock(paramsMutex_);
  if (!refreshToken()) return false;
  setAccessToken(std::nullopt);
  parameters_.remove("expires_in");
  expirationDate_.reset();
  setErrorString(std::nullopt);
  return true;
}

// Clears the grant and its results but keeps client settings, the token URL, scope, token_type,
// serviceProvider, userID and the profile names.
void LTKOAuth2Authentication::reset() {
  platform::MutexLock lock(paramsMutex_);
  for (const char* key :
       {"code", "access_token", "refresh_token", "assertion", "expires_in", "error", "email", "isVerified"}) {
    parameters_.remove(key);
  }
  expirationDate_.reset();
  authorizationTokenKey_.reset();
}

// For example, identifier "org.sample.app" with short version "2.1" gives "ltk-oauth2
// org.sample.app/2.1". The build version is used only when the short version is missing or empty.
// Without an identifier, no version is added.
std::string LTKOAuth2Authentication::userAgent() const {
  std::string agent = "ltk-oauth2";
  const platform::Bundle& bundle = platform::Bundle::main();
  const Value identifier = bundle.objectForInfoDictionaryKey(platform::kBundleIdentifierKey);
  if (identifier.isString() && !identifier.asString().empty()) {
    agent += " " + identifier.asString();
    Value version = bundle.objectForInfoDictionaryKey(platform::kBundleShortVersionStringKey);
    if (!version.isString() || version.asString().empty()) {
      version = bundle.objectForInfoDictionaryKey(platform::kBundleVersionKey);
    }
    if (version.isString() && !version.asString().empty()) agent += "/" + version.asString();
  }
  return agent;
}

std::string LTKOAuth2Authentication::description() const {
  std::vector<std::string> shown;
  auto secret = [&](const char* name, const OptionalText& value) {
    // Secrets go through platform::redact and only present values are listed; the error string
    // below is shown as is.
    if (value) shown.push_back(platform::format("%s=\"%s\"", name, platform::redact(*value)));
  };
  secret("accessToken", accessToken());
  secret("refreshToken", refreshToken());
  secret("code", code());
  secret("assertion", assertion());
  if (auto date = expirationDate()) {
    shown.push_back(platform::format("expirationDate=\"%@\"", Value(*date)));
  }
  if (auto error = errorString()) shown.push_back(platform::format("errorString=\"%s\"", *error));
  return platform::format("LTKOAuth2Authentication %p: {%s}", static_cast<const void*>(this),
                          platform::join(shown, ", "));
}

// --- Replies and persistence.

void LTKOAuth2Authentication::setKeysForResponseDictionary(const std::optional<Dictionary>& reply) {
  // No reply, e.g. unparsable JSON, leaves every value untouched and posts nothing.
  if (!reply) return;
  bool refreshTokenChanged = false;
  {
    platform::MutexLock lock(paramsMutex_);
    // A new code or token invalidates the old lifetime; without this, a reply lacking expires_in
    // would inherit the previous one.
    if (reply->contains("code") || reply->contains("access_token")) parameters_.remove("expires_in");
    if (const Value* newRefresh = reply->find("refresh_token")) {
      // Compared before the merge below overwrites it. A null or identical refresh token posts no
      // notification.
      refreshTokenChanged = !newRefresh->isNull() && refreshToken() != OptionalText(authValueText(*newRefresh));
    }
    // Keys the reply lacks keep their old values; reply keys overwrite, nulls included, which
    // text() then reads as absent.
    for (const auto& [key, value] : *reply) parameters_.set(key, value);
    updateExpirationDateLocked();
  }
  // Posted after the lock is released so observers can call back into the authorizer.
  if (refreshTokenChanged) platform::NotificationCenter::defaultCenter().post(kLTKOAuth2RefreshTokenChanged, this);
}

void LTKOAuth2Authentication::setKeysForResponseString(const OptionalText& text) {
  setKeysForResponseDictionary(dictionaryWithResponseString(text));
}

void LTKOAuth2Authentication::setKeysForResponseJSONData(const LTKData& data) {
  setKeysForResponseDictionary(dictionaryWithJSONData(data));
}

// Builds the form string that setKeysForPersistenceResponseString reads back; absent values are
// left out.
std::string LTKOAuth2Authentication::persistenceResponseString() const {
  Dictionary kept;
  auto keep = [&](const char* key, const OptionalText& value) {
    if (value) kept.set(key, *value);
  };
  platform::MutexLock lock(paramsMutex_);
  const OptionalText refresh = refreshToken();
  keep("refresh_token", refresh);
  // The access token is stored only when there is no refresh token, since the refresh token can
  // obtain a new one.
  if (!refresh) keep("access_token", accessToken());
  keep("serviceProvider", serviceProvider());
  keep("userID", userID());
  keep("email", userAccount());
  keep("isVerified", userEmailIsVerified());
  keep("scope", scope());
  keep("name", userName());
  keep("family_name", userFamillyName());
  keep("given_name", userGivenName());
  keep("picture", userPicturePath());
  keep("link", userLink());
  return encodedQueryParametersForDictionary(kept);
}

void LTKOAuth2Authentication::setKeysForPersistenceResponseString(const OptionalText& text) {
  // Goes through setKeysForResponseDictionary, so a restored refresh token also posts the
  // refresh-token-changed notification.
  setKeysForResponseString(text);
}

// --- Fetch notifications.

void LTKOAuth2Authentication::postFetchStarted(const std::shared_ptr<LTKHTTPFetcher>& fetcher, const char* fetchType) {
  if (!fetcher) return;
  {
    platform::MutexLock lock(announcedMutex_);
    // announced_ is keyed by raw pointer, so a second start of the same fetcher posts nothing and
    // each start is matched by at most one stop.
    if (!announced_.insert(fetcher.get()).second) return;
  }
  Dictionary info;
  info.set(kLTKOAuth2FetcherKey, Value(std::make_shared<LTKOAuth2FetcherObject>(fetcher)));
  info.set(kLTKOAuth2FetchTypeKey, fetchType);
  platform::NotificationCenter::defaultCenter().post(kLTKOAuth2FetchStarted, this, Value(std::move(info)));
}

void LTKOAuth2Authentication::postFetchStopped(const std::shared_ptr<LTKHTTPFetcher>& fetcher) {
  if (!fetcher) return;
  {
    platform::MutexLock lock(announcedMutex_);
    // A fetcher that was never announced, or was already stopped, posts nothing.
    if (announced_.erase(fetcher.get()) == 0) return;
  }
  Dictionary info;
  info.set(kLTKOAuth2FetcherKey, Value(std::make_shared<LTKOAuth2FetcherObject>(fetcher)));
  platform::NotificationCenter::defaultCenter().post(kLTKOAuth2FetchStopped, this, Value(std::move(info)));
}

// --- The token request.

LTKOAuth2Authentication::TokenStart LTKOAuth2Authentication::startTokenFetch(TokenFetchHandler handler) {
  // Collects the form fields and settings under paramsMutex_, then builds and begins the fetch
  // outside it.
  Dictionary fields;
  const char* fetchType = nullptr;
  std::string grantType;
  std::optional<platform::Url> url;
  std::shared_ptr<LTKHTTPFetcherServiceProtocol> service;
  bool usesRefreshToken = false;
  {
    platform::MutexLock lock(paramsMutex_);
    // The grants are tried in order: refresh token, then code, then assertion. The first non-empty
    // one picks the fields, grant_type and fetch type.
    if (auto refresh = refreshToken(); isNonEmpty(refresh)) {
      fields.set("refresh_token", *refresh);
      if (auto s = refreshScope(); isNonEmpty(s)) fields.set("scope", *s);
      grantType = "refresh_token";
      fetchType = kLTKOAuth2FetchTypeRefresh;
      usesRefreshToken = true;
    } else if (auto c = code(); isNonEmpty(c)) {
      // redirect_uri and scope are added only when non-empty.
      fields.set("code", *c);
      if (isNonEmpty(redirectURI_)) fields.set("redirect_uri", *redirectURI_);
      if (auto s = scope(); isNonEmpty(s)) fields.set("scope", *s);
      grantType = "authorization_code";
      fetchType = kLTKOAuth2FetchTypeToken;
    } else if (auto a = assertion(); isNonEmpty(a)) {
      fields.set("assertion", *a);
      grantType = kLTKOAuth2JwtBearerGrantType;
      fetchType = kLTKOAuth2FetchTypeAssertion;
    } else {
      // No grant: empty fetcher and no error, so beginTokenFetch calls no one.
      return {};
    }
    fields.set("grant_type", grantType);
    if (isNonEmpty(clientID_)) fields.set("client_id", *clientID_);
    if (isNonEmpty(clientSecret_)) fields.set("client_secret", *clientSecret_);
    // Extra parameters are set after the standard fields and overwrite them on equal keys; the
    // per-grant-type ones come last and win over both.
    for (const auto& [key, value] : additionalTokenRequestParameters_) fields.set(key, value);
    for (const auto& [key, value] : additionalGrantTypeRequestParameters_.get(grantType).asDictionary()) {
      fields.set(key, value);
    }
    // Copies are taken under the lock so the fetch below uses one consistent snapshot.
    url = tokenURL_;
    service = fetcherService_.lock();
  }

  Error cannotBegin(kLTKHTTPFetcherStatusDomain, -1);
  // The body carries the client secret and the grant: never over a channel
  // that is not private.
  if (!url || !LTKOAuth2IsSecureEndpoint(*url)) {
    platform::logf("LTKOAuth2Authentication: refused token URL %@, it is not https",
                   url ? url->absoluteString() : std::string("(none)"));
    // The fetch type is still returned with the error so callers know which kind of request
    // failed.
    return {nullptr, fetchType, cannotBegin};
  }
  platform::UrlRequest request(*url);
  request.setHeader("Content-Type", "application/x-www-form-urlencoded");
  request.setHeader("User-Agent", userAgent());
  // A registered service makes the fetcher; otherwise a standalone fetcher is made.
  auto fetcher = service ? service->fetcherWithRequest(request) : LTKHTTPFetcher::fetcherWithRequest(request);
  if (!fetcher) return {nullptr, fetchType, cannotBegin};
  // The body is the same sorted, escaped form encoding that persistence uses.
  fetcher->setPostData(platform::toBytes(encodedQueryParametersForDictionary(fields)));
  fetcher->setCommentWithFormat(usesRefreshToken ? "refresh token for %@ %@" : "fetch tokens for %@ %@", url->host(),
                                userEmail());
  fetcher->setRetryEnabled(true);
  fetcher->setMaxRetryInterval(platform::Duration(15.0));
  // The handler holds the fetcher weakly so it does not own the fetcher it is given to, while
  // shared_from_this keeps the authorizer alive until the fetch ends.
  std::weak_ptr<LTKHTTPFetcher> weakFetcher = fetcher;
  const bool begun = fetcher->beginFetchWithCompletionHandler(
      [self = shared_from_this(), weakFetcher, handler](const LTKData& data, const std::optional<Error>& error) {
        // weakFetcher.lock() may be null here; tokenFetcherFinished and postFetchStopped accept
        // that.
        self->tokenFetcherFinished(weakFetcher.lock(), data, error, handler);
      });
  if (!begun) {
    fetcher->stopFetching();  // its own failure report is not wanted: the caller hears of it here
    return {nullptr, fetchType, cannotBegin};
  }
  return {fetcher, fetchType, std::nullopt};
}

std::shared_ptr<LTKHTTPFetcher> LTKOAuth2Authentication::beginTokenFetch(TokenFetchHandler handler) {
  // The fetch is announced only after it has begun, so a fetch that never began never gets a stop
  // notification.
  TokenStart start = startTokenFetch(handler);
  if (start.fetcher) {
    postFetchStarted(start.fetcher, start.fetchType);
  } else if (start.error && handler) {
    // A start that failed with an error reports it synchronously here; a missing grant gives no
    // error and no call.
    handler(*this, nullptr, start.error);
  }
  return start.fetcher;
}

// The fetch is announced stopped first. On success the body is parsed by its Content-Type. On a
// failed JSON reply the error is rebuilt so its user info carries the reply under
// kLTKOAuth2ErrorJsonKey. The handler always receives the final error.
void LTKOAuth2Authentication::tokenFetcherFinished(const std::shared_ptr<LTKHTTPFetcher>& fetcher, const LTKData& data,
                                                   std::optional<Error> error, const TokenFetchHandler& handler) {
  postFetchStopped(fetcher);
  bool isJson = false;
  if (fetcher) {
    // A response without Content-Type counts as form-encoded, because the missing header becomes
    // "".
    isJson = fetcher->responseHeaders().value("Content-Type").value_or("").starts_with("application/json");
  }
  const bool hasBody = data && !data->empty();
  // A successful but empty reply changes nothing; the handler still runs with no error.
  if (!error && hasBody) {
    if (isJson) {
      setKeysForResponseJSONData(data);
    } else {
      setKeysForResponseString(platform::toString(*data));
    }
  } else if (error && hasBody && isJson) {
    // The original user info is copied after the JSON entry, except any old
    // kLTKOAuth2ErrorJsonKey, so the server's reply takes precedence. Domain, code and underlying
    // error are kept.
    if (auto reply = dictionaryWithJSONData(data); reply && !reply->empty()) {
      Dictionary info;
      info.set(kLTKOAuth2ErrorJsonKey, Value(*reply));
      for (const auto& [key, value] : error->userInfo()) {
        if (key != kLTKOAuth2ErrorJsonKey) info.set(key, value);
      }
      Error replaced(error->domain(), error->code(), std::move(info));
      if (error->underlying()) replaced.setUnderlying(*error->underlying());
      error = std::move(replaced);
    }
  }
  if (handler) handler(*this, fetcher, error);
}

// --- Authorization.

void LTKOAuth2Authentication::authorizeRequest(const LTKMutableRequest& request, FinishedHandler finished) {
  // Captures the current run loop so that the answer can come back to the asking thread.
  authorizeRequestArgs(
      LTKOAuth2AuthorizationArgs::argsWithRequest(request, std::move(finished), nullptr, platform::RunLoop::current()));
}

void LTKOAuth2Authentication::authorizeRequestCompletionHandler(const LTKMutableRequest& request,
                                                                CompletionHandler handler) {
  authorizeRequestArgs(
      LTKOAuth2AuthorizationArgs::argsWithRequest(request, nullptr, std::move(handler), platform::RunLoop::current()));
}

// Returns true when the request was queued behind a refresh, else the result of authorizing at
// once.
bool LTKOAuth2Authentication::authorizeRequestArgs(const std::shared_ptr<LTKOAuth2AuthorizationArgs>& args) {
  TokenStart started;
  bool waiting = false;
  {
    platform::MutexLock lock(queueMutex_);
    // shouldRefreshAccessToken takes paramsMutex_ while queueMutex_ is held, which matches the
    // declared lock order.
    if (shouldRefreshAccessToken()) {
      // Only one refresh runs at a time; later requests join the queue of the one already in
      // flight.
      if (!refreshFetcher_) {
        started = startTokenFetch([](LTKOAuth2Authentication& auth, const std::shared_ptr<LTKHTTPFetcher>&,
                                     const std::optional<Error>& error) { auth.finishedRefresh(error); });
        refreshFetcher_ = started.fetcher;
      }
      // When the fetch could not start, refreshFetcher_ stays null, nothing is queued and the
      // request falls through to immediate authorization.
      if (refreshFetcher_) {
        authorizationQueue_.push_back(args);
        waiting = true;
      }
    }
  }
  // Announced and reported outside the queue lock, so that observers may
  // ask for authorization themselves.
  if (started.fetcher) postFetchStarted(started.fetcher, started.fetchType);
  // A failed start still posts the refresh-failed notification; the queue it drains does not yet
  // hold this request.
  if (started.error) finishedRefresh(started.error);
  if (waiting) return true;
  return authorizeRequestImmediateArgs(args);
}

// Authorizes at once with the token at hand and no call backs, so the result is known on return.
bool LTKOAuth2Authentication::authorizeRequest(const LTKMutableRequest& request) {
  auto args = LTKOAuth2AuthorizationArgs::argsWithRequest(request, nullptr, nullptr, platform::RunLoop::current());
  return authorizeRequestImmediateArgs(args);
}

// Refuses plain http so that the token is not sent in clear unless shouldAuthorizeAllRequests is
// set; file URLs are allowed.
bool LTKOAuth2Authentication::mayAuthorizeUrl(const platform::Url& url) const {
  return shouldAuthorizeAllRequests() || platform::equalsIgnoringCase(url.scheme(), "https") || url.isFileUrl();
}

bool LTKOAuth2Authentication::authorizeRequestImmediateArgs(const std::shared_ptr<LTKOAuth2AuthorizationArgs>& args) {
  // Without a request there is no URL to check, so only the token decides.
  const bool mayAuthorize = !args->request || mayAuthorizeUrl(args->request->url());
  const OptionalText token = authorizationToken();
  if (mayAuthorize && isNonEmpty(token)) {
    if (args->request) args->request->setHeader("Authorization", "Bearer " + *token);
    // A successful authorization clears any error left by a failed refresh.
    args->error.reset();
  } else if (!args->error) {
    // An earlier error, such as the refresh failure set by finishedRefresh, is kept instead of a
    // generic one.
    Dictionary info;
    if (args->request) info.set(kLTKOAuth2ErrorRequestKey, args->request->url().absoluteString());
    // AuthorizationFailed means no token; UnauthorizableRequest means the URL is not allowed.
    args->error = Error(kLTKOAuth2ErrorDomain,
                        static_cast<long>(mayAuthorize ? LTKOAuth2ErrorCode::AuthorizationFailed
                                                       : LTKOAuth2ErrorCode::UnauthorizableRequest),
                        std::move(info));
  }

  if (args->finished || args->completionHandler) {
    auto self = shared_from_this();
    auto callBack = [self, args] { self->invokeCallbackArgs(args); };
    // Run inline when already on the asking thread, so call backs from that thread happen before
    // this returns.
    if (args->thread && args->thread->isCurrent()) {
      callBack();
    } else if (auto service = fetcherService(); service && service->delegateQueue()) {
      // The service's delegate queue wins over the asking thread's run loop.
      service->delegateQueue()->async(callBack);
    } else if (args->thread) {
      // No waiting, so a busy or blocked asking thread cannot stall the caller here.
      platform::performOn(*args->thread, callBack, platform::Wait::No);
    } else {
      callBack();
    }
  }
  return !args->error;
}

void LTKOAuth2Authentication::invokeCallbackArgs(const std::shared_ptr<LTKOAuth2AuthorizationArgs>& args) {
  // Both call backs may be set, and each one runs.
  if (args->finished) args->finished(*this, args->request, args->error);
  if (args->completionHandler) args->completionHandler(args->error);
}

// Runs when a refresh ends or fails to begin: clears the refresh fetcher, swaps out the queue,
// posts refreshed or refresh-failed, then authorizes each waiting request.
void LTKOAuth2Authentication::finishedRefresh(const std::optional<Error>& error) {
  std::vector<std::shared_ptr<LTKOAuth2AuthorizationArgs>> pending;
  {
    platform::MutexLock lock(queueMutex_);
    refreshFetcher_.reset();
    // The queue is swapped out under the lock so the requests are answered without holding it; new
    // requests may then start another refresh.
    pending.swap(authorizationQueue_);
  }
  const OptionalText token = accessToken();
  // A reply without an access token counts as a failure even when the fetch itself succeeded.
  const bool succeeded = isNonEmpty(token) && !error;
  auto& center = platform::NotificationCenter::defaultCenter();
  if (succeeded) {
    center.post(kLTKOAuth2AccessTokenRefreshed, this);
  } else {
    Dictionary info;
    if (error) {
      info.set(kLTKOAuth2ErrorObjectKey, platform::errorValue(*error));
      // For a 400 reply, the server's "error" field from the wrapped JSON, such as
      // "invalid_grant", is added to the notification.
      if (error->code() == 400) {
        const Value& message = error->userInfo().get(kLTKOAuth2ErrorJsonKey)["error"];
        if (message.isString()) info.set(kLTKOAuth2ErrorMessageKey, message);
      }
    }
    center.post(kLTKOAuth2AccessTokenRefreshFailed, this, Value(std::move(info)));
  }
  for (const auto& args : pending) {
    // With no token, each request gets the refresh error when it has none of its own; it may still
    // be absent, and then authorizeRequestImmediateArgs reports AuthorizationFailed.
    if (!isNonEmpty(token) && !args->error) args->error = error;
    authorizeRequestImmediateArgs(args);
  }
}

bool LTKOAuth2Authentication::isAuthorizingRequest(const LTKMutableRequest& request) {
  platform::MutexLock lock(queueMutex_);
  // Only queued requests count; a request answered at once is never "authorizing".
  return std::any_of(authorizationQueue_.begin(), authorizationQueue_.end(),
                     [&](const auto& args) { return args->request == request; });
}

bool LTKOAuth2Authentication::isAuthorizedRequest(const LTKMutableRequest& request) {
  if (!request) return false;
  // Any non-empty Authorization header counts, Bearer or not.
  const auto value = request->header("Authorization");
  return value && !value->empty();
}

// Queued requests are dropped without a call back; the stopped refresh fetcher is announced
// stopped here, since its completion may not run.
void LTKOAuth2Authentication::stopAuthorization() {
  std::shared_ptr<LTKHTTPFetcher> fetcher;
  {
    platform::MutexLock lock(queueMutex_);
    authorizationQueue_.clear();
    // The fetcher is taken out under the lock and stopped outside it, so its call backs cannot
    // deadlock on queueMutex_.
    fetcher = std::move(refreshFetcher_);
    refreshFetcher_.reset();
  }
  if (fetcher) {
    fetcher->stopFetching();
    postFetchStopped(fetcher);
  }
}

void LTKOAuth2Authentication::stopAuthorizationForRequest(const LTKMutableRequest& request) {
  bool emptied = false;
  {
    platform::MutexLock lock(queueMutex_);
    auto it = std::find_if(authorizationQueue_.begin(), authorizationQueue_.end(),
                           [&](const auto& args) { return args->request == request; });
    // A request that is not queued leaves the running refresh alone.
    if (it == authorizationQueue_.end()) return;
    authorizationQueue_.erase(it);
    emptied = authorizationQueue_.empty();
  }
  // Once the last waiting request is gone, the refresh has no one left to serve and is stopped.
  if (emptied) stopAuthorization();
}

void LTKOAuth2Authentication::waitForCompletionWithTimeout(platform::Duration timeout) {
  // Returns at once when no refresh is running.
  if (auto fetcher = refreshFetcher()) fetcher->waitForCompletionWithTimeout(timeout);
}

}  // namespace fv
