#pragma once
// Plaza keeps applications written against the client's older,
// delegate-style interface working on top of sessions and requests: log in
// and out, keep and extend the access token, send REST and graph requests
// to a legacy request delegate, and show web dialogs with frictionless app
// requests. The token lives in a manual token cache the facade owns and
// mirrors as two observable properties.
//
// Easy to get wrong: main thread only. A token set from outside (the
// properties) takes effect when the next request rebuilds the session. A
// new token from an extension reply is registered with the log's redaction
// the moment it arrives. Delegates are held weakly.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Date.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/Subscription.h"
#include "social/requests/PZRequest.h"
#include "social/session/PZDialogServices.h"
#include "social/views/PZDialog.h"

namespace fv {

class PZFrictionlessRequestSettings;
class PZSession;
class PZSessionManualTokenCachingStrategy;

// What the facade tells its session delegate; every message optional.
class PZSessionDelegate {
 public:
  virtual ~PZSessionDelegate() = default;
  virtual void pzDidLogin() {}
  virtual void pzDidNotLogin(bool cancelled) { (void)cancelled; }
  virtual void pzDidExtendToken(const std::string& accessToken, platform::Date expiresAt) {
    (void)accessToken, (void)expiresAt;
  }
  virtual void pzDidLogout() {}
  virtual void pzSessionInvalidated() {}
};

class Plaza : public PZRequestDelegate, public PZLoginDialogDelegate, public std::enable_shared_from_this<Plaza> {
 public:
  static std::shared_ptr<Plaza> create(std::string appId, std::optional<std::string> urlSchemeSuffix,
                                       std::weak_ptr<PZSessionDelegate> delegate);
  static std::shared_ptr<Plaza> create(std::string appId, std::weak_ptr<PZSessionDelegate> delegate) {
    return create(std::move(appId), std::nullopt, std::move(delegate));
  }
  ~Plaza() override;
  Plaza(const Plaza&) = delete;
  Plaza& operator=(const Plaza&) = delete;

  // --- The token, mirrored from the cache. Setting either marks the
  // session for a rebuild before the next request.
  std::optional<std::string> accessToken() const;
  void setAccessToken(std::optional<std::string> token);
  std::optional<platform::Date> expirationDate() const;
  void setExpirationDate(std::optional<platform::Date> date);
  const platform::Observable<std::optional<std::string>>& accessTokenProperty() const { return accessToken_; }
  const platform::Observable<std::optional<platform::Date>>& expirationDateProperty() const { return expiration_; }

  // --- Login and the session
  void authorize(std::vector<std::string> permissions);
  void logout();
  // Also tells `other` of the logout when it is not the session delegate.
  void logout(const std::shared_ptr<PZSessionDelegate>& other);
  // A token and an expiration date in the future.
  bool isSessionValid() const;
  // A login reply completes the login; an app-bridge reply is refused (the
  // application that opened the URL is not known here).
  bool handleOpenURL(const platform::Url& url);
  void extendAccessToken();
  void extendAccessTokenIfNeeded();
  // Valid, and a day or more since the token was obtained or extended.
  bool shouldExtendAccessToken() const;
  // "pz<app id><suffix>://authorize".
  std::string getOwnBaseUrl() const;
  const std::shared_ptr<PZSession>& session() const { return session_; }
  bool isExtendingAccessToken() const { return isExtendingAccessToken_; }

  // --- Requests: each answers the started request. A REST request needs
  // "method" among the parameters: without it nothing is sent (nullptr).
  std::shared_ptr<PZRequest> requestWithParams(platform::Dictionary params,
                                               const std::shared_ptr<PZRequestDelegate>& delegate);
  std::shared_ptr<PZRequest> requestWithMethodName(std::string methodName, platform::Dictionary params,
                                                   std::string httpMethod,
                                                   const std::shared_ptr<PZRequestDelegate>& delegate);
  std::shared_ptr<PZRequest> requestWithGraphPath(std::string graphPath,
                                                  const std::shared_ptr<PZRequestDelegate>& delegate);
  std::shared_ptr<PZRequest> requestWithGraphPath(std::string graphPath, platform::Dictionary params,
                                                  const std::shared_ptr<PZRequestDelegate>& delegate);
  std::shared_ptr<PZRequest> requestWithGraphPath(std::string graphPath, platform::Dictionary params,
                                                  std::string httpMethod,
                                                  const std::shared_ptr<PZRequestDelegate>& delegate);

  // --- Dialogs: "oauth" logs in through the facade; any other shows with
  // the caller's delegate. Answers the dialog shown.
  std::shared_ptr<PZDialog> dialog(const std::string& action, std::weak_ptr<PZDialogDelegate> delegate);
  std::shared_ptr<PZDialog> dialog(const std::string& action, platform::Dictionary params,
                                   std::weak_ptr<PZDialogDelegate> delegate);

  // --- Frictionless requests, forwarded to the settings.
  void enableFrictionlessRequests();
  void reloadFrictionlessRecipientCache();
  bool isFrictionlessRequestsEnabled() const;
  bool isFrictionlessEnabledForRecipient(const std::string& recipient) const;
  bool isFrictionlessEnabledForRecipients(const platform::Array& recipients) const;
  const std::shared_ptr<PZFrictionlessRequestSettings>& frictionlessRequestSettings() const {
    return frictionlessRequestSettings_;
  }

  // --- As the login dialog's delegate and the extension's request delegate.
  void pzDialogLogin(const std::string& accessToken, std::optional<platform::Date> expirationDate,
                     const platform::Dictionary& params) override;
  void pzDialogNotLogin(bool cancelled) override;
  void didLoad(PZRequest& request, const platform::Value& result) override;
  void didFailWithError(PZRequest& request, const platform::Error& error) override;

 private:
  Plaza() = default;
  void observeTokenCache();
  void invalidateSession();
  void updateSessionIfTokenUpdated();
  std::shared_ptr<PZSession> makeSession(std::vector<std::string> permissions);
  std::shared_ptr<PZRequest> startRequest(std::shared_ptr<PZRequest> request,
                                          const std::shared_ptr<PZRequestDelegate>& delegate);

  std::weak_ptr<PZSessionDelegate> sessionDelegate_;
  std::shared_ptr<PZSession> session_;
  std::shared_ptr<PZSessionManualTokenCachingStrategy> tokenCaching_;
  std::shared_ptr<PZDialog> pzDialog_;
  std::string appId_;
  std::optional<std::string> urlSchemeSuffix_;
  bool isExtendingAccessToken_ = false;
  std::weak_ptr<PZRequest> requestExtendingAccessToken_;
  platform::Date lastAccessTokenUpdate_ = platform::kDistantPast;
  std::shared_ptr<PZFrictionlessRequestSettings> frictionlessRequestSettings_;
  bool hasUpdatedAccessToken_ = false;

  // The mirrors of the cache's two properties, with the changes under way.
  platform::Observable<std::optional<std::string>> accessToken_;
  platform::Observable<std::optional<platform::Date>> expiration_;
  std::optional<platform::Observable<std::optional<std::string>>::Change> accessTokenChange_;
  std::optional<platform::Observable<std::optional<platform::Date>>::Change> expirationChange_;
  std::vector<platform::Subscription> cacheObservers_;
};

}  // namespace fv
