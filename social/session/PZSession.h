#pragma once
// PZSession is the social-network client's login session: the application's
// id at the social network, the permissions asked for, the current token
// record and a state (PZSessionTypes.h). A session opens from a cached
// token, from a token record handed in, or through an interactive login that
// the login strategies run; it extends its token and refreshes its
// permissions when the request connection asks; it completes logins that
// come back as URLs of the application's own scheme ("pz<app id><suffix>").
// It publishes every change three ways: the observable properties state,
// isOpen, accessToken, accessTokenData and expirationDate (set by the
// session alone, every will-change before the stores and every did-change
// after them), the four notifications of the active session, and the state
// handler given to open (called on every change made through the handler
// path until a closed state clears it).
//
// Threads: a session belongs to the thread that first uses it (creating,
// opening, closing, handing it a URL); those entry points raise
// "NSInternalInconsistencyException" on any other thread. Reads (state,
// tokens, dates, description) and the token upkeep the request connection
// calls are safe from any thread. Handlers and observers run on the thread
// that makes the change.
//
// Easy to get wrong: a state change made from a will-change observer raises
// "com.plaza.sdk:InvalidOperationException" (the first change then leaves
// the session as it was, still usable). A closed session never opens
// again: make a new one. Sessions are made by the create functions (a
// subclass through makeSession), never on the stack.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/Date.h"
#include "platform/core/Error.h"
#include "platform/core/Mutex.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"
#include "platform/runtime/Observable.h"
#include "social/base/PZError.h"
#include "social/cache/PZCacheTokenOwner.h"
#include "social/requests/PZRequestSession.h"
#include "social/session/PZAccessTokenData.h"
#include "social/session/PZDialogServices.h"
#include "social/session/PZSessionTypes.h"

namespace fv {

class PZSessionAppEventsState;
class PZSessionAuthLogger;
class PZSessionTokenCachingStrategy;

// Notifications of the active session (default center; sender: the session).
inline constexpr const char* kPZSessionDidSetActiveSessionNotification =
    "com.plaza.sdk:PZSessionDidSetActiveSessionNotification";
inline constexpr const char* kPZSessionDidUnsetActiveSessionNotification =
    "com.plaza.sdk:PZSessionDidUnsetActiveSessionNotification";
inline constexpr const char* kPZSessionDidBecomeOpenActiveSessionNotification =
    "com.plaza.sdk:PZSessionDidBecomeOpenActiveSessionNotification";
inline constexpr const char* kPZSessionDidBecomeClosedActiveSessionNotification =
    "com.plaza.sdk:PZSessionDidBecomeClosedActiveSessionNotification";
// User-info key (true) of a session made active to be opened.
inline constexpr const char* kPZSessionDidSetActiveSessionNotificationUserInfoIsOpening =
    "com.plaza.sdk:PZSessionDidSetActiveSessionNotificationUserInfoIsOpening";


class PZSession : public platform::Object,
                  public PZLoginDialogDelegate,
                  public PZCacheTokenOwner,
                  public PZRequestSession,
                  public std::enable_shared_from_this<PZSession> {
 public:
  using StateHandler = std::function<void(const std::shared_ptr<PZSession>& session, PZSessionState state,
                                          const std::optional<platform::Error>& error)>;
  using ReauthorizeHandler =
      std::function<void(const std::shared_ptr<PZSession>& session, const std::optional<platform::Error>& error)>;
  // A renew result (0 renewed, anything else not) and the error.
  using RenewSystemCredentialsHandler = std::function<void(long result, const std::optional<platform::Error>& error)>;
  using Permissions = std::vector<std::string>;

  // --- Creation. Missing arguments take the settings' app ID and URL-scheme
  // suffix, no permissions and the default token cache; a cached token that
  // is still valid and covers the permissions makes the session
  // CreatedTokenLoaded, any other is removed from the cache. Raises
  // "com.plaza.sdk:InvalidOperationException" without an app ID.

  static std::shared_ptr<PZSession> create();
  static std::shared_ptr<PZSession> createWithPermissions(Permissions permissions);
  static std::shared_ptr<PZSession> create(std::optional<std::string> appID, std::optional<Permissions> permissions,
                                           std::optional<std::string> urlSchemeSuffix,
                                           std::shared_ptr<PZSessionTokenCachingStrategy> tokenCachingStrategy);
  static std::shared_ptr<PZSession> create(std::optional<std::string> appID, std::optional<Permissions> permissions,
                                           PZSessionDefaultAudience defaultAudience,
                                           std::optional<std::string> urlSchemeSuffix,
                                           std::shared_ptr<PZSessionTokenCachingStrategy> tokenCachingStrategy);
  ~PZSession() override;
  PZSession(const PZSession&) = delete;
  PZSession& operator=(const PZSession&) = delete;

  // --- Opening and closing (the session's thread).

  // With behaviour WithFallbackToWebView.
  void openWithCompletionHandler(StateHandler handler);
  // CreatedTokenLoaded opens at once; Created starts a login. Raises unless
  // Created or CreatedTokenLoaded; an invalid behaviour is logged and
  // ignored.
  void openWithBehavior(PZSessionLoginBehavior behavior, StateHandler handler);
  // Opens from a record (not expired) in state Created and caches it;
  // answers whether the session is open. In any other state raises, or
  // answers false when told not to.
  enum class InvalidState { Raise, AnswerNo };
  bool openFromAccessTokenData(std::shared_ptr<const PZAccessTokenData> accessTokenData, StateHandler handler,
                               InvalidState invalidState = InvalidState::Raise);
  // CreatedOpening ends in ClosedLoginFailed, anything else in Closed (a
  // move the state table forbids is logged, and the handler still hears the
  // unchanged state). The cached token stays.
  void close() override;
  // Clears the cached token, then closes unless already closed.
  void closeAndClearTokenInformation();
  void closeAndClearTokenInformation(std::optional<platform::Error> error) override;
  // A login reply of this session's app ID and suffix completes the login;
  // any other URL goes to the app bridge with the bundle identifier of the
  // application that opened it (the bridge takes replies from the social
  // network's application only). Answers whether it was handled.
  bool handleOpenURL(const platform::Url& url, const std::string& sourceApplication);
  // The application became active: a login that left it and never came
  // back is cancelled, then the app bridge hears it too.
  void handleDidBecomeActive();
  // Nothing for an empty handler; replacing one logs under
  // "developer_errors".
  void setStateChangeHandler(StateHandler handler);

  // --- Re-authorisation: more permissions for an open session. Raises
  // when the session is not open or a re-authorisation is pending.

  void reauthorizeWithPermissions(const Permissions& permissions, PZPermissionsKind kind,
                                  PZSessionLoginBehavior behavior, PZSessionDefaultAudience defaultAudience,
                                  ReauthorizeHandler handler);
  // Publish, audience None.
  void reauthorizeWithPermissions(const Permissions& permissions, PZSessionLoginBehavior behavior,
                                  ReauthorizeHandler handler);
  // With the session's login behaviour.
  void requestNewReadPermissions(const Permissions& permissions, ReauthorizeHandler handler);
  void requestNewPublishPermissions(const Permissions& permissions, PZSessionDefaultAudience defaultAudience,
                                    ReauthorizeHandler handler);
  void reauthorizeWithReadPermissions(const Permissions& permissions, ReauthorizeHandler handler);
  void reauthorizeWithPublishPermissions(const Permissions& permissions, PZSessionDefaultAudience defaultAudience,
                                         ReauthorizeHandler handler);

  // --- Token upkeep, for the request connection (any thread).

  // True at most once an hour, for an open session whose token came from
  // the system account, the social network's application or Safari and was
  // refreshed more than a day ago.
  bool shouldExtendAccessToken() override;
  // OpenTokenExtended with the new token (none keeps the current one) and
  // expiration, written to the cache.
  void refreshAccessToken(std::optional<std::string> accessToken, platform::Date expirationDate) override;
  // True at most once an hour, for an open session whose permissions were
  // read more than a day ago; one caller of many at once gets true.
  bool shouldRefreshPermissions() override EXCLUDES(permissionsRefreshMutex_);
  // The record with these permissions, read now; written to the cache.
  void refreshPermissions(Permissions permissions) override;
  // What the requests ask of their session besides (PZRequestSession): the
  // token's own road decides whether it is a system account's, and the
  // system account store adapter answers for it.
  std::string accessTokenForRequests() const override { return accessTokenForCache(); }
  bool hasSystemAccountToken() const override;
  void repairForRequests(std::function<void(bool repaired)> done) override;
  std::shared_ptr<PZTask> renewSystemAuthorizationAsTask() override;
  std::shared_ptr<PZTask> requestSystemAccessAsTask() override;
  bool canRequestSystemAccessWithoutUI() override;
  void forceBlockingSystemRenew() override;

  // --- Reads (any thread).

  PZSessionState state() const { return state_.get(); }
  bool isOpen() const override { return isOpen_.get(); }
  const std::string& appID() const override { return appID_; }
  std::shared_ptr<const PZAccessTokenData> accessTokenData() const { return accessTokenData_.get(); }
  // The token whose cached replies go when the session closes.
  std::string accessTokenForCache() const override {
    const auto tokenData = accessTokenData();
    return tokenData ? tokenData->accessToken() : std::string();
  }
  std::optional<std::string> accessToken() const { return accessToken_.get(); }
  std::optional<platform::Date> expirationDate() const { return expirationDate_.get(); }
  std::optional<platform::Date> refreshDate() const;
  PZSessionLoginType loginType() const;
  // The record's permissions, or the ones asked for without a record.
  std::optional<Permissions> permissions() const;
  const Permissions& initializedPermissions() const { return initializedPermissions_; }
  PZSessionDefaultAudience defaultDefaultAudience() const { return defaultDefaultAudience_; }
  PZSessionLoginBehavior loginBehavior() const EXCLUDES(mutex_);
  const std::shared_ptr<PZSessionTokenCachingStrategy>& tokenCachingStrategy() const { return tokenCachingStrategy_; }
  const std::shared_ptr<PZSessionAppEventsState>& appEventsState() const { return appEventsState_; }
  bool isInStateTransition() const { return isInStateTransition_.load(); }
  bool isRepairing() const override { return isRepairing_.load(); }
  PZSessionDefaultAudience lastRequestedSystemAudience() const EXCLUDES(mutex_);
  // "" when none was configured. Checks thread affinity.
  std::string urlSchemeSuffix();
  // Nothing stores "".
  void setUrlSchemeSuffix(std::optional<std::string> suffix) EXCLUDES(mutex_);
  std::string description() const override;

  // The observable properties.
  const platform::Observable<PZSessionState>& stateProperty() const { return state_; }
  const platform::Observable<bool>& isOpenProperty() const { return isOpen_; }
  const platform::Observable<std::optional<std::string>>& accessTokenProperty() const { return accessToken_; }
  const platform::Observable<std::shared_ptr<const PZAccessTokenData>>& accessTokenDataProperty() const {
    return accessTokenData_;
  }
  const platform::Observable<std::optional<platform::Date>>& expirationDateProperty() const {
    return expirationDate_;
  }

  // The next thread to use the session adopts it (for the app-event logger).
  void clearAffinitizedThread() EXCLUDES(mutex_);

  // --- The active session (any thread).

  // Makes and installs a session when none is set.
  static std::shared_ptr<PZSession> activeSession();
  static std::shared_ptr<PZSession> activeSessionIfExists();
  static std::shared_ptr<PZSession> activeSessionIfOpen();
  // Closes the previous active session, then posts the unset notification
  // for it and the set (and, when open, became-open) notification for the
  // new one with the user info. The same session again does nothing.
  static void setActiveSession(std::shared_ptr<PZSession> session);
  static void setActiveSession(std::shared_ptr<PZSession> session, const platform::Dictionary& userInfo);

  // A new session made active and opened; each answers whether it is open
  // on return. Without login UI a session that cannot open from its cache
  // is not installed.
  static bool openActiveSessionWithAllowLoginUI(PZLoginUI loginUI);
  static bool openActiveSessionWithReadPermissions(const Permissions& permissions, PZLoginUI loginUI,
                                                   StateHandler handler);
  static bool openActiveSessionWithPublishPermissions(const Permissions& permissions,
                                                      PZSessionDefaultAudience defaultAudience, PZLoginUI loginUI,
                                                      StateHandler handler);
  static bool openActiveSessionWithPermissions(const Permissions& permissions, PZLoginUI loginUI,
                                               StateHandler handler);
  static bool openActiveSessionWithPermissions(const Permissions& permissions, PZLoginUI loginUI,
                                               PZSessionDefaultAudience defaultAudience, StateHandler handler);
  static bool openActiveSessionWithPermissions(const Permissions& permissions, PZSessionLoginBehavior behavior,
                                               PZPermissionsKind kind, PZSessionDefaultAudience defaultAudience,
                                               StateHandler handler);
  static bool openActiveSessionWithPermissions(const Permissions& permissions, PZLoginUI loginUI,
                                               PZSystemAccountUse systemAccount, PZPermissionsKind kind,
                                               PZSessionDefaultAudience defaultAudience, StateHandler handler);
  // What the forms above end in.
  static bool openActiveSessionWithPermissions(const Permissions& permissions, PZLoginUI loginUI,
                                               PZSessionLoginBehavior behavior, PZPermissionsKind kind,
                                               PZSessionDefaultAudience defaultAudience, StateHandler handler);

  // --- Class-wide settings and helpers.

  static void setDefaultAppID(std::optional<std::string> appID);
  static std::optional<std::string> defaultAppID();
  static void setDefaultUrlSchemeSuffix(std::optional<std::string> suffix);
  static std::optional<std::string> defaultUrlSchemeSuffix();
  // Renews the system account's stored credentials; the handler is called
  // on the main queue.
  static void renewSystemCredentials(RenewSystemCredentialsHandler handler);
  // An error of the social network's application's platform domain in the
  // domain of its login; any other error unchanged.
  static platform::Error sdkSurfacedErrorForNativeLoginError(const platform::Error& error);

  // Back to a fresh process: no active session (the previous one is
  // dropped, not closed). For tests.
  static void reset();

  // --- Login methods the strategies start, and the steps of interactive
  // logins. Every attempt carries a fresh nonce in its client state; a reply
  // that comes back as a URL or from the inline dialog counts only for the
  // pending attempt of that road carrying that nonce, once.

  virtual void authorizeWithPermissions(const Permissions& permissions, PZSessionLoginBehavior behavior,
                                        PZSessionDefaultAudience defaultAudience, PZAuthorizeKind kind);
  virtual void retryableAuthorizeWithPermissions(const Permissions& permissions,
                                                 PZSessionDefaultAudience defaultAudience, PZLoginMethods methods,
                                                 PZAuthorizeKind kind, PZAppSettingsFetch appSettingsFetch);
  virtual void authorizeUsingSystemAccountStore(const Permissions& permissions,
                                                PZSessionDefaultAudience defaultAudience, PZAuthorizeKind kind);
  // The call made, or nothing.
  virtual std::shared_ptr<PZAppCall> authorizeUsingPlazaNativeLogin(const Permissions& permissions,
                                                                    PZSessionDefaultAudience defaultAudience,
                                                                    const platform::Dictionary& clientState);
  // Each answers whether its URL was opened.
  virtual bool authorizeUsingPlazaApplication(platform::Dictionary& webParams);
  virtual bool authorizeUsingSafari(platform::Dictionary& webParams);
  virtual void authorizeUsingLoginDialog(platform::Dictionary& webParams);
  // A login reply's token (or none), parameters and login type; answers
  // whether it was handled.
  virtual bool handleAuthorizationCallbacks(const std::optional<std::string>& accessToken,
                                            const platform::Dictionary& params, PZSessionLoginType loginType);
  // Asks again, for no new permissions, with the road the current token
  // came by. A repair while one is in flight gets code 14 at once.
  virtual void repairWithHandler(ReauthorizeHandler handler);
  virtual void authorizeRequestWasImplicitlyCancelled();
  // Asks the application to open the URL; answers whether it did.
  virtual bool tryOpenURL(const std::string& url);

  // Whether "pz<app id><suffix>" is registered in the bundle (logged under
  // "developer_errors" when not).
  bool isURLSchemeRegistered();
  // The client state of a login: the marks, whether this session is the
  // active one, and the entries; JSON ("{}" when it cannot be written).
  std::string jsonClientStateWithDictionary(const platform::Dictionary& entries);
  // "pz<app id><suffix>://authorize".
  std::string appBaseUrl() const;
  void setLoginTypeOfPendingOpenUrlCallback(PZSessionLoginType loginType);
  PZSessionLoginType loginTypeOfPendingOpenUrlCallback() const EXCLUDES(mutex_);
  std::shared_ptr<PZSessionAuthLogger> authLogger() const EXCLUDES(mutex_);
  // A login error (domain "com.plaza.sdk", code 2) of this session with
  // the reason, the server's error code and inner error when given.
  platform::Error errorLoginFailedWithReason(const std::string& reason, const platform::Value& errorCode,
                                             const std::optional<platform::Error>& innerError,
                                             const std::optional<std::string>& localizedDescription = std::nullopt);

  // The inline login dialog's answers.
  void pzDialogLogin(const std::string& accessToken, std::optional<platform::Date> expirationDate,
                     const platform::Dictionary& params) override;
  void pzDialogNotLogin(bool cancelled) override;

 protected:
  PZSession(std::optional<std::string> appID, std::optional<Permissions> permissions,
            PZSessionDefaultAudience defaultAudience, std::optional<std::string> urlSchemeSuffix,
            std::shared_ptr<PZSessionTokenCachingStrategy> tokenCachingStrategy);
  // The second half of creation, once the session is shared: the cached
  // token, the install ping, the login behaviour.
  void finishCreation();

  // Makes a session of a subclass (whose constructor is public) and
  // finishes its creation.
  template <class S, class... Args>
  static std::shared_ptr<S> makeSession(Args&&... args) {
    std::shared_ptr<S> session(new S(std::forward<Args>(args)...));
    session->finishCreation();
    return session;
  }

  virtual std::string className() const { return "PZSession"; }

  // Raises "NSInternalInconsistencyException" on any thread but the
  // session's (adopting the caller's when it has none).
  void checkThreadAffinity() EXCLUDES(mutex_);

  // Moves to `state` (answers false, logged, when the state table forbids
  // it), storing the new record built from `tokenData` when it has a token.
  virtual bool transitionToState(PZSessionState state, std::shared_ptr<const PZAccessTokenData> tokenData,
                                 PZTokenCacheWrite cacheWrite);
  // The transition, then the end of the login log, then the state handler.
  void transitionAndCallHandlerWithState(PZSessionState state, const std::optional<platform::Error>& error,
                                         std::shared_ptr<const PZAccessTokenData> tokenData,
                                         PZTokenCacheWrite cacheWrite);
  // Ends a pending re-authorisation (or repair) with the error or none.
  void callReauthorizeHandlerAndClearState(const std::optional<platform::Error>& error);
  // CreatedTokenLoaded with the record when it is valid now and covers the
  // permissions; answers whether it did.
  bool initializeFromCachedToken(std::shared_ptr<const PZAccessTokenData> tokenData, const Permissions& permissions);

  // The fields the login flows keep.
  void setAuthLogger(std::shared_ptr<PZSessionAuthLogger> logger) EXCLUDES(mutex_);
  std::shared_ptr<PZSessionAuthLogger> takeAuthLogger() EXCLUDES(mutex_);
  // Answers the pending login type and resets it to None.
  PZSessionLoginType takeLoginTypeOfPendingOpenUrlCallback() EXCLUDES(mutex_);
  ReauthorizeHandler reauthorizeHandler() const EXCLUDES(mutex_);
  void setReauthorizeHandler(ReauthorizeHandler handler) EXCLUDES(mutex_);
  void setRepairing(bool repairing) { isRepairing_.store(repairing); }
  void setLastRequestedSystemAudience(PZSessionDefaultAudience audience) EXCLUDES(mutex_);
  std::shared_ptr<PZInlineLoginDialog> loginDialog() const EXCLUDES(mutex_);
  void setLoginDialog(std::shared_ptr<PZInlineLoginDialog> dialog) EXCLUDES(mutex_);
  // A re-authorisation's reply: a token is checked to be the same user's
  // (at once during a repair), no token ends it with the reply's error.
  // Answers true.
  bool handleReauthorize(const platform::Dictionary& params, const std::optional<std::string>& accessToken);

 private:
  // Ends the attempt's login log and drops the logger: "cancelled" for an
  // error with the cancelled reason, "error" for another error, else the
  // result given.
  void endLoginLog(const std::optional<platform::Error>& error, std::string_view cancelledReason,
                   const char* resultWithoutError);
  // How an attempt ends while no login method can start.
  void failLoginAttempt(PZAuthorizeKind kind);
  // The native login's call came back: a token, an error or a cancel.
  void handleDidCompleteNativeLoginForAppCall(const std::shared_ptr<PZAppCall>& call);
  void handleSystemAccountAnswer(const Permissions& permissions, PZSessionDefaultAudience defaultAudience,
                                 PZAuthorizeKind kind, platform::Date started,
                                 const std::optional<std::string>& token, const std::optional<platform::Error>& error);
  // The permission dialog's launch and dismissal with the outcome, as app
  // events.
  void logIntegratedAuthAppEvent(const std::string& outcome, const Permissions& permissions);
  bool handleAuthorizationOpen(const platform::Dictionary& params, const std::optional<std::string>& accessToken,
                               PZSessionLoginType loginType);
  void validateReauthorizedAccessToken(const std::string& accessToken, platform::Date expirationDate);
  void completeReauthorizeWithAccessToken(const std::string& accessToken, platform::Date expirationDate,
                                          const std::optional<Permissions>& permissions);
  // The error a reply without a token stands for, and the method log's
  // result for it.
  std::pair<platform::Error, const char*> replyError(const platform::Dictionary& params,
                                                     const char* cancelledReason);
  void endMethodLog(const char* result, const std::optional<platform::Error>& error);
  // "pz<app id><suffix>", the key of the attempt's nonce.
  std::string urlScheme() const;
  // Whether a reply's client state carries the pending attempt's nonce for
  // that road; the accepted attempt's login type.
  std::optional<PZSessionLoginType> acceptReply(const platform::Dictionary& params, int road);
  bool isActiveSession() const;
  std::uint64_t perfTag() const { return reinterpret_cast<std::uintptr_t>(this); }
  std::optional<std::string> storedUrlSchemeSuffix() const EXCLUDES(mutex_);

  // Fixed at creation.
  const std::string appID_;
  const Permissions initializedPermissions_;
  const PZSessionDefaultAudience defaultDefaultAudience_;
  const std::shared_ptr<PZSessionTokenCachingStrategy> tokenCachingStrategy_;
  const std::shared_ptr<PZSessionAppEventsState> appEventsState_;

  // Set by the session alone; readable from any thread.
  platform::Observable<PZSessionState> state_{PZSessionState::Created};
  platform::Observable<bool> isOpen_{false};
  platform::Observable<std::shared_ptr<const PZAccessTokenData>> accessTokenData_;
  platform::Observable<std::optional<std::string>> accessToken_;
  platform::Observable<std::optional<platform::Date>> expirationDate_;
  std::atomic<bool> isInStateTransition_{false};
  std::atomic<bool> isRepairing_{false};

  mutable platform::Mutex mutex_;
  std::optional<std::string> urlSchemeSuffix_ GUARDED_BY(mutex_);
  PZSessionLoginType loginTypeOfPendingOpenUrlCallback_ GUARDED_BY(mutex_) = PZSessionLoginType::None;
  PZSessionLoginBehavior loginBehavior_ GUARDED_BY(mutex_) = PZSessionLoginBehavior::UseSystemAccountIfPresent;
  PZSessionDefaultAudience lastRequestedSystemAudience_ GUARDED_BY(mutex_) = PZSessionDefaultAudience::None;
  platform::Date attemptedRefreshDate_ GUARDED_BY(mutex_) = platform::kDistantPast;
  StateHandler loginHandler_ GUARDED_BY(mutex_);
  ReauthorizeHandler reauthorizeHandler_ GUARDED_BY(mutex_);
  std::shared_ptr<PZInlineLoginDialog> loginDialog_ GUARDED_BY(mutex_);
  std::optional<std::thread::id> affinitizedThread_ GUARDED_BY(mutex_);
  std::shared_ptr<PZSessionAuthLogger> authLogger_ GUARDED_BY(mutex_);
  std::optional<std::string> loginNonce_ GUARDED_BY(mutex_);

  // So that of several callers at once
  // only one is told to refresh.
  platform::Mutex permissionsRefreshMutex_;
  platform::Date attemptedPermissionsRefreshDate_ GUARDED_BY(permissionsRefreshMutex_) = platform::kDistantPast;
};

}  // namespace fv
