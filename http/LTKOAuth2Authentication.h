#pragma once
// LTKOAuth2Authentication holds one OAuth 2.0 grant (client credentials,
// tokens, their expiry and the signed-in user's profile fields) and signs
// requests with it: "Authorization: Bearer <token>". When the access token
// is missing or about to expire it first obtains a new one from the token
// endpoint, and every request that asks meanwhile waits in a queue for that
// one refresh. It writes itself to a form-encoded persistence string.
//
// Threads: requests may ask for authorization from any thread; each call
// back goes to the run loop of the thread that asked, or to the fetcher
// service's delegate queue when it offers one. The token fetch runs on the
// run loop of the thread that started it. The authorizer posts its
// notifications and makes its call backs outside the queue lock, so an
// observer or a call back may ask for authorization again from any thread.
//
// Easy to get wrong:
// - Secrets (tokens, code, assertion, client secret) never reach a log or
//   description() in the clear.
// - The token endpoint carries the client secret: a token URL that is not
//   https (a loopback host aside) is refused, and the fetch cannot begin.
// - "expires_in" counts only as a non-negative integer (a number or its
//   digits as text), at most kLTKOAuth2MaxExpiresIn; anything else is no
//   lifetime, which makes a holder of a refresh token refresh before use.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/LTKHTTPFetcher.h"
#include "http/LTKHTTPFetcherProtocols.h"
#include "platform/core/Date.h"
#include "platform/core/Error.h"
#include "platform/core/Mutex.h"
#include "platform/core/OptionalText.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

inline constexpr const char* kLTKOAuth2ErrorDomain = "com.lumo.LTKOAuth2";
enum class LTKOAuth2ErrorCode : long {
  WindowClosed = -1000,
  AuthorizationFailed = -1001,
  UnauthorizableRequest = -1004,
};
// User-info keys of errors.
inline constexpr const char* kLTKOAuth2ErrorRequestKey = "request";
inline constexpr const char* kLTKOAuth2ErrorJsonKey = "json";
inline constexpr const char* kLTKOAuth2ErrorMessageKey = "error";
inline constexpr const char* kLTKOAuth2ErrorObjectKey = "kLTKOAuth2ErrorObjectKey";

// Notifications, the authorizer as sender.
inline constexpr const char* kLTKOAuth2FetchStarted = "kLTKOAuth2FetchStarted";
inline constexpr const char* kLTKOAuth2FetchStopped = "kLTKOAuth2FetchStopped";
inline constexpr const char* kLTKOAuth2AccessTokenRefreshed = "kLTKOAuth2AccessTokenRefreshed";
inline constexpr const char* kLTKOAuth2AccessTokenRefreshFailed = "kLTKOAuth2AccessTokenRefreshFailed";
inline constexpr const char* kLTKOAuth2RefreshTokenChanged = "kLTKOAuth2RefreshTokenChanged";
// User-info keys of the fetch notifications and their fetch types.
inline constexpr const char* kLTKOAuth2FetcherKey = "fetcher";
inline constexpr const char* kLTKOAuth2FetchTypeKey = "FetchType";
inline constexpr const char* kLTKOAuth2FetchTypeToken = "token";
inline constexpr const char* kLTKOAuth2FetchTypeRefresh = "refresh";
inline constexpr const char* kLTKOAuth2FetchTypeAssertion = "assertion";
inline constexpr const char* kLTKOAuth2FetchTypeUserInfo = "userInfo";

inline constexpr const char* kLTKOAuth2JwtBearerGrantType = "http://oauth.net/grant_type/jwt/1.0/bearer";
// The longest lifetime taken from "expires_in": ten years.
inline constexpr std::int64_t kLTKOAuth2MaxExpiresIn = 10LL * 365 * 24 * 3600;

// A fetcher carried in a notification's user info (kLTKOAuth2FetcherKey).
class LTKOAuth2FetcherObject : public platform::Object {
 public:
  explicit LTKOAuth2FetcherObject(std::shared_ptr<LTKHTTPFetcher> fetcher) : fetcher(std::move(fetcher)) {}
  const std::shared_ptr<LTKHTTPFetcher> fetcher;
};

// One pending authorization.
struct LTKOAuth2AuthorizationArgs {
  LTKMutableRequest request;
  LTKFetcherAuthorizationProtocol::FinishedHandler finished;
  LTKFetcherAuthorizationProtocol::CompletionHandler completionHandler;
  // The run loop of the thread that asked.
  std::shared_ptr<platform::RunLoop> thread;
  std::optional<platform::Error> error;

  static std::shared_ptr<LTKOAuth2AuthorizationArgs> argsWithRequest(
      LTKMutableRequest request, LTKFetcherAuthorizationProtocol::FinishedHandler finished,
      LTKFetcherAuthorizationProtocol::CompletionHandler completionHandler, std::shared_ptr<platform::RunLoop> thread);
};

class LTKOAuth2Authentication : public LTKFetcherAuthorizationProtocol,
                                public std::enable_shared_from_this<LTKOAuth2Authentication> {
 public:
  // Called when a token fetch ends: the fetcher is null when it could not
  // begin.
  using TokenFetchHandler =
      std::function<void(LTKOAuth2Authentication& auth, const std::shared_ptr<LTKHTTPFetcher>& fetcher,
                         const std::optional<platform::Error>& error)>;

  static std::shared_ptr<LTKOAuth2Authentication> create();
  static std::shared_ptr<LTKOAuth2Authentication> authenticationWithServiceProvider(
      platform::OptionalText serviceProvider, std::optional<platform::Url> tokenURL, platform::OptionalText redirectURI,
      platform::OptionalText clientID, platform::OptionalText clientSecret);

  LTKOAuth2Authentication(const LTKOAuth2Authentication&) = delete;
  LTKOAuth2Authentication& operator=(const LTKOAuth2Authentication&) = delete;
  ~LTKOAuth2Authentication() override;

  // --- Form coding.

  // The strings joined by one blank.
  static std::string scopeWithStrings(const std::vector<std::string>& scopes);
  // Keys sorted case-insensitively, "key=value" escaped, joined by "&".
  static std::string encodedQueryParametersForDictionary(const platform::Dictionary& dictionary);
  // Percent-escapes the UTF-8 text, every reserved character included.
  static platform::OptionalText encodedOAuthValueForString(const platform::OptionalText& text);
  // Percent unescaping; "+" stays "+". None for malformed escapes.
  static platform::OptionalText unencodedOAuthParameterForString(const platform::OptionalText& text);
  // Pairs split at "&" and at each piece's first "="; a piece without "="
  // is a key with the empty value; later pairs win. A pair that does not
  // unescape is left out.
  static std::optional<platform::Dictionary> dictionaryWithResponseString(const platform::OptionalText& text);
  static std::optional<platform::Dictionary> dictionaryWithResponseData(const LTKData& data);
  // A JSON object, or none.
  static std::optional<platform::Dictionary> dictionaryWithJSONData(const LTKData& data);

  // --- Authorization.

  void authorizeRequest(const LTKMutableRequest& request, FinishedHandler finished) override;
  void authorizeRequestCompletionHandler(const LTKMutableRequest& request, CompletionHandler handler) override;
  // Waits when a refresh is needed (true), else authorizes at once.
  bool authorizeRequestArgs(const std::shared_ptr<LTKOAuth2AuthorizationArgs>& args);
  // At once with the token at hand, no refresh; true when no error arose.
  bool authorizeRequest(const LTKMutableRequest& request);
  bool isAuthorizingRequest(const LTKMutableRequest& request) override EXCLUDES(queueMutex_);
  bool isAuthorizedRequest(const LTKMutableRequest& request) override;
  // Empties the queue (nobody is called back) and stops the refresh.
  void stopAuthorization() override;
  void stopAuthorizationForRequest(const LTKMutableRequest& request) override;
  void waitForCompletionWithTimeout(platform::Duration timeout);
  bool canAuthorize() const override;
  bool primeForRefresh() override;
  bool shouldRefreshAccessToken() const;
  bool shouldAuthorizeAllRequests() const override;
  void setShouldAuthorizeAllRequests(bool all) override;
  std::shared_ptr<LTKHTTPFetcherServiceProtocol> fetcherService() const override;
  void setFetcherService(const std::shared_ptr<LTKHTTPFetcherServiceProtocol>& service) override;
  std::shared_ptr<LTKHTTPFetcher> refreshFetcher() const EXCLUDES(queueMutex_);

  // --- Tokens.

  // Starts the token request of the grant held (refresh token, then code,
  // then assertion); none held: null, and nobody is called. A request
  // that cannot begin calls `handler` with "com.lumo.HTTPStatus" -1 and
  // answers null.
  std::shared_ptr<LTKHTTPFetcher> beginTokenFetch(TokenFetchHandler handler);
  void setKeysForResponseDictionary(const std::optional<platform::Dictionary>& reply);
  void setKeysForResponseString(const platform::OptionalText& text);
  void setKeysForResponseJSONData(const LTKData& data);
  std::string persistenceResponseString() const;
  void setKeysForPersistenceResponseString(const platform::OptionalText& text);
  void reset();
  // "ltk-oauth2", then the bundle identifier and version when known.
  std::string userAgent() const;
  std::string description() const;

  // Fetch notifications: every started fetch is announced stopped once.
  void postFetchStarted(const std::shared_ptr<LTKHTTPFetcher>& fetcher, const char* fetchType);
  void postFetchStopped(const std::shared_ptr<LTKHTTPFetcher>& fetcher);

  // --- Settings and values.

  platform::OptionalText clientID() const;
  void setClientID(platform::OptionalText value);
  platform::OptionalText clientSecret() const;
  void setClientSecret(platform::OptionalText value);
  platform::OptionalText redirectURI() const;
  void setRedirectURI(platform::OptionalText value);
  std::optional<platform::Url> tokenURL() const;
  void setTokenURL(std::optional<platform::Url> url);
  std::optional<platform::Date> expirationDate() const;
  void setExpirationDate(std::optional<platform::Date> date);
  platform::Dictionary parameters() const;
  platform::Dictionary additionalTokenRequestParameters() const;
  void setAdditionalTokenRequestParameters(platform::Dictionary parameters);
  // Grant type -> a dictionary of fields.
  platform::Dictionary additionalGrantTypeRequestParameters() const;
  void setAdditionalGrantTypeRequestParameters(platform::Dictionary parameters);
  platform::OptionalText authorizationTokenKey() const;
  void setAuthorizationTokenKey(platform::OptionalText key);
  // The token placed in the header.
  platform::OptionalText authorizationToken() const;
  platform::Value userData() const;
  void setUserData(platform::Value value);
  platform::Value propertyForKey(std::string_view key) const;
  void setProperty(const std::string& key, platform::Value value);

  // Values kept in parameters(); a setter given none removes the key.
  platform::OptionalText accessToken() const { return text("access_token"); }
  void setAccessToken(platform::OptionalText v) { setText("access_token", std::move(v)); }
  platform::OptionalText refreshToken() const { return text("refresh_token"); }
  void setRefreshToken(platform::OptionalText v) { setText("refresh_token", std::move(v)); }
  platform::OptionalText code() const { return text("code"); }
  void setCode(platform::OptionalText v) { setText("code", std::move(v)); }
  platform::OptionalText assertion() const { return text("assertion"); }
  void setAssertion(platform::OptionalText v) { setText("assertion", std::move(v)); }
  platform::OptionalText refreshScope() const { return text("refreshScope"); }
  void setRefreshScope(platform::OptionalText v) { setText("refreshScope", std::move(v)); }
  platform::OptionalText errorString() const { return text("error"); }
  void setErrorString(platform::OptionalText v) { setText("error", std::move(v)); }
  platform::OptionalText tokenType() const { return text("token_type"); }
  void setTokenType(platform::OptionalText v) { setText("token_type", std::move(v)); }
  platform::OptionalText scope() const { return text("scope"); }
  void setScope(platform::OptionalText v) { setText("scope", std::move(v)); }
  platform::OptionalText serviceProvider() const { return text("serviceProvider"); }
  void setServiceProvider(platform::OptionalText v) { setText("serviceProvider", std::move(v)); }
  platform::OptionalText userID() const { return text("userID"); }
  void setUserID(platform::OptionalText v) { setText("userID", std::move(v)); }
  std::string userEmail() const override { return text("email").value_or(""); }
  platform::OptionalText userAccount() const { return text("email"); }
  void setUserEmail(platform::OptionalText v) { setText("email", std::move(v)); }
  platform::OptionalText userEmailIsVerified() const { return text("isVerified"); }
  void setUserEmailIsVerified(platform::OptionalText v) { setText("isVerified", std::move(v)); }
  platform::OptionalText userName() const { return text("name"); }
  void setUserName(platform::OptionalText v) { setText("name", std::move(v)); }
  platform::OptionalText userFamillyName() const { return text("family_name"); }
  void setUserFamillyName(platform::OptionalText v) { setText("family_name", std::move(v)); }
  platform::OptionalText userGivenName() const { return text("given_name"); }
  void setUserGivenName(platform::OptionalText v) { setText("given_name", std::move(v)); }
  platform::OptionalText userPicturePath() const { return text("picture"); }
  void setUserPicturePath(platform::OptionalText v) { setText("picture", std::move(v)); }
  platform::OptionalText userLink() const { return text("link"); }
  void setUserLink(platform::OptionalText v) { setText("link", std::move(v)); }
  // The lifetime in seconds, when "expires_in" holds a valid one (capped).
  std::optional<std::int64_t> expiresIn() const;
  // Stores the value and recomputes expirationDate from now.
  void setExpiresIn(platform::Value value);

 protected:
  LTKOAuth2Authentication() = default;

 private:
  struct TokenStart {
    std::shared_ptr<LTKHTTPFetcher> fetcher;
    const char* fetchType = nullptr;
    std::optional<platform::Error> error;
  };
  platform::OptionalText text(std::string_view key) const;
  void setText(std::string_view key, platform::OptionalText value);
  // Under paramsMutex_.
  void updateExpirationDateLocked() REQUIRES(paramsMutex_);
  std::optional<std::int64_t> expiresInLocked() const REQUIRES(paramsMutex_);
  // Makes and begins the token fetch; announces nothing.
  TokenStart startTokenFetch(TokenFetchHandler handler);
  void tokenFetcherFinished(const std::shared_ptr<LTKHTTPFetcher>& fetcher, const LTKData& data,
                            std::optional<platform::Error> error, const TokenFetchHandler& handler);
  void finishedRefresh(const std::optional<platform::Error>& error);
  bool authorizeRequestImmediateArgs(const std::shared_ptr<LTKOAuth2AuthorizationArgs>& args);
  void invokeCallbackArgs(const std::shared_ptr<LTKOAuth2AuthorizationArgs>& args);
  bool mayAuthorizeUrl(const platform::Url& url) const;

  mutable platform::RecursiveMutex paramsMutex_;
  platform::OptionalText clientID_ GUARDED_BY(paramsMutex_);
  platform::OptionalText clientSecret_ GUARDED_BY(paramsMutex_);
  platform::OptionalText redirectURI_ GUARDED_BY(paramsMutex_);
  std::optional<platform::Url> tokenURL_ GUARDED_BY(paramsMutex_);
  std::optional<platform::Date> expirationDate_ GUARDED_BY(paramsMutex_);
  platform::Dictionary parameters_ GUARDED_BY(paramsMutex_);
  platform::Dictionary additionalTokenRequestParameters_ GUARDED_BY(paramsMutex_);
  platform::Dictionary additionalGrantTypeRequestParameters_ GUARDED_BY(paramsMutex_);
  platform::OptionalText authorizationTokenKey_ GUARDED_BY(paramsMutex_);
  bool shouldAuthorizeAllRequests_ GUARDED_BY(paramsMutex_) = false;
  std::weak_ptr<LTKHTTPFetcherServiceProtocol> fetcherService_ GUARDED_BY(paramsMutex_);
  platform::Value userData_ GUARDED_BY(paramsMutex_);
  platform::Dictionary properties_ GUARDED_BY(paramsMutex_);

  // --- queueMutex_ is taken before paramsMutex_, never after.
  mutable platform::Mutex queueMutex_;
  std::shared_ptr<LTKHTTPFetcher> refreshFetcher_ GUARDED_BY(queueMutex_);
  std::vector<std::shared_ptr<LTKOAuth2AuthorizationArgs>> authorizationQueue_ GUARDED_BY(queueMutex_);

  // --- Fetches announced started and not yet
  // stopped.
  platform::Mutex announcedMutex_;
  std::set<const LTKHTTPFetcher*> announced_ GUARDED_BY(announcedMutex_);
};

// Whether the URL may carry secrets: https, or any scheme to a loopback
// host (tests).
bool LTKOAuth2IsSecureEndpoint(const platform::Url& url);

}  // namespace fv
