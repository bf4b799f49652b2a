/*
 * Runs a session's life: creation from an app ID and an optional cached token, a guarded state
 * machine whose transitions publish the state, the open flag and the token record as observable
 * changes, and the login and re-authorisation flows that hand over to the login strategies, the
 * native login, a browser and the inline dialog. Each interactive attempt issues a login nonce;
 * replies arriving by URL or inline dialog must present it through acceptReply before
 * handleAuthorizationCallbacks sends them to the open or re-authorise handling. Handlers and login
 * fields sit behind mutex_ and the class-wide active session behind its own mutex, and callbacks
 * run after those locks are released. Several public entry points check that they run on the
 * session's thread.
 */
#include "social/session/PZSession.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/ui/views/Application.h"
#include "social/cache/PZDataDiskCache.h"
#include "social/base/PZError.h"
#include "social/graph/PZGraphObject.h"
#include "social/base/PZLogger.h"
#include "social/session/PZLoginNonce.h"
#include "social/requests/PZRequest.h"
#include "social/requests/PZRequestConnection.h"
#include "social/requests/PZSessionlessRequestConnection.h"
#include "social/session/PZSessionLoginStrategy.h"
#include "social/session/PZImplicitEventSink.h"
#include "social/session/PZSessionAppEventsState.h"
#include "social/session/PZSessionAuthLogger.h"
#include "social/session/PZSessionTokenCachingStrategy.h"
#include "social/session/PZSessionUtility.h"
#include "social/base/PZSettings.h"
#include "social/session/PZSystemAccountStoreAdapter.h"
#include "social/base/PZUtility.h"

namespace fv {

namespace {

// A token is extended, or permissions refreshed, only when the last refresh is over a day old and
// the last attempt over an hour old.
constexpr double kTokenExtendThresholdSeconds = 24 * 60 * 60;
constexpr double kTokenRetryExtendSeconds = 60 * 60;

platform::Date sessionNow() { return platform::Clock::current()->now(); }

std::string nameOf(PZSessionState state) { return PZSessionUtility::sessionStateDescription(state); }

// Created may move to CreatedTokenLoaded or CreatedOpening; any Created state may fail to
// ClosedLoginFailed; the loaded or opening states may open; Open and OpenTokenExtended may extend
// or close. Every other move, including any move out of a closed state, is refused.
bool isAllowedTransition(PZSessionState from, PZSessionState to) {
  using S = PZSessionState;
  switch (to) {
    case S::CreatedTokenLoaded:
    case S::CreatedOpening: return from == S::Created;
    case S::ClosedLoginFailed: return from == S::Created || from == S::CreatedTokenLoaded || from == S::CreatedOpening;
    case S::Open: return from == S::CreatedTokenLoaded || from == S::CreatedOpening;
    case S::Closed:
    case S::OpenTokenExtended: return from == S::Open || from == S::OpenTokenExtended;
    default: return false;
  }
}

// The class-wide active session.
struct Active {
  platform::Mutex mutex;
  // A strong reference: the active session lives until it is replaced or reset.
  std::shared_ptr<PZSession> session GUARDED_BY(mutex);
};

Active& active() {
  static Active a;
  return a;
}

// Sets the in-transition flag for a state change, and clears it again when
// the change is left by an exception (an observer that raised), so that the
// session stays usable.
class TransitionFlag {
 public:
  // clear() drops the flag once the stored values agree, before the finish notifications, so
  // observers of finish() may start another transition; the destructor drops it only when clear()
  // never ran.
  explicit TransitionFlag(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~TransitionFlag() {
    if (set_) flag_.store(false);
  }
  TransitionFlag(const TransitionFlag&) = delete;
  TransitionFlag& operator=(const TransitionFlag&) = delete;
  void clear() {
    flag_.store(false);
    set_ = false;
  }

 private:
  std::atomic<bool>& flag_;
  bool set_ = true;
};

// Restricted treatment closes the active session when it is open.
void installRestrictedTreatmentClose() {
  static std::once_flag once;
  // Registered once per process however many sessions are made; the function looks up the active
  // session each time it is called rather than holding one.
  std::call_once(once, [] {
    PZSettings::setCloseActiveSessionFunction([] {
      auto session = PZSession::activeSessionIfExists();
      if (session && session->isOpen()) session->close();
    });
  });
}

}  // namespace

// --- Creation.

PZSession::PZSession(std::optional<std::string> appID, std::optional<Permissions> permissions,
                     PZSessionDefaultAudience defaultAudience, std::optional<std::string> urlSchemeSuffix,
                     std::shared_ptr<PZSessionTokenCachingStrategy> tokenCachingStrategy)
    : appID_([&] {
        // The argument wins over PZSettings::defaultAppID(); with neither, construction throws.
        if (!appID) appID = PZSettings::defaultAppID();
        if (!appID) {
          throw platform::Exception(kPZInvalidOperationException,
                                    "PZSession: No AppID provided; either pass an AppID to init, or add a string "
                                    "valued key with the appropriate id named PlazaAppID to the bundle *.plist");
        }
        return *appID;
      }()),
      initializedPermissions_(permissions.value_or(Permissions{})),
      defaultDefaultAudience_(defaultAudience),
      tokenCachingStrategy_(tokenCachingStrategy ? std::move(tokenCachingStrategy)
                                                 : PZSessionTokenCachingStrategy::defaultInstance()),
      appEventsState_(std::make_shared<PZSessionAppEventsState>()),
      urlSchemeSuffix_(urlSchemeSuffix ? std::move(urlSchemeSuffix) : PZSettings::defaultUrlSchemeSuffix()),
      affinitizedThread_(std::this_thread::get_id()) {
  // Lets restricted treatment close whatever session is active when it applies.
  installRestrictedTreatmentClose();
  // Starts the performance timer that the first transition's timestamp entry is measured from.
  PZLogger::registerCurrentTime(kPZLoggingBehaviorPerformanceCharacteristics, perfTag());
}

void PZSession::finishCreation() {
  // A cached token that initializeFromCachedToken rejects, for missing required permissions or
  // expiry, is removed from the cache so it is not loaded again.
  if (auto cached = tokenCachingStrategy_->fetchPZAccessTokenData()) {
    if (!initializeFromCachedToken(std::move(cached), initializedPermissions_)) tokenCachingStrategy_->clearToken();
  }
  installSessionlessRequestConnection();
  PZSettings::autoPublishInstall(appID_);
  platform::MutexLock lock(mutex_);
  // The behaviour starts as UseSystemAccountIfPresent; openWithBehavior overwrites it.
  loginBehavior_ = PZSessionLoginBehavior::UseSystemAccountIfPresent;
}

std::shared_ptr<PZSession> PZSession::create() { return create(std::nullopt, std::nullopt, std::nullopt, nullptr); }

std::shared_ptr<PZSession> PZSession::createWithPermissions(Permissions permissions) {
  return create(std::nullopt, std::move(permissions), std::nullopt, nullptr);
}

std::shared_ptr<PZSession> PZSession::create(std::optional<std::string> appID, std::optional<Permissions> permissions,
                                             std::optional<std::string> urlSchemeSuffix,
                                             std::shared_ptr<PZSessionTokenCachingStrategy> tokenCachingStrategy) {
  return create(std::move(appID), std::move(permissions), PZSessionDefaultAudience::None, std::move(urlSchemeSuffix),
                std::move(tokenCachingStrategy));
}

std::shared_ptr<PZSession> PZSession::create(std::optional<std::string> appID, std::optional<Permissions> permissions,
                                             PZSessionDefaultAudience defaultAudience,
                                             std::optional<std::string> urlSchemeSuffix,
                                             std::shared_ptr<PZSessionTokenCachingStrategy> tokenCachingStrategy) {
  return makeSession<PZSession>(std::move(appID), std::move(permissions), defaultAudience,
                                std::move(urlSchemeSuffix), std::move(tokenCachingStrategy));
}

PZSession::~PZSession() = default;

bool PZSession::initializeFromCachedToken(std::shared_ptr<const PZAccessTokenData> tokenData,
                                          const Permissions& permissions) {
  // Accepted only in Created, when it covers the required permissions and expires strictly after
  // now; a token expiring at this very instant is refused.
  if (!tokenData || state() != PZSessionState::Created) return false;
  if (!PZSessionUtility::areRequiredPermissions(permissions, tokenData->permissions())) return false;
  if (!(tokenData->expirationDate() > sessionNow())) return false;
  // The cache write is skipped: callers either read this record from the cache or write it
  // themselves afterwards.
  return transitionToState(PZSessionState::CreatedTokenLoaded, std::move(tokenData), PZTokenCacheWrite::Skip);
}

// --- Thread affinity.

void PZSession::checkThreadAffinity() {
  // The first caller after construction or clearAffinitizedThread owns the session; a call from
  // any other thread afterwards throws.
  platform::MutexLock lock(mutex_);
  const auto current = std::this_thread::get_id();
  if (!affinitizedThread_) {
    affinitizedThread_ = current;
  } else if (*affinitizedThread_ != current) {
    throw platform::Exception(platform::exception_names::kInternalInconsistency,
                              "PZSession: should only be used from a single thread");
  }
}

void PZSession::clearAffinitizedThread() {
  // The next checked call claims the session for its own thread.
  platform::MutexLock lock(mutex_);
  affinitizedThread_.reset();
}

// --- State changes.

bool PZSession::transitionToState(PZSessionState target, std::shared_ptr<const PZAccessTokenData> tokenData,
                                  PZTokenCacheWrite cacheWrite) {
  // An invalid move is logged and returns false without changing anything.
  const PZSessionState old = state();
  if (!isAllowedTransition(old, target)) {
    PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorSessionStateTransitions,
                                       "PZSession **INVALID** transition from %@ to %@", nameOf(old), nameOf(target));
    return false;
  }
  // A transition started from an observer of a beginChange, before the values are stored, throws;
  // once inTransition.clear() has run, observers of finish() may transition again.
  if (isInStateTransition_.load()) {
    throw platform::Exception(kPZInvalidOperationException,
                              "PZSession: An attempt to change an PZSession object was made while a change was in "
                              "flight; this is most likely due to a KVO observer calling a method on PZSession while "
                              "handling a NSKeyValueObservingOptionPrior notification");
  }
  PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorSessionStateTransitions, "PZSession transition from %@ to %@ ",
                                     nameOf(old), nameOf(target));
  PZLogger::singleShotLogEntryTimestamp(kPZLoggingBehaviorPerformanceCharacteristics, perfTag(),
                                        "PZSession transition from %@ to %@ ", nameOf(old), nameOf(target));
  PZLogger::registerCurrentTime(kPZLoggingBehaviorPerformanceCharacteristics, perfTag());

  // isOpen is announced only when openness flips; e.g. Open to OpenTokenExtended leaves it
  // unchanged.
  const bool openChanges = isOpenState(old) != isOpenState(target);
  // The record changes when a non-empty token is given, or on leaving an open state with none
  // given, which sets the record, token and expiry to nothing.
  const bool recordChanges =
      (tokenData && !tokenData->accessToken().empty()) || (isOpenState(old) && !isOpenState(target));
  std::shared_ptr<const PZAccessTokenData> record;
  if (recordChanges && tokenData && !tokenData->accessToken().empty()) {
    const auto current = accessTokenData();
    // The given login type is kept only when it names one and the target is CreatedTokenLoaded or
    // Open; extensions pass None, so the current record's type carries over and repairWithHandler
    // later picks the same road.
    const bool takesGivenType = tokenData->loginType() != PZSessionLoginType::None &&
                                (target == PZSessionState::CreatedTokenLoaded || target == PZSessionState::Open);
    const PZSessionLoginType loginType =
        takesGivenType ? tokenData->loginType() : (current ? current->loginType() : PZSessionLoginType::None);
    record = PZAccessTokenData::createTokenFromString(
        tokenData->accessToken(), tokenData->permissions(), tokenData->expirationDate(), loginType,
        tokenData->refreshDate(),
        openChanges ? std::optional(platform::kDistantPast) : tokenData->permissionsRefreshDate());
  }

  // Order: every beginChange first, then every store, then the flag cleared, then the cache write,
  // then the finish notifications, so observers of finish see one consistent state and an already
  // cached record.
  TransitionFlag inTransition(isInStateTransition_);
  auto stateChange = state_.beginChange(target);
  std::optional<platform::Observable<bool>::Change> openChange;
  if (openChanges) openChange.emplace(isOpen_.beginChange(isOpenState(target)));

  if (recordChanges) {
    auto tokenChange = accessToken_.beginChange(record ? std::optional(record->accessToken()) : std::nullopt);
    auto recordChange = accessTokenData_.beginChange(record);
    auto expirationChange =
        expirationDate_.beginChange(record ? std::optional(record->expirationDate()) : std::nullopt);
    tokenChange.store();
    recordChange.store();
    expirationChange.store();
    stateChange.store();
    if (openChange) openChange->store();
    inTransition.clear();
    // Only Write with a record caches; a close passes Skip and leaves the cache to
    // closeAndClearTokenInformation.
    if (cacheWrite == PZTokenCacheWrite::Write && record) tokenCachingStrategy_->cachePZAccessTokenData(*record);
    tokenChange.finish();
    recordChange.finish();
    expirationChange.finish();
  } else {
    stateChange.store();
    if (openChange) openChange->store();
    inTransition.clear();
  }

  if (openChange) openChange->finish();
  stateChange.finish();

  // Posted after all observers have finished, and only for the active session.
  if (openChanges && isActiveSession()) {
    platform::NotificationCenter::defaultCenter().post(isOpenState(target)
                                                           ? kPZSessionDidBecomeOpenActiveSessionNotification
                                                           : kPZSessionDidBecomeClosedActiveSessionNotification,
                                                       this);
  }
  return true;
}

void PZSession::transitionAndCallHandlerWithState(PZSessionState target, const std::optional<platform::Error>& error,
                                                  std::shared_ptr<const PZAccessTokenData> tokenData,
                                                  PZTokenCacheWrite cacheWrite) {
  // The handler still runs when the move is refused; it then gets the unchanged state and no
  // error.
  const bool allowed = transitionToState(target, std::move(tokenData), cacheWrite);

  // Ends any running login log: an error with the user-cancelled reason logs as cancelled and any
  // other error as an error; without an error, ClosedLoginFailed logs as cancelled and every other
  // target as success.
  endLoginLog(error, kPZLoginFailedReasonUserCancelled,
              target == PZSessionState::ClosedLoginFailed ? kPZLoginLogResultCancelled : kPZLoginLogResultSuccess);

  StateHandler handler;
  bool finishReauthorize = false;
  {
    platform::MutexLock lock(mutex_);
    handler = loginHandler_;
    // On reaching a closed state the login handler is dropped after this one call, and a pending
    // re-authorisation fails first with the session-closed reason.
    if (allowed && isClosedState(state())) {
      loginHandler_ = nullptr;
      finishReauthorize = static_cast<bool>(reauthorizeHandler_);
    }
  }
  if (finishReauthorize) {
    callReauthorizeHandlerAndClearState(
        errorLoginFailedWithReason(kPZReauthorizeFailedReasonSessionClosed, platform::Value(), std::nullopt));
  }
  // Called outside mutex_, so the handler may call back into the session.
  if (handler) handler(shared_from_this(), state(), allowed ? error : std::nullopt);
}

void PZSession::endLoginLog(const std::optional<platform::Error>& error, std::string_view cancelledReason,
                            const char* resultWithoutError) {
  // takeAuthLogger empties the slot, so a login log ends once; later calls find no logger and
  // return.
  auto logger = takeAuthLogger();
  if (!logger) return;
  const char* result = resultWithoutError;
  if (error) {
    result = error->userInfo().get(kPZErrorLoginFailedReason).asString() == cancelledReason ? kPZLoginLogResultCancelled
                                                                                              : kPZLoginLogResultError;
  }
  logger->logEndAuthWithResult(result, error);
}

void PZSession::callReauthorizeHandlerAndClearState(const std::optional<platform::Error>& error) {
  endLoginLog(error, kPZReauthorizeFailedReasonUserCancelled, kPZLoginLogResultSuccess);
  ReauthorizeHandler handler;
  {
    platform::MutexLock lock(mutex_);
    // Swapping out under the lock lets a handler start a new re-authorisation without meeting the
    // old handler in reauthorizeWithPermissions' in-flight check.
    std::swap(handler, reauthorizeHandler_);
  }
  if (handler) handler(shared_from_this(), error);
  // isRepairing_ is reset only after the handler has returned.
  isRepairing_.store(false);
}

// --- Opening and closing.

void PZSession::openWithCompletionHandler(StateHandler handler) {
  openWithBehavior(PZSessionLoginBehavior::WithFallbackToWebView, std::move(handler));
}

void PZSession::openWithBehavior(PZSessionLoginBehavior behavior, StateHandler handler) {
  checkThreadAffinity();
  const int behaviorValue = static_cast<int>(behavior);
  // Integer values outside 0..3 are logged and ignored rather than thrown.
  if (behaviorValue < 0 || behaviorValue > 3) {
    PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorDeveloperErrors,
                                       "%d is not a valid PZSessionLoginBehavior. Ignoring open call.", behaviorValue);
    return;
  }
  const PZSessionState current = state();
  // Only Created or CreatedTokenLoaded may open; opening twice or reopening a closed session
  // throws.
  if (current != PZSessionState::Created && current != PZSessionState::CreatedTokenLoaded) {
    throw platform::Exception(kPZInvalidOperationException,
                              "PZSession: an attempt was made to open an already opened or closed session");
  }
  {
    platform::MutexLock lock(mutex_);
    loginBehavior_ = behavior;
  }
  // A null handler keeps the one already set.
  if (handler) setStateChangeHandler(std::move(handler));

  // Restricted treatment fails the open at once with the OtherError reason and code value "15",
  // trying no login.
  if (PZSettings::restrictedTreatment() == PZRestrictedTreatment::Yes) {
    transitionAndCallHandlerWithState(
        PZSessionState::ClosedLoginFailed,
        errorLoginFailedWithReason(kPZLoginFailedReasonOtherError, platform::Value("15"), std::nullopt), nullptr,
        PZTokenCacheWrite::Skip);
  } else if (current == PZSessionState::CreatedTokenLoaded) {
    // A loaded token opens without any login UI.
    transitionAndCallHandlerWithState(PZSessionState::Open, std::nullopt, nullptr, PZTokenCacheWrite::Skip);
  } else {
    // CreatedOpening is entered before authorising because handleAuthorizationCallbacks treats
    // replies as opens only in that state.
    transitionToState(PZSessionState::CreatedOpening, nullptr, PZTokenCacheWrite::Skip);
    authorizeWithPermissions(initializedPermissions_, behavior, defaultDefaultAudience_, PZAuthorizeKind::Open);
  }
}

bool PZSession::openFromAccessTokenData(std::shared_ptr<const PZAccessTokenData> accessTokenData,
                                        StateHandler handler, InvalidState invalidState) {
  if (!accessTokenData) return false;
  if (state() != PZSessionState::Created) {
    if (invalidState == InvalidState::Raise) {
      throw platform::Exception(kPZInvalidOperationException,
                                "PZSession: cannot open a session from token data from its current state");
    }
    return false;
  }
  if (!initializeFromCachedToken(accessTokenData, {})) return false;
  // The state is now CreatedTokenLoaded, so this opens at once without UI; the behaviour is only
  // recorded.
  openWithBehavior(PZSessionLoginBehavior::WithNoFallbackToWebView, std::move(handler));
  const bool open = isOpen();
  // The token is cached after the open, whether or not the open succeeded.
  tokenCachingStrategy_->cachePZAccessTokenData(*accessTokenData);
  return open;
}

void PZSession::close() {
  checkThreadAffinity();
  // Closing mid-login counts as a failed login: from CreatedOpening the target is
  // ClosedLoginFailed. From Created the move is refused, yet the handler still runs.
  const PZSessionState target =
      state() == PZSessionState::CreatedOpening ? PZSessionState::ClosedLoginFailed : PZSessionState::Closed;
  transitionAndCallHandlerWithState(target, std::nullopt, nullptr, PZTokenCacheWrite::Skip);
}

void PZSession::closeAndClearTokenInformation() { closeAndClearTokenInformation(std::nullopt); }

void PZSession::closeAndClearTokenInformation(std::optional<platform::Error> error) {
  checkThreadAffinity();
  // Cached replies fetched with this session's token go with it, found by
  // the token it still holds.
  PZDataDiskCache::sharedCache()->removeDataForSession(shared_from_this());
  // The token cache is cleared even when the session is already closed; the transition runs only
  // for a session not yet closed.
  tokenCachingStrategy_->clearToken();
  if (!isClosedState(state())) {
    transitionAndCallHandlerWithState(PZSessionState::Closed, error, nullptr, PZTokenCacheWrite::Skip);
  }
}

bool PZSession::handleOpenURL(const platform::Url& url, const std::string& sourceApplication) {
  checkThreadAffinity();
  // A login reply for this app ID and suffix must carry this session's live nonce on the OpenedURL
  // road; an unmatched reply returns false and leaves the session as it was.
  if (auto params = PZSessionUtility::queryParamsFromLoginURL(url, appID_, storedUrlSchemeSuffix())) {
    const auto loginType = acceptReply(*params, static_cast<int>(PZLoginNonce::Road::OpenedURL));
    if (!loginType) return false;
    // The pending road is cleared, but the type recorded with the nonce is used, so a reply
    // arriving after a restart still carries the road of its attempt.
    takeLoginTypeOfPendingOpenUrlCallback();
    const platform::Value& token = params->get("access_token");
    return handleAuthorizationCallbacks(token.isString() ? std::optional(token.asString()) : std::nullopt, *params,
                                        *loginType);
  }
  // Anything else goes to the bridge; the shared flag records whether the bridge passed the URL to
  // the fallback.
  auto fallbackCalled = std::make_shared<std::atomic<bool>>(false);
  const auto bridge = PZDialogServices::current()->appBridge();
  const bool taken = bridge && bridge->handleOpenURL(url, sourceApplication, shared_from_this(),
                                                     [fallbackCalled](const std::shared_ptr<PZAppCall>&) {
                                                       fallbackCalled->store(true);
                                                     });
  // A URL the bridge took but passed to the fallback is not reported as handled by the session.
  return taken && !fallbackCalled->load();
}

void PZSession::handleDidBecomeActive() {
  // A pending app or browser login the user came back from without a reply is cancelled before the
  // bridge fails its pending calls.
  authorizeRequestWasImplicitlyCancelled();
  if (auto bridge = PZDialogServices::current()->appBridge()) bridge->handleDidBecomeActive();
}

void PZSession::setStateChangeHandler(StateHandler handler) {
  if (!handler) return;
  bool replaced = false;
  {
    platform::MutexLock lock(mutex_);
    replaced = static_cast<bool>(loginHandler_);
    loginHandler_ = std::move(handler);
  }
  // Replacing a handler is logged as a developer error, but the new handler is kept.
  if (replaced) {
    PZLogger::singleShotLogEntry(kPZLoggingBehaviorDeveloperErrors,
                                 "An existing state change handler was assigned to the session and will be "
                                 "overwritten.");
  }
}

// --- Re-authorisation.

void PZSession::reauthorizeWithPermissions(const Permissions& permissions, PZPermissionsKind kind,
                                           PZSessionLoginBehavior behavior, PZSessionDefaultAudience defaultAudience,
                                           ReauthorizeHandler handler) {
  if (!isOpen()) {
    throw platform::Exception(kPZInvalidOperationException,
                              "PZSession: an attempt was made reauthorize permissions on an unopened session");
  }
  // A non-null handler means a re-authorisation is in flight; callReauthorizeHandlerAndClearState
  // empties it.
  if (reauthorizeHandler()) {
    throw platform::Exception(kPZInvalidOperationException,
                              "PZSession: It is not valid to reauthorize while a previous reauthorize call has not "
                              "yet completed.");
  }
  // Validated against the system-account choice taken from the behaviour, before the handler is
  // stored.
  PZSessionUtility::validateRequestForPermissions(
      permissions, defaultAudience,
      behavior == PZSessionLoginBehavior::UseSystemAccountIfPresent ? PZSystemAccountUse::Allowed
                                                                    : PZSystemAccountUse::Disallowed,
      kind);
  setReauthorizeHandler(std::move(handler));
  authorizeWithPermissions(permissions, behavior, defaultAudience, PZAuthorizeKind::Reauthorize);
}

void PZSession::reauthorizeWithPermissions(const Permissions& permissions, PZSessionLoginBehavior behavior,
                                           ReauthorizeHandler handler) {
  // This overload treats the permissions as publish permissions with no audience.
  reauthorizeWithPermissions(permissions, PZPermissionsKind::Publish, behavior, PZSessionDefaultAudience::None,
                             std::move(handler));
}

void PZSession::requestNewReadPermissions(const Permissions& permissions, ReauthorizeHandler handler) {
  // Uses the behaviour recorded by the last open.
  reauthorizeWithPermissions(permissions, PZPermissionsKind::Read, loginBehavior(), PZSessionDefaultAudience::None,
                             std::move(handler));
}

void PZSession::requestNewPublishPermissions(const Permissions& permissions, PZSessionDefaultAudience defaultAudience,
                                             ReauthorizeHandler handler) {
  reauthorizeWithPermissions(permissions, PZPermissionsKind::Publish, loginBehavior(), defaultAudience,
                             std::move(handler));
}

void PZSession::reauthorizeWithReadPermissions(const Permissions& permissions, ReauthorizeHandler handler) {
  requestNewReadPermissions(permissions, std::move(handler));
}

void PZSession::reauthorizeWithPublishPermissions(const Permissions& permissions,
                                                  PZSessionDefaultAudience defaultAudience,
                                                  ReauthorizeHandler handler) {
  requestNewPublishPermissions(permissions, defaultAudience, std::move(handler));
}

// --- Token upkeep.

bool PZSession::shouldExtendAccessToken() {
  const auto record = accessTokenData();
  // Only an open session whose token has a refresh date and came from SystemAccount,
  // PlazaApplication or Safari is considered.
  if (!isOpen() || !record || !record->refreshDate()) return false;
  const auto type = record->loginType();
  if (type != PZSessionLoginType::SystemAccount && type != PZSessionLoginType::PlazaApplication &&
      type != PZSessionLoginType::Safari) {
    return false;
  }
  const platform::Date current = sessionNow();
  platform::MutexLock lock(mutex_);
  // Check and stamp happen under one lock, so of two concurrent callers at most one gets true;
  // e.g. refreshed 25 hours ago and last tried 2 hours ago gives true, and a second call within
  // the hour gives false.
  if (current.secondsSince(attemptedRefreshDate_) > kTokenRetryExtendSeconds &&
      current.secondsSince(*record->refreshDate()) > kTokenExtendThresholdSeconds) {
    attemptedRefreshDate_ = current;
    return true;
  }
  return false;
}

void PZSession::refreshAccessToken(std::optional<std::string> accessToken, platform::Date expirationDate) {
  const auto current = accessTokenData();
  // A missing token text reuses the current token.
  if (!accessToken && current) accessToken = current->accessToken();
  // Login type None makes transitionToState carry the current type over; the refresh date is now,
  // which restarts the extension clock. The move is only allowed from Open or OpenTokenExtended.
  auto record = PZAccessTokenData::createTokenFromString(
      accessToken, current ? current->permissions() : std::nullopt, expirationDate, PZSessionLoginType::None, sessionNow(),
      current ? current->permissionsRefreshDate() : std::nullopt);
  transitionAndCallHandlerWithState(PZSessionState::OpenTokenExtended, std::nullopt, std::move(record),
                                    PZTokenCacheWrite::Write);
}

bool PZSession::shouldRefreshPermissions() {
  // Held across the check and the stamp, so of two concurrent callers at most one gets true.
  platform::MutexLock lock(permissionsRefreshMutex_);
  const auto record = accessTokenData();
  if (!isOpen() || !record || !record->permissionsRefreshDate()) return false;
  const platform::Date current = sessionNow();
  // The same thresholds as extension, on the permissions refresh date; after opening that date is
  // the distant past, so only the hourly attempt limit holds it back.
  if (current.secondsSince(attemptedPermissionsRefreshDate_) > kTokenRetryExtendSeconds &&
      current.secondsSince(*record->permissionsRefreshDate()) > kTokenExtendThresholdSeconds) {
    attemptedPermissionsRefreshDate_ = current;
    return true;
  }
  return false;
}

void PZSession::refreshPermissions(Permissions permissions) {
  const auto current = accessTokenData();
  if (!current) return;
  const platform::Date refreshed = sessionNow();
  auto record = current->copy();
  // The new list replaces the old one whole, and the refresh date is stamped now.
  record->setPermissions(std::move(permissions));
  record->setPermissionsRefreshDate(refreshed);
  {
    platform::MutexLock lock(permissionsRefreshMutex_);
    attemptedPermissionsRefreshDate_ = refreshed;
  }
  // No state transition happens here; the record is set and cached directly.
  accessTokenData_.set(record);
  tokenCachingStrategy_->cachePZAccessTokenData(*record);
}

// --- Reads.

std::optional<platform::Date> PZSession::refreshDate() const {
  const auto record = accessTokenData();
  return record ? record->refreshDate() : std::nullopt;
}

PZSessionLoginType PZSession::loginType() const {
  const auto record = accessTokenData();
  return record ? record->loginType() : PZSessionLoginType::None;
}

std::optional<PZSession::Permissions> PZSession::permissions() const {
  const auto record = accessTokenData();
  // Before any token, the requested permissions are reported; once a token exists, its own list is
  // reported even when it holds none.
  return record ? record->permissions() : std::optional(initializedPermissions_);
}

PZSessionLoginBehavior PZSession::loginBehavior() const {
  platform::MutexLock lock(mutex_);
  return loginBehavior_;
}

PZSessionDefaultAudience PZSession::lastRequestedSystemAudience() const {
  platform::MutexLock lock(mutex_);
  return lastRequestedSystemAudience_;
}

std::string PZSession::urlSchemeSuffix() {
  checkThreadAffinity();
  // An empty string when no suffix is stored.
  return storedUrlSchemeSuffix().value_or("");
}

void PZSession::setUrlSchemeSuffix(std::optional<std::string> suffix) {
  platform::MutexLock lock(mutex_);
  // A null suffix is stored as empty, so storedUrlSchemeSuffix is engaged from then on, which
  // selects the pzauth2 base and sends local_client_id.
  urlSchemeSuffix_ = suffix.value_or("");
}

std::optional<std::string> PZSession::storedUrlSchemeSuffix() const {
  platform::MutexLock lock(mutex_);
  return urlSchemeSuffix_;
}

std::string PZSession::description() const {
  // The fields are read under one lock for one snapshot; the handler's address is shown only to
  // tell whether one is set.
  const void* handler = nullptr;
  platform::Date attempted;
  std::optional<std::string> suffix;
  {
    platform::MutexLock lock(mutex_);
    if (loginHandler_) handler = &loginHandler_;
    attempted = attemptedRefreshDate_;
    suffix = urlSchemeSuffix_;
  }
  const auto expiration = expirationDate();
  const auto refreshed = refreshDate();
  const auto granted = permissions();
  return platform::format(
      "<%@: %p, state: %@, loginHandler: %p, appID: %@, urlSchemeSuffix: %@, tokenCachingStrategy:%@, "
      "expirationDate: %@, refreshDate: %@, attemptedRefreshDate: %@, permissions:%@>",
      className(), static_cast<const void*>(this), nameOf(state()), handler, appID_,
      suffix ? platform::Value(*suffix) : platform::Value(), tokenCachingStrategy_->description(),
      expiration ? platform::Value(*expiration) : platform::Value(),
      refreshed ? platform::Value(*refreshed) : platform::Value(), platform::Value(attempted),
      granted ? platform::Value(platform::Array(granted->begin(), granted->end())) : platform::Value());
}

// --- The active session.

bool PZSession::isActiveSession() const {
  auto& a = active();
  platform::MutexLock lock(a.mutex);
  return a.session.get() == this;
}

std::shared_ptr<PZSession> PZSession::activeSession() {
  // A miss creates a session with the default app ID and suffix, makes it active and reads it
  // back.
  if (auto session = activeSessionIfExists()) return session;
  setActiveSession(create());
  return activeSessionIfExists();
}

std::shared_ptr<PZSession> PZSession::activeSessionIfExists() {
  auto& a = active();
  platform::MutexLock lock(a.mutex);
  return a.session;
}

std::shared_ptr<PZSession> PZSession::activeSessionIfOpen() {
  auto session = activeSessionIfExists();
  return session && session->isOpen() ? session : nullptr;
}

void PZSession::setActiveSession(std::shared_ptr<PZSession> session) { setActiveSession(std::move(session), {}); }

void PZSession::setActiveSession(std::shared_ptr<PZSession> session, const platform::Dictionary& userInfo) {
  auto previous = activeSessionIfExists();
  // Setting the same session again does nothing, posting no notification.
  if (previous == session) return;
  // The previous session closes while still active, so its close posts the active-session closed
  // notification; close() checks thread affinity, so this must run on that session's thread.
  if (previous) previous->close();
  {
    auto& a = active();
    platform::MutexLock lock(a.mutex);
    a.session = session;
  }
  auto& center = platform::NotificationCenter::defaultCenter();
  if (previous) center.post(kPZSessionDidUnsetActiveSessionNotification, previous.get());
  if (session) {
    center.post(kPZSessionDidSetActiveSessionNotification, session.get(), userInfo);
    // A session already open when set also announces open, since its own open happened while it
    // was not active.
    if (session->isOpen()) center.post(kPZSessionDidBecomeOpenActiveSessionNotification, session.get(), userInfo);
  }
}

void PZSession::reset() {
  // dropped is declared before the lock, so the session is released after the lock is freed; it is
  // neither closed nor announced.
  std::shared_ptr<PZSession> dropped;
  auto& a = active();
  platform::MutexLock lock(a.mutex);
  std::swap(dropped, a.session);
}

bool PZSession::openActiveSessionWithAllowLoginUI(PZLoginUI loginUI) {
  // The overloads differ only in defaults: this one asks for read permissions through the system
  // account, with no handler.
  return openActiveSessionWithPermissions({}, loginUI, PZSessionLoginBehavior::UseSystemAccountIfPresent,
                                          PZPermissionsKind::Read, PZSessionDefaultAudience::None, nullptr);
}

bool PZSession::openActiveSessionWithReadPermissions(const Permissions& permissions, PZLoginUI loginUI,
                                                     StateHandler handler) {
  return openActiveSessionWithPermissions(permissions, loginUI, PZSessionLoginBehavior::UseSystemAccountIfPresent,
                                          PZPermissionsKind::Read, PZSessionDefaultAudience::None, std::move(handler));
}

bool PZSession::openActiveSessionWithPublishPermissions(const Permissions& permissions,
                                                        PZSessionDefaultAudience defaultAudience, PZLoginUI loginUI,
                                                        StateHandler handler) {
  return openActiveSessionWithPermissions(permissions, loginUI, PZSessionLoginBehavior::UseSystemAccountIfPresent,
                                          PZPermissionsKind::Publish, defaultAudience, std::move(handler));
}

bool PZSession::openActiveSessionWithPermissions(const Permissions& permissions, PZLoginUI loginUI,
                                                 StateHandler handler) {
  // Overloads without a behaviour argument use WithFallbackToWebView and treat the permissions as
  // publish permissions.
  return openActiveSessionWithPermissions(permissions, loginUI, PZSessionLoginBehavior::WithFallbackToWebView,
                                          PZPermissionsKind::Publish, PZSessionDefaultAudience::None,
                                          std::move(handler));
}

bool PZSession::openActiveSessionWithPermissions(const Permissions& permissions, PZLoginUI loginUI,
                                                 PZSessionDefaultAudience defaultAudience, StateHandler handler) {
  return openActiveSessionWithPermissions(permissions, loginUI, PZSessionLoginBehavior::WithFallbackToWebView,
                                          PZPermissionsKind::Publish, defaultAudience, std::move(handler));
}

bool PZSession::openActiveSessionWithPermissions(const Permissions& permissions, PZSessionLoginBehavior behavior,
                                                 PZPermissionsKind kind, PZSessionDefaultAudience defaultAudience,
                                                 StateHandler handler) {
  return openActiveSessionWithPermissions(permissions, PZLoginUI::Allowed, behavior, kind, defaultAudience,
                                          std::move(handler));
}

bool PZSession::openActiveSessionWithPermissions(const Permissions& permissions, PZLoginUI loginUI,
                                                 PZSystemAccountUse systemAccount, PZPermissionsKind kind,
                                                 PZSessionDefaultAudience defaultAudience, StateHandler handler) {
  return openActiveSessionWithPermissions(permissions, loginUI,
                                          systemAccount == PZSystemAccountUse::Allowed
                                              ? PZSessionLoginBehavior::UseSystemAccountIfPresent
                                              : PZSessionLoginBehavior::WithFallbackToWebView,
                                          kind, defaultAudience, std::move(handler));
}

bool PZSession::openActiveSessionWithPermissions(const Permissions& permissions, PZLoginUI loginUI,
                                                 PZSessionLoginBehavior behavior, PZPermissionsKind kind,
                                                 PZSessionDefaultAudience defaultAudience, StateHandler handler) {
  PZSessionUtility::validateRequestForPermissions(
      permissions, defaultAudience,
      behavior == PZSessionLoginBehavior::UseSystemAccountIfPresent ? PZSystemAccountUse::Allowed
                                                                    : PZSystemAccountUse::Disallowed,
      kind);
  auto session = create(std::nullopt, permissions, defaultAudience, std::nullopt, nullptr);
  // Without login UI the new session is dropped unless a cached token loaded; e.g. a first run
  // with NotAllowed returns false and leaves the active session unchanged.
  if (loginUI == PZLoginUI::NotAllowed && session->state() != PZSessionState::CreatedTokenLoaded) return false;
  // Made active before opening, so the open transition posts the active-session open notification.
  setActiveSession(session, {{kPZSessionDidSetActiveSessionNotificationUserInfoIsOpening, true}});
  session->openWithBehavior(behavior, std::move(handler));
  // True only when the open finished at once from a cached token; interactive logins return false
  // and report through the handler.
  return session->isOpen();
}

// --- Class-wide settings and helpers.

void PZSession::setDefaultAppID(std::optional<std::string> appID) { PZSettings::setDefaultAppID(std::move(appID)); }
std::optional<std::string> PZSession::defaultAppID() { return PZSettings::defaultAppID(); }
void PZSession::setDefaultUrlSchemeSuffix(std::optional<std::string> suffix) {
  PZSettings::setDefaultUrlSchemeSuffix(std::move(suffix));
}
std::optional<std::string> PZSession::defaultUrlSchemeSuffix() { return PZSettings::defaultUrlSchemeSuffix(); }

void PZSession::renewSystemCredentials(RenewSystemCredentialsHandler handler) {
  PZSystemAccountStoreAdapter::sharedInstance()->renewSystemAuthorization(std::move(handler));
}

platform::Error PZSession::sdkSurfacedErrorForNativeLoginError(const platform::Error& error) {
  // Only the native platform domain is renamed to its login subdomain; code, userInfo and any
  // underlying error are kept, and other domains pass through.
  if (error.domain() != "com.plaza.Plaza.platform") return error;
  platform::Error surfaced("com.plaza.Plaza.platform.login", error.code(), error.userInfo());
  if (error.underlying()) surfaced.setUnderlying(*error.underlying());
  return surfaced;
}

// --- Login methods and the steps of interactive logins.

void PZSession::failLoginAttempt(PZAuthorizeKind kind) {
  // Used when no strategy could start: a re-authorisation fails only its handler and leaves the
  // session open, while an open fails the session.
  auto error = errorLoginFailedWithReason(kPZLoginFailedReasonNotCancelled, platform::Value(), std::nullopt);
  if (kind == PZAuthorizeKind::Reauthorize) {
    callReauthorizeHandlerAndClearState(error);
  } else {
    transitionAndCallHandlerWithState(PZSessionState::ClosedLoginFailed, error, nullptr, PZTokenCacheWrite::Skip);
  }
}

void PZSession::authorizeWithPermissions(const Permissions& permissions, PZSessionLoginBehavior behavior,
                                         PZSessionDefaultAudience defaultAudience, PZAuthorizeKind kind) {
  const PZLoginMethods methods = PZLoginMethods::forBehavior(behavior);
  // A new logger for each attempt replaces any earlier one; it holds the session weakly.
  auto logger = std::make_shared<PZSessionAuthLogger>(weak_from_this());
  setAuthLogger(logger);
  // The extras name the methods to be tried and go with the next event, the start.
  logger->addExtrasForNextEvent({{"tryIntegratedAuth", methods.systemAccount},
                                 {"tryPZAppAuth", methods.plazaApp},
                                 {"trySafariAuth", methods.safari},
                                 {"tryFallback", methods.webView},
                                 {"isReauthorize", kind == PZAuthorizeKind::Reauthorize}});
  logger->logStartAuth();
  // App settings may be fetched on this first try.
  retryableAuthorizeWithPermissions(permissions, defaultAudience, methods, kind, PZAppSettingsFetch::Allowed);
}

void PZSession::retryableAuthorizeWithPermissions(const Permissions& permissions,
                                                  PZSessionDefaultAudience defaultAudience, PZLoginMethods methods,
                                                  PZAuthorizeKind kind, PZAppSettingsFetch appSettingsFetch) {
  // A fresh nonce for every attempt: only a reply carrying it completes
  // this attempt, and an older attempt's reply no longer does.
  auto nonce = PZLoginNonce::issue(urlScheme());
  {
    platform::MutexLock lock(mutex_);
    // Stored even when issue failed, which drops the previous attempt's nonce, so client states
    // built next carry none.
    loginNonce_ = nonce;
  }

  PZSessionLoginStrategyParams params;
  params.webParams.append("client_id", appID_);
  params.webParams.append("response_type", "token");
  params.webParams.append("redirect_uri", "pzconnect://success");
  params.webParams.append("display", "touch");
  params.webParams.append("sdk", "ios");
  params.webParams.append("return_scopes", "true");
  // Omitted when nothing is requested; e.g. {email, user_likes} is sent as scope
  // "email,user_likes".
  if (!permissions.empty()) params.webParams.append("scope", platform::join(permissions, ","));
  // Sent whenever a suffix is stored, even an empty one.
  if (auto suffix = storedUrlSchemeSuffix()) params.webParams.append("local_client_id", *suffix);

  PZUtility::deletePlazaCookies();

  params.tryIntegratedAuth = methods.systemAccount;
  params.tryPZAppAuth = methods.plazaApp;
  params.trySafariAuth = methods.safari;
  params.tryFallback = methods.webView;
  params.isReauthorize = kind == PZAuthorizeKind::Reauthorize;
  params.defaultAudience = defaultAudience;
  params.permissions = permissions;
  params.canFetchAppSettings = appSettingsFetch == PZAppSettingsFetch::Allowed;

  // A retry reuses the logger already set; one is made only if none is.
  auto logger = authLogger();
  if (!logger) {
    logger = std::make_shared<PZSessionAuthLogger>(weak_from_this());
    setAuthLogger(logger);
  }
  // When no strategy starts, the nonce just stored is removed so no reply can complete this
  // attempt, and the attempt fails.
  if (!PZSessionLoginStrategy::tryStrategiesInOrder(params, shared_from_this(), *logger)) {
    PZLoginNonce::discard(urlScheme());
    failLoginAttempt(kind);
  }
}

void PZSession::authorizeUsingSystemAccountStore(const Permissions& permissions,
                                                 PZSessionDefaultAudience defaultAudience, PZAuthorizeKind kind) {
  // Recorded so lastRequestedSystemAudience reports what the system account was last asked for.
  setLastRequestedSystemAudience(defaultAudience);
  const platform::Date started = sessionNow();
  // The callback holds the session weakly, so an answer arriving after the session is gone is
  // dropped.
  std::weak_ptr<PZSession> weakSelf = weak_from_this();
  PZSystemAccountStoreAdapter::sharedInstance()->requestAccessToPlazaAccountStore(
      permissions, defaultAudience, kind == PZAuthorizeKind::Reauthorize, appID_, shared_from_this(),
      [weakSelf, permissions, defaultAudience, kind, started](const std::optional<std::string>& token,
                                                              const std::optional<platform::Error>& error) {
        if (auto self = weakSelf.lock()) {
          self->handleSystemAccountAnswer(permissions, defaultAudience, kind, started, token, error);
        }
      });
}

void PZSession::handleSystemAccountAnswer(const Permissions& permissions, PZSessionDefaultAudience defaultAudience,
                                          PZAuthorizeKind kind, platform::Date started,
                                          const std::optional<std::string>& token,
                                          const std::optional<platform::Error>& error) {
  if (token && !token->empty()) PZLogger::registerStringToReplace(*token, kPZAccessTokenReplacement);
  const bool granted = token && !token->empty();
  // Answers that come this late had the system's dialog in front of the user.
  const bool dialogShown = sessionNow().secondsSince(started) > 0.35;
  // An error with code 6 and no token marks an untosed device; it decides the retry on open and
  // the token clearing on re-authorisation.
  const bool untosed = !granted && error && error->code() == 6;
  if (auto logger = authLogger()) {
    logger->addExtrasForNextEvent({{"isUntosedDevice", untosed}, {"dialogShown", dialogShown}});
  }
  const std::string description = error ? error->userInfo().get(platform::kLocalizedDescriptionKey).asString() : "";
  // A cancel is an error of the accounts domain with code 7; whether it counts as a user cancel
  // depends on the description and on open versus re-authorise.
  const bool accountsCancel = error && error->domain() == "com.apple.accounts" && error->code() == 7;

  if (kind == PZAuthorizeKind::Open) {
    // A granted token gets a distant-future expiry and the SystemAccount type and is cached.
    if (granted) {
      if (dialogShown) logIntegratedAuthAppEvent("Authorization succeeded", permissions);
      endMethodLog(kPZLoginLogResultSuccess, std::nullopt);
      auto record = PZAccessTokenData::createTokenFromString(*token, permissions, platform::kDistantFuture,
                                                             PZSessionLoginType::SystemAccount, sessionNow());
      transitionAndCallHandlerWithState(PZSessionState::Open, std::nullopt, std::move(record), PZTokenCacheWrite::Write);
    } else if (untosed) {
      // An untosed device retries the open with a different set of login methods instead of
      // failing.
      endMethodLog(kPZLoginLogResultSkipped, std::nullopt);
      retryableAuthorizeWithPermissions(permissions, defaultAudience, PZLoginMethods{false, true, true, true},
                                        PZAuthorizeKind::Open, PZAppSettingsFetch::Allowed);
    } else {
      logIntegratedAuthAppEvent("Authorization cancelled", permissions);
      std::optional<platform::Error> mapped;
      const char* result = kPZLoginLogResultError;
      // Errors already in the session's domain pass through; an accounts cancel is a user cancel
      // unless its description mentions an invalid application, compared case-insensitively;
      // anything else wraps the system error.
      if (error && error->domain() == kPZErrorDomain) {
        mapped = error;
      } else if (accountsCancel && platform::toLowerAscii(description).find("invalid application") == std::string::npos) {
        mapped = errorLoginFailedWithReason(kPZLoginFailedReasonSystemCancelled, platform::Value(), std::nullopt);
        result = kPZLoginLogResultCancelled;
      } else {
        mapped = errorLoginFailedWithReason(kPZLoginFailedReasonSystemError, platform::Value(), error);
      }
      endMethodLog(result, mapped);
      transitionAndCallHandlerWithState(PZSessionState::ClosedLoginFailed, mapped, nullptr, PZTokenCacheWrite::Skip);
    }
    return;
  }

  if (granted) {
    if (dialogShown) logIntegratedAuthAppEvent("Reauthorization succeeded", permissions);
    // New permissions are merged into the current list without duplicates; e.g. {email} plus
    // {email, publish_actions} gives {email, publish_actions}.
    Permissions combined = this->permissions().value_or(Permissions{});
    for (const auto& p : permissions) {
      if (std::find(combined.begin(), combined.end(), p) == combined.end()) combined.push_back(p);
    }
    completeReauthorizeWithAccessToken(*token, platform::kDistantFuture, combined);
    return;
  }
  // The repair flag is dropped before the failure reaches the handler.
  setRepairing(false);
  if (dialogShown) logIntegratedAuthAppEvent("Reauthorization cancelled", permissions);
  std::optional<platform::Error> mapped;
  const char* result = kPZLoginLogResultError;
  if (error && error->domain() == kPZErrorDomain) {
    mapped = error;
  } else if (accountsCancel && description.empty()) {
    mapped = errorLoginFailedWithReason(kPZReauthorizeFailedReasonUserCancelledSystem, platform::Value(), std::nullopt);
    result = kPZLoginLogResultCancelled;
  } else {
    mapped = errorLoginFailedWithReason(kPZLoginFailedReasonSystemError, platform::Value(), error);
  }
  endMethodLog(result, mapped);
  callReauthorizeHandlerAndClearState(mapped);
  // An untosed device also loses its token, after the handler has been told.
  if (untosed) closeAndClearTokenInformation();
}

void PZSession::logIntegratedAuthAppEvent(const std::string& outcome, const Permissions& permissions) {
  // Sorted case-insensitively; e.g. {Email, a} is logged as "a,Email".
  Permissions sorted = permissions;
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return platform::compareIgnoringCase(a, b) < 0; });
  const std::string list = sorted.empty() ? "<NoPermissionsSpecified>" : platform::join(sorted, ",");
  // The dismiss event reuses the launch parameters with the outcome appended; both events are tied
  // to this session.
  platform::Dictionary parameters{{"ui_dialog_type", "iOS integrated auth"}, {"permissions_requested", list}};
  logImplicitSessionEvent("pz_permissions_ui_launch", parameters, shared_from_this());
  parameters.append("pz_dialog_outcome", outcome);
  logImplicitSessionEvent("pz_permissions_ui_dismiss", parameters, shared_from_this());
}

std::shared_ptr<PZAppCall> PZSession::authorizeUsingPlazaNativeLogin(const Permissions& permissions,
                                                                     PZSessionDefaultAudience defaultAudience,
                                                                     const platform::Dictionary& clientState) {
  PZLoginDialogParams params;
  params.permissions = permissions;
  params.writePrivacy = defaultAudience;
  params.session = shared_from_this();
  platform::Dictionary state = clientState;
  {
    platform::MutexLock lock(mutex_);
    // The attempt's nonce goes into the client state so the reply can be matched to this attempt.
    if (loginNonce_) state.set(kPZClientStateNonceKey, *loginNonce_);
  }
  std::weak_ptr<PZSession> weakSelf = weak_from_this();
  auto call = PZDialogServices::current()->presentLoginDialog(params, state, [weakSelf](const std::shared_ptr<PZAppCall>& done) {
    if (auto self = weakSelf.lock()) self->handleDidCompleteNativeLoginForAppCall(done);
  });
  // The road is recorded only when a call was made, which also stores it with the nonce.
  if (call) setLoginTypeOfPendingOpenUrlCallback(PZSessionLoginType::PlazaApplication);
  return call;
}

void PZSession::handleDidCompleteNativeLoginForAppCall(const std::shared_ptr<PZAppCall>& call) {
  if (!call) return;
  const auto error = call->error();
  // The user came back without finishing: the same as an abandoned login.
  if (error && error->code() == 11) {
    authorizeRequestWasImplicitlyCancelled();
    return;
  }
  platform::Dictionary params;
  // The dialog's results become the reply parameters, and any error is attached as
  // inner_error_object in the login domain for replyError to use.
  if (auto data = call->dialogData()) params = data->results().value_or(platform::Dictionary{});
  if (error) params.set("inner_error_object", platform::errorValue(sdkSurfacedErrorForNativeLoginError(*error)));
  // Whole milliseconds; e.g. 12.3456 seconds is logged as 12346.
  const double nowMillis = std::round(sessionNow().secondsSince1970 * 1000.0);
  const auto defaultAppID = PZSettings::defaultAppID();
  logImplicitSessionEvent("pz_dialogs_native_login_dialog_end",
                          platform::Dictionary{{"pz_native_login_dialog_end_time", nowMillis},
                                               {"action_id", call->ID()},
                                               {"app_id", defaultAppID ? platform::Value(*defaultAppID)
                                                                       : platform::Value()}},
                          nullptr);
  // The pending road is taken and cleared, so a later return to the foreground does not cancel
  // this login.
  const PZSessionLoginType loginType = takeLoginTypeOfPendingOpenUrlCallback();
  const platform::Value& token = params.get("access_token");
  handleAuthorizationCallbacks(token.isString() ? std::optional(token.asString()) : std::nullopt, params, loginType);
}

bool PZSession::authorizeUsingPlazaApplication(platform::Dictionary& webParams) {
  PZSessionUtility::addWebLoginStartTimeToParams(webParams);
  // The base is pzauth2 whenever a suffix is stored, even an empty one, otherwise pzauth, with
  // host authorize; it returns false when the URL cannot be opened.
  const std::string base = platform::format("%@://%@", storedUrlSchemeSuffix() ? "pzauth2" : "pzauth", "authorize");
  const std::string url = PZRequest::serializeURL(base, webParams);
  setLoginTypeOfPendingOpenUrlCallback(PZSessionLoginType::PlazaApplication);
  return tryOpenURL(url);
}

bool PZSession::authorizeUsingSafari(platform::Dictionary& webParams) {
  PZSessionUtility::addWebLoginStartTimeToParams(webParams);
  // The browser is sent back to the app's own base URL in place of the redirect_uri set for the
  // web login.
  webParams.set("redirect_uri", appBaseUrl());
  const std::string url = PZRequest::serializeURL(PZUtility::dialogBaseURL() + "oauth", webParams);
  setLoginTypeOfPendingOpenUrlCallback(PZSessionLoginType::Safari);
  return tryOpenURL(url);
}

void PZSession::authorizeUsingLoginDialog(platform::Dictionary& webParams) {
  PZSessionUtility::addWebLoginStartTimeToParams(webParams);
  // The session is its own dialog delegate, held weakly by the dialog.
  auto delegate = std::weak_ptr<PZLoginDialogDelegate>(std::static_pointer_cast<PZLoginDialogDelegate>(shared_from_this()));
  auto dialog = PZDialogServices::current()->makeLoginDialog(PZUtility::dialogBaseURL() + "oauth", webParams, delegate);
  // Kept so pzDialogLogin and pzDialogNotLogin can tell an answer comes from this session's
  // dialog.
  setLoginDialog(dialog);
  setLoginTypeOfPendingOpenUrlCallback(PZSessionLoginType::WebView);
  if (dialog) dialog->show();
}

bool PZSession::handleAuthorizationCallbacks(const std::optional<std::string>& accessToken,
                                             const platform::Dictionary& params, PZSessionLoginType loginType) {
  // The token reaches the log's redaction before anything else sees it.
  if (accessToken && !accessToken->empty()) PZLogger::registerStringToReplace(*accessToken, kPZAccessTokenReplacement);
  // A reply in a process with no logger resumes the login log under the logger ID and method
  // carried in its client state.
  if (!authLogger()) {
    if (auto clientState = PZSessionUtility::clientStateFromQueryParams(params)) {
      const platform::Value& id = clientState->get(kPZLoginLogLoggerIDKey);
      const platform::Value& method = clientState->get(kPZLoginLogMethodKey);
      if (id.isString() || method.isString()) {
        setAuthLogger(std::make_shared<PZSessionAuthLogger>(
            weak_from_this(), id.isString() ? std::optional(id.asString()) : std::nullopt,
            method.isString() ? std::optional(method.asString()) : std::nullopt));
      }
    }
  }
  const PZSessionState current = state();
  // Opening sessions take the reply as an open; open ones take it as a re-authorisation only when
  // a road is known; anything else returns false.
  if (current == PZSessionState::CreatedOpening) return handleAuthorizationOpen(params, accessToken, loginType);
  if ((current == PZSessionState::Open || current == PZSessionState::OpenTokenExtended) &&
      loginType != PZSessionLoginType::None) {
    return handleReauthorize(params, accessToken);
  }
  return false;
}

std::pair<platform::Error, const char*> PZSession::replyError(const platform::Dictionary& params,
                                                              const char* cancelledReason) {
  // Priority: an inner error object, then an error_message used as the localized description, else
  // a cancel with the given reason; only for login cancels is the error text nested as an inner
  // reason. E.g. {error: "x"} on open gives the user-cancelled reason with inner reason "x",
  // logged as cancelled.
  const platform::Value& errorText = params.get("error");
  const platform::Value& errorCode = params.get("error_code");
  const auto innerError = platform::errorFromValue(params.get("inner_error_object"));
  const platform::Value& message = params.get("error_message");
  if (innerError) {
    return {errorLoginFailedWithReason(kPZLoginFailedReasonOtherError, errorCode, innerError), kPZLoginLogResultError};
  }
  if (message.isString()) {
    return {errorLoginFailedWithReason(kPZLoginFailedReasonOtherError, errorCode, std::nullopt, message.asString()),
            kPZLoginLogResultError};
  }
  std::optional<platform::Error> inner;
  if (errorText.isString() && cancelledReason == std::string_view(kPZLoginFailedReasonUserCancelled)) {
    inner = errorLoginFailedWithReason(errorText.asString(), platform::Value(), std::nullopt);
  }
  return {errorLoginFailedWithReason(cancelledReason, errorCode, inner), kPZLoginLogResultCancelled};
}

void PZSession::endMethodLog(const char* result, const std::optional<platform::Error>& error) {
  if (auto logger = authLogger()) logger->logEndAuthMethodWithResult(result, error);
}

bool PZSession::handleAuthorizationOpen(const platform::Dictionary& params,
                                        const std::optional<std::string>& accessToken, PZSessionLoginType loginType) {
  if (accessToken && !accessToken->empty()) {
    endMethodLog(kPZLoginLogResultSuccess, std::nullopt);
    const platform::Date expiration = PZSessionUtility::expirationDateFromResponseParams(params);
    Permissions granted;
    const platform::Value& listed = params.get("permissions");
    const platform::Value& scopes = params.get("granted_scopes");
    // Permissions come from a permissions array, else from comma-split granted_scopes; when
    // neither yields any, the requested permissions are used.
    if (listed.isArray()) {
      for (const auto& p : listed.asArray()) {
        if (p.isString()) granted.push_back(p.asString());
      }
    } else if (scopes.isString() && !scopes.asString().empty()) {
      granted = platform::split(scopes.asString(), ",");
    }
    if (granted.empty()) granted = initializedPermissions_;
    auto record =
        PZAccessTokenData::createTokenFromString(*accessToken, granted, expiration, loginType, sessionNow());
    transitionAndCallHandlerWithState(PZSessionState::Open, std::nullopt, std::move(record), PZTokenCacheWrite::Write);
    return true;
  }
  auto [error, result] = replyError(params, kPZLoginFailedReasonUserCancelled);
  endMethodLog(result, error);
  const platform::Value& errorText = params.get("error");
  // Two error texts retry the open instead of failing, with the third method flag alone or with
  // default methods; the session stays opening and true is still returned.
  if (errorText == platform::Value("service_disabled_use_browser")) {
    retryableAuthorizeWithPermissions(initializedPermissions_, defaultDefaultAudience_,
                                      PZLoginMethods{false, false, true, false}, PZAuthorizeKind::Open,
                                      PZAppSettingsFetch::Allowed);
  } else if (errorText == platform::Value("service_disabled")) {
    retryableAuthorizeWithPermissions(initializedPermissions_, defaultDefaultAudience_, PZLoginMethods{},
                                      PZAuthorizeKind::Open, PZAppSettingsFetch::Allowed);
  } else {
    transitionAndCallHandlerWithState(PZSessionState::ClosedLoginFailed, error, nullptr, PZTokenCacheWrite::Skip);
  }
  return true;
}

bool PZSession::handleReauthorize(const platform::Dictionary& params, const std::optional<std::string>& accessToken) {
  // A token is validated before it is used; any other reply fails the re-authorisation. Both
  // return true.
  if (accessToken && !accessToken->empty()) {
    validateReauthorizedAccessToken(*accessToken, PZSessionUtility::expirationDateFromResponseParams(params));
    return true;
  }
  auto [error, result] = replyError(params, kPZReauthorizeFailedReasonUserCancelled);
  setRepairing(false);
  endMethodLog(result, error);
  callReauthorizeHandlerAndClearState(error);
  return true;
}

void PZSession::validateReauthorizedAccessToken(const std::string& accessToken, platform::Date expirationDate) {
  // A repair skips the user check and keeps the current permissions.
  if (isRepairing()) {
    setRepairing(false);
    completeReauthorizeWithAccessToken(accessToken, expirationDate, permissions());
    return;
  }
  struct Answers {
    platform::Value currentUser;
    platform::Value newUser;
    platform::Value permissions;
    // Counts the three requests; finish acts only on the last answer, in whatever order they
    // arrive.
    int pending = 3;
  };
  auto answers = std::make_shared<Answers>();
  std::weak_ptr<PZSession> weakSelf = weak_from_this();
  auto finish = [weakSelf, answers, accessToken, expirationDate] {
    if (--answers->pending > 0) return;
    auto self = weakSelf.lock();
    if (!self) return;
    // Both ids must be there and be the same text: two failed requests
    // (both missing) are not the same user.
    const platform::Value before = answers->currentUser.asDictionary().get("id");
    const platform::Value after = answers->newUser.asDictionary().get("id");
    if (before.isString() && after.isString() && !before.asString().empty() && before == after) {
      std::optional<Permissions> granted;
      const platform::Value data = answers->permissions.asDictionary().get("data");
      // Permissions are the keys of the first data entry; with no such entry, nothing is passed as
      // permissions.
      if (data.isArray() && !data.asArray().empty()) {
        const platform::Value entry = PZGraphObject::plainDictionary(data.asArray().front());
        if (entry.isDictionary()) {
          granted.emplace();
          for (const auto& [key, value] : entry.asDictionary()) granted->push_back(key);
        }
      }
      self->completeReauthorizeWithAccessToken(accessToken, expirationDate, granted);
    } else {
      auto error =
          self->errorLoginFailedWithReason(kPZReauthorizeFailedReasonWrongUser, platform::Value(), std::nullopt);
      self->endMethodLog(kPZLoginLogResultError, error);
      self->callReauthorizeHandlerAndClearState(error);
    }
  };
  // Each callback stores a plain dictionary in one Answers member on success; a failed request
  // leaves it null but still counts down.
  auto keep = [answers, finish](platform::Value Answers::*slot) {
    return [answers, finish, slot](const std::shared_ptr<PZRequestConnection>&, const platform::Value& result,
                                   const std::optional<platform::Error>& error) {
      if (!error) (*answers).*slot = PZGraphObject::plainDictionary(result);
      finish();
    };
  };
  auto connection = PZRequestConnection::create();
  connection->addRequest(std::make_shared<PZRequest>(shared_from_this(), "me"), keep(&Answers::currentUser));
  // Sent without a session and carrying the new token itself, so it asks whose token that is; the
  // first request asks with the current token.
  connection->addRequest(std::make_shared<PZRequest>(nullptr, "me", platform::Dictionary{{"access_token", accessToken}},
                                                     std::nullopt),
                         keep(&Answers::newUser));
  connection->addRequest(std::make_shared<PZRequest>(shared_from_this(), "me/permissions"),
                         keep(&Answers::permissions));
  connection->start();
}

void PZSession::completeReauthorizeWithAccessToken(const std::string& accessToken, platform::Date expirationDate,
                                                   const std::optional<Permissions>& granted) {
  endMethodLog(kPZLoginLogResultSuccess, std::nullopt);
  const platform::Date now = sessionNow();
  // Refresh and permissions refresh dates are both now, and login type None keeps the current
  // type; the handler runs after the transition.
  auto record = PZAccessTokenData::createTokenFromString(accessToken, granted, expirationDate, PZSessionLoginType::None,
                                                         now, now);
  transitionAndCallHandlerWithState(PZSessionState::OpenTokenExtended, std::nullopt, std::move(record),
                                    PZTokenCacheWrite::Write);
  callReauthorizeHandlerAndClearState(std::nullopt);
}

void PZSession::repairWithHandler(ReauthorizeHandler handler) {
  bool expected = false;
  // One repair at a time: a second call is answered at once with error 14 while the first
  // proceeds.
  if (!isRepairing_.compare_exchange_strong(expected, true)) {
    if (handler) handler(shared_from_this(), platform::Error(kPZErrorDomain, 14, {}));
    return;
  }
  PZSessionLoginBehavior behavior = PZSessionLoginBehavior::UseSystemAccountIfPresent;
  // The road follows how the token was obtained: WebView forces the web view, app or browser
  // tokens allow the fallback, and others use the system account.
  switch (loginType()) {
    case PZSessionLoginType::SystemAccount: behavior = PZSessionLoginBehavior::UseSystemAccountIfPresent; break;
    case PZSessionLoginType::PlazaApplication:
    case PZSessionLoginType::Safari: behavior = PZSessionLoginBehavior::WithFallbackToWebView; break;
    case PZSessionLoginType::WebView: behavior = PZSessionLoginBehavior::ForcingWebView; break;
    default: break;
  }
  // An earlier handler is replaced, so only the new one will be called.
  if (reauthorizeHandler()) {
    PZLogger::singleShotLogEntry(kPZLoggingBehaviorDeveloperErrors,
                                 "Warning: a session is being reconnected while there might have been an existing "
                                 "reauthorization in progress. The pre-existing reauthorization will be ignored.");
  }
  setReauthorizeHandler(std::move(handler));
  authorizeWithPermissions({}, behavior, PZSessionDefaultAudience::None, PZAuthorizeKind::Reauthorize);
}

void PZSession::authorizeRequestWasImplicitlyCancelled() {
  const PZSessionState current = state();
  // Sessions not yet opening, or already closed, have nothing to cancel.
  if (current == PZSessionState::Created || current == PZSessionState::ClosedLoginFailed ||
      current == PZSessionState::Closed) {
    return;
  }
  const PZSessionLoginType pending = loginTypeOfPendingOpenUrlCallback();
  // Only app or browser logins are abandoned this way; the inline dialog reports its own end.
  if (pending == PZSessionLoginType::None || pending == PZSessionLoginType::WebView) return;
  // While opening, the session closes to ClosedLoginFailed; otherwise the re-authorisation fails
  // as user-cancelled.
  if (current == PZSessionState::CreatedOpening) {
    close();
  } else {
    callReauthorizeHandlerAndClearState(
        errorLoginFailedWithReason(kPZReauthorizeFailedReasonUserCancelled, platform::Value(), std::nullopt));
  }
  // Cleared so a second activation does nothing.
  setLoginTypeOfPendingOpenUrlCallback(PZSessionLoginType::None);
}

bool PZSession::tryOpenURL(const std::string& url) { return platform::Application::sharedApplication().openURL(url); }

// E.g. app ID 123 with suffix free gives pz123free; without a suffix, pz123.
std::string PZSession::urlScheme() const { return platform::format("pz%@%@", appID_, storedUrlSchemeSuffix().value_or("")); }

std::optional<PZSessionLoginType> PZSession::acceptReply(const platform::Dictionary& params, int road) {
  // road arrives as an int and is cast back to PZLoginNonce::Road.
  const auto accepted = PZLoginNonce::accept(urlScheme(), PZSessionUtility::clientStateFromQueryParams(params),
                                             static_cast<PZLoginNonce::Road>(road));
  if (!accepted) {
    PZLogger::singleShotLogEntry(kPZLoggingBehaviorDeveloperErrors,
                                 "A login reply that no pending login of this session asked for was ignored.");
    return std::nullopt;
  }
  platform::MutexLock lock(mutex_);
  // The accepted nonce is dropped from memory as well as from the store.
  loginNonce_.reset();
  return accepted;
}

void PZSession::pzDialogLogin(const std::string& accessToken, std::optional<platform::Date> expirationDate,
                              const platform::Dictionary& params) {
  if (!accessToken.empty()) PZLogger::registerStringToReplace(accessToken, kPZAccessTokenReplacement);
  // Accepted only while this session has its dialog and the nonce matches on the inline road; the
  // token was already registered for redaction either way.
  if (!loginDialog() || !acceptReply(params, static_cast<int>(PZLoginNonce::Road::InlineDialog))) return;
  setLoginDialog(nullptr);
  takeLoginTypeOfPendingOpenUrlCallback();
  platform::Dictionary replyParams = params;
  // A missing expires_in is rebuilt from the date; e.g. an expiry 3600.4 seconds from now is sent
  // as "3600".
  if (!replyParams.contains("expires_in") && expirationDate) {
    replyParams.set("expires_in", platform::format("%.0f", expirationDate->secondsSince(sessionNow())));
  }
  handleAuthorizationCallbacks(accessToken, replyParams, PZSessionLoginType::WebView);
}

void PZSession::pzDialogNotLogin(bool cancelled) {
  // Only the dialog this session showed can end its login.
  if (!loginDialog()) return;
  setLoginDialog(nullptr);
  takeLoginTypeOfPendingOpenUrlCallback();
  // The nonce is discarded so a late reply for this attempt cannot complete it.
  PZLoginNonce::discard(urlScheme());
  // Cancelled and failed become different error texts, which handleAuthorizationOpen reports
  // through replyError.
  handleAuthorizationCallbacks(
      std::nullopt,
      {{"error", cancelled ? kPZLoginFailedReasonInlineCancelled : kPZLoginFailedReasonNotCancelled}},
      PZSessionLoginType::WebView);
}

bool PZSession::isURLSchemeRegistered() {
  // The same scheme urlScheme() builds.
  const std::string scheme = platform::format("pz%@%@", appID_, storedUrlSchemeSuffix().value_or(""));
  if (PZUtility::isRegisteredURLScheme(scheme)) return true;
  PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorDeveloperErrors,
                                     "Cannot use the Plaza app or Safari to authorize, %@ is not registered as a URL "
                                     "Scheme",
                                     scheme);
  return false;
}

std::string PZSession::jsonClientStateWithDictionary(const platform::Dictionary& entries) {
  platform::Dictionary state;
  state.append(kPZClientStateMarkKey, true);
  state.append(kPZClientStateIsOpenSessionKey, true);
  state.append(kPZClientStateIsActiveSessionKey, isActiveSession());
  {
    platform::MutexLock lock(mutex_);
    if (loginNonce_) state.append(kPZClientStateNonceKey, *loginNonce_);
  }
  // Entries are set after the built-in keys and replace any with the same name.
  for (const auto& [key, value] : entries) state.set(key, value);
  // An encoding failure yields "{}".
  return platform::valueOrNone(PZUtility::simpleJSONEncode(platform::Value(std::move(state)))).value_or("{}");
}

std::string PZSession::appBaseUrl() const {
  return PZUtility::stringAppBaseUrlFromAppId(appID_, storedUrlSchemeSuffix());
}

platform::Error PZSession::errorLoginFailedWithReason(const std::string& reason, const platform::Value& errorCode,
                                                      const std::optional<platform::Error>& innerError,
                                                      const std::optional<std::string>& localizedDescription) {
  platform::Dictionary userInfo;
  userInfo.append(kPZErrorLoginFailedReason, reason);
  // A null error code is left out of userInfo.
  if (!errorCode.isNull()) userInfo.append(kPZErrorLoginFailedOriginalErrorCode, errorCode);
  if (innerError) userInfo.append(kPZErrorInnerErrorKey, platform::errorValue(*innerError));
  if (localizedDescription) userInfo.append(platform::kLocalizedDescriptionKey, *localizedDescription);
  // The error holds the session, keeping it alive as long as the error.
  userInfo.append(kPZErrorSessionKey, platform::Value(std::static_pointer_cast<platform::Object>(shared_from_this())));
  return platform::Error(kPZErrorDomain, static_cast<long>(PZErrorCode::LoginFailed), std::move(userInfo));
}

// --- Fields of the login flows.

void PZSession::setLoginTypeOfPendingOpenUrlCallback(PZSessionLoginType loginType) {
  std::optional<std::string> nonce;
  {
    platform::MutexLock lock(mutex_);
    // The nonce is read under the same lock as the type is set, so both belong to one attempt.
    loginTypeOfPendingOpenUrlCallback_ = loginType;
    nonce = loginNonce_;
  }
  // The road is kept with the nonce, so that a reply after a restart is
  // still checked against the road its attempt took.
  if (nonce && loginType != PZSessionLoginType::None) PZLoginNonce::setLoginType(urlScheme(), *nonce, loginType);
}

PZSessionLoginType PZSession::loginTypeOfPendingOpenUrlCallback() const {
  platform::MutexLock lock(mutex_);
  return loginTypeOfPendingOpenUrlCallback_;
}

PZSessionLoginType PZSession::takeLoginTypeOfPendingOpenUrlCallback() {
  platform::MutexLock lock(mutex_);
  // Reads and clears in one locked step.
  return std::exchange(loginTypeOfPendingOpenUrlCallback_, PZSessionLoginType::None);
}

std::shared_ptr<PZSessionAuthLogger> PZSession::authLogger() const {
  platform::MutexLock lock(mutex_);
  return authLogger_;
}

void PZSession::setAuthLogger(std::shared_ptr<PZSessionAuthLogger> logger) {
  platform::MutexLock lock(mutex_);
  authLogger_ = std::move(logger);
}

std::shared_ptr<PZSessionAuthLogger> PZSession::takeAuthLogger() {
  platform::MutexLock lock(mutex_);
  // Empties the slot, so only one caller ends the log.
  return std::exchange(authLogger_, nullptr);
}

PZSession::ReauthorizeHandler PZSession::reauthorizeHandler() const {
  platform::MutexLock lock(mutex_);
  return reauthorizeHandler_;
}

void PZSession::setReauthorizeHandler(ReauthorizeHandler handler) {
  platform::MutexLock lock(mutex_);
  reauthorizeHandler_ = std::move(handler);
}

void PZSession::setLastRequestedSystemAudience(PZSessionDefaultAudience audience) {
  platform::MutexLock lock(mutex_);
  lastRequestedSystemAudience_ = audience;
}

std::shared_ptr<PZInlineLoginDialog> PZSession::loginDialog() const {
  platform::MutexLock lock(mutex_);
  return loginDialog_;
}

void PZSession::setLoginDialog(std::shared_ptr<PZInlineLoginDialog> dialog) {
  platform::MutexLock lock(mutex_);
  loginDialog_ = std::move(dialog);
}

// --- What the requests ask of their session.

bool PZSession::hasSystemAccountToken() const {
  const auto token = accessTokenData();
  return token && token->loginType() == PZSessionLoginType::SystemAccount;
}

void PZSession::repairForRequests(std::function<void(bool repaired)> done) {
  repairWithHandler([done = std::move(done)](const std::shared_ptr<PZSession>& repaired,
                                             const std::optional<platform::Error>& error) {
    // Success only when the repaired session is open and no error came.
    done(repaired && repaired->isOpen() && !error);
  });
}

std::shared_ptr<PZTask> PZSession::renewSystemAuthorizationAsTask() {
  return PZSystemAccountStoreAdapter::sharedInstance()->renewSystemAuthorizationAsTask();
}

std::shared_ptr<PZTask> PZSession::requestSystemAccessAsTask() {
  return PZSystemAccountStoreAdapter::sharedInstance()->requestAccessToPlazaAccountStoreAsTask(shared_from_this());
}

bool PZSession::canRequestSystemAccessWithoutUI() {
  return PZSystemAccountStoreAdapter::sharedInstance()->canRequestAccessWithoutUI();
}

void PZSession::forceBlockingSystemRenew() {
  PZSystemAccountStoreAdapter::sharedInstance()->setForceBlockingRenew(true);
}

namespace {

// The requests build on the active session through this road; installed
// when the library starts, before any session can be made active.
[[maybe_unused]] const bool activeRequestSessionInstalled = (setActiveRequestSessionFunction(
    []() -> std::shared_ptr<PZRequestSession> { return PZSession::activeSessionIfOpen(); }), true);

}  // namespace

}  // namespace fv
