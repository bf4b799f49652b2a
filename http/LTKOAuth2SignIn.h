#pragma once
// LTKOAuth2SignIn runs one interactive OAuth 2.0 sign-in with the
// authorization-code grant: it builds the provider's authorization page
// request and hands it to the web-request handler (the sign-in screen, or
// a page driver in tests) to show; it watches what the page does (title,
// redirects, load failures), takes the code out of it, exchanges the code
// for tokens through the authorizer, fetches the user's profile, and calls
// the finished handler once. While the page is up it watches the
// reachability of the provider's host and announces a lasting loss.
//
// Threads: one thread, the main thread in the product: page events, fetch
// call backs, the reachability call back and the loss timer all run on the
// run loop of the thread that started the sign-in.
//
// Easy to get wrong:
// - From the page only "code" and "error" are taken: a page cannot plant
//   tokens or profile fields in the authorizer.
// - The handlers are held from creation until the final call back (or
//   cancelSigningIn), then released; the final call back comes at most once.
// - Every fetch announced started (kLTKOAuth2FetchStarted) is announced
//   stopped once, whether it ends or is cancelled.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/LTKHTTPFetcher.h"
#include "http/LTKOAuth2Authentication.h"
#include "platform/core/Error.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"
#include "platform/net/Reachability.h"
#include "platform/net/UrlRequest.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

// The provider's hosts in this deployment, and its domain (the accounts
// and API hosts end with "." and it).
inline constexpr const char* kLTKLumoAccountsHost = "accounts.lumo.example";
inline constexpr const char* kLTKLumoApiHost = "api.lumo.example";
inline constexpr const char* kLTKLumoDomain = "lumo.example";
inline constexpr const char* kLTKLumoProviderName = "Lumo";
inline constexpr const char* kLTKOAuth2NativeClientRedirectURI = "urn:ietf:wg:oauth:2.0:oob";

// Notifications, the sign-in as sender, no user info.
inline constexpr const char* kLTKOAuth2UserSignedIn = "kLTKOAuth2UserSignedIn";
inline constexpr const char* kLTKOAuthNetworkLost = "kLTKOAuthNetworkLost";
inline constexpr const char* kLTKOAuthNetworkFound = "kLTKOAuthNetworkFound";

class LTKOAuth2SignIn : public std::enable_shared_from_this<LTKOAuth2SignIn> {
 public:
  // Shows `request`; none: close the window.
  using WebRequestHandler =
      std::function<void(LTKOAuth2SignIn& signIn, const std::optional<platform::UrlRequest>& request)>;
  using FinishedHandler =
      std::function<void(LTKOAuth2SignIn& signIn, const std::shared_ptr<LTKOAuth2Authentication>& auth,
                         const std::optional<platform::Error>& error)>;

  // --- The provider.

  static platform::Url lumoAuthorizationURL();
  static platform::Url lumoTokenURL();
  static platform::Url lumoRevocationURL();
  static platform::Url lumoUserInfoURL();
  static std::string nativeClientRedirectURI() { return kLTKOAuth2NativeClientRedirectURI; }
  static std::string lumoEmailScope();
  static std::string lumoProfileScope();
  // An authorizer for the provider with the native client's redirect URI.
  static std::shared_ptr<LTKOAuth2Authentication> standardLumoAuthenticationForScope(
      platform::OptionalText scope, platform::OptionalText clientID, platform::OptionalText clientSecret);

  static std::shared_ptr<LTKOAuth2SignIn> create(std::shared_ptr<LTKOAuth2Authentication> authentication,
                                                 platform::Url authorizationURL, WebRequestHandler webRequest,
                                                 FinishedHandler finished);
  ~LTKOAuth2SignIn();
  LTKOAuth2SignIn(const LTKOAuth2SignIn&) = delete;
  LTKOAuth2SignIn& operator=(const LTKOAuth2SignIn&) = delete;

  // Adds the user-info scopes and asks for the page; always true.
  bool startSigningIn();
  // Ends the sign-in from any state without a final call back.
  void cancelSigningIn();

  // --- Page events.

  // True when the request is the redirect URI's (the page must not load it).
  bool requestRedirectedToRequest(const platform::UrlRequest& request);
  // True when the title carries a code or an error.
  bool titleChanged(std::string_view title);
  bool cookiesChanged() { return false; }
  // True when the authorization page itself failed: the sign-in ends.
  bool loadFailedWithError(const platform::Error& error);
  void windowWasClosed();

  // --- Class operations.

  // Revokes the provider's refresh token (fire and forget), then resets
  // the authorizer either way.
  static void revokeTokenForLumoAuthentication(const std::shared_ptr<LTKOAuth2Authentication>& auth);
  static std::shared_ptr<LTKHTTPFetcher> userInfoFetcherWithAuth(const std::shared_ptr<LTKOAuth2Authentication>& auth);
  // The URL with the parameters as its query, or after its query and "&".
  static platform::UrlRequest mutableURLRequestWithURL(const platform::Url& url, std::string_view paramString);
  // URL-safe Base64, "=" optional; none for text that is not ASCII or not
  // Base64.
  static std::optional<platform::Bytes> decodeWebSafeBase64(std::string_view text);

  // --- Properties.

  const std::shared_ptr<LTKOAuth2Authentication>& authentication() const { return authentication_; }
  const platform::Url& authorizationURL() const { return authorizationURL_; }
  const platform::Dictionary& additionalAuthorizationParameters() const { return additionalAuthorizationParameters_; }
  void setAdditionalAuthorizationParameters(platform::Dictionary parameters) {
    additionalAuthorizationParameters_ = std::move(parameters);
  }
  const platform::Value& userData() const { return userData_; }
  void setUserData(platform::Value value) { userData_ = std::move(value); }
  bool shouldFetchLumoUserEmail() const { return shouldFetchLumoUserEmail_; }
  void setShouldFetchLumoUserEmail(bool fetch) { shouldFetchLumoUserEmail_ = fetch; }
  bool shouldFetchLumoUserProfile() const { return shouldFetchLumoUserProfile_; }
  void setShouldFetchLumoUserProfile(bool fetch) { shouldFetchLumoUserProfile_ = fetch; }
  const std::optional<platform::Dictionary>& userProfile() const { return userProfile_; }
  platform::Duration networkLossTimeoutInterval() const { return networkLossTimeoutInterval_; }
  void setNetworkLossTimeoutInterval(platform::Duration interval) { networkLossTimeoutInterval_ = interval; }
  bool hasHandledCallback() const { return hasHandledCallback_; }
  const std::shared_ptr<LTKHTTPFetcher>& pendingFetcher() const { return pendingFetcher_; }

  // The parameters of the authorization page request.
  platform::Dictionary parametersForWebRequest() const;

 private:
  LTKOAuth2SignIn(std::shared_ptr<LTKOAuth2Authentication> authentication, platform::Url authorizationURL,
                  WebRequestHandler webRequest, FinishedHandler finished);

  void addScopeForLumoUserInfo();
  void startWebRequest();
  // Takes "code" and "error" of the page's pairs, once.
  void takePagePairs(const platform::Dictionary& pairs);
  void authCodeObtained();
  void closeTheWindow();
  void tokenExchangeFinished(const std::optional<platform::Error>& error);
  void fetchLumoUserInfo();
  void userInfoFinished(const std::shared_ptr<LTKHTTPFetcher>& fetcher, const LTKData& data,
                        const std::optional<platform::Error>& error);
  void updateLumoUserInfoWithData(const LTKData& data);
  void finishSignInWithError(const std::optional<platform::Error>& error);
  // Stops the pending fetch and announces its stop when it was announced.
  void stopPendingFetcher();

  void startReachabilityCheck();
  void reachabilityChanged(platform::ReachabilityFlags flags);
  void reachabilityTimerFired();
  void stopReachabilityCheck();

  std::shared_ptr<LTKOAuth2Authentication> authentication_;
  platform::Url authorizationURL_;
  platform::Dictionary additionalAuthorizationParameters_;
  WebRequestHandler webRequest_;
  FinishedHandler finished_;
  platform::Value userData_;
  bool shouldFetchLumoUserEmail_ = false;
  bool shouldFetchLumoUserProfile_ = false;
  std::optional<platform::Dictionary> userProfile_;
  platform::Duration networkLossTimeoutInterval_{30.0};
  bool hasHandledCallback_ = false;
  std::shared_ptr<LTKHTTPFetcher> pendingFetcher_;

  std::shared_ptr<platform::Reachability> reachability_;
  std::shared_ptr<platform::Timer> networkLossTimer_;
  bool hasNotifiedNetworkLoss_ = false;
};

}  // namespace fv
