/*
 * Chooses how an interactive login starts by offering one attempt to a fixed sequence of
 * strategies until one accepts, then logging the accepted method as the start of a login method.
 * Every strategy shares the same parameter block and logger, and most record what they checked as
 * extras even when they decline, so those findings accumulate onto the method-start event. The
 * app-switching strategy runs its own inner sequence and takes on the name of whichever inner
 * method started. Methods that leave the application write the logger id and method name into the
 * web parameters' "state", or hand them to the native call directly, so a reply can rebuild the
 * same log.
 */
#include "social/session/PZSessionLoginStrategy.h"

#include <optional>

#include "social/base/PZLogger.h"
#include "social/base/PZSettings.h"
#include "social/base/PZUtility.h"
#include "social/base/PZFetchedAppSettings.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionAuthLogger.h"

namespace fv {

namespace {

// Placeholder recorded in the extras when a display name or server app name is absent.
constexpr const char* kMissing = "<missing>";

// The method and logger id that a reply brings back.
platform::Dictionary clientStateEntries(const std::string& methodName, const PZSessionAuthLogger& logger) {
  // Uses the log's own parameter keys, so a returning reply can read the method and logger id back
  // under the same names.
  return {{kPZLoginLogMethodKey, methodName}, {kPZLoginLogLoggerIDKey, logger.ID()}};
}

void putClientState(PZSessionLoginStrategyParams& params, PZSession& session, const PZSessionAuthLogger& logger,
                    const std::string& methodName) {
  // Overwrites any "state" an earlier strategy wrote, so the web parameters name only the method
  // now being tried.
  params.webParams.set("state", session.jsonClientStateWithDictionary(clientStateEntries(methodName, logger)));
}

}  // namespace

std::shared_ptr<PZSessionLoginStrategy> PZSessionLoginStrategy::tryStrategiesInOrder(
    PZSessionLoginStrategyParams& params, const std::shared_ptr<PZSession>& session, PZSessionAuthLogger& logger) {
  const std::shared_ptr<PZSessionLoginStrategy> strategies[] = {
      std::make_shared<PZSessionSystemLoginStategy>(),
      std::make_shared<PZSessionAppSwitchingLoginStategy>(),
      std::make_shared<PZSessionInlineWebViewLoginStategy>(),
  };
  // Order decides precedence: a later strategy runs only when every earlier one declined.
  for (const auto& strategy : strategies) {
    if (strategy->tryPerformAuthorizeWithParams(params, session, logger)) {
      const std::string name = strategy->methodName();
      // Logged only after the strategy started, so extras from declining strategies and from this
      // one's checks ride together on this method-start event; for app switching, methodName
      // answers the inner method that started.
      if (!name.empty()) logger.logStartAuthMethod(name);
      return strategy;
    }
  }
  return nullptr;
}

bool PZSessionSystemLoginStategy::tryPerformAuthorizeWithParams(PZSessionLoginStrategyParams& params,
                                                                const std::shared_ptr<PZSession>& session,
                                                                PZSessionAuthLogger& logger) {
  const bool available = PZUtility::isSystemAccountStoreAvailable();
  // Recorded before any check, so the log shows the store's availability even when the strategy
  // declines.
  logger.addExtrasForNextEvent({{"systemAccountStoreAvailable", available}});
  if (!params.tryIntegratedAuth) return false;
  // A reauthorisation goes through the system account only if the session logged in that way.
  if (params.isReauthorize && session->loginType() != PZSessionLoginType::SystemAccount) return false;
  if (!available) return false;
  session->authorizeUsingSystemAccountStore(params.permissions, params.defaultAudience,
                                            params.isReauthorize ? PZAuthorizeKind::Reauthorize
                                                                 : PZAuthorizeKind::Open);
  return true;
}

bool PZSessionAppSwitchingLoginStategy::tryPerformAuthorizeWithParams(PZSessionLoginStrategyParams& params,
                                                                      const std::shared_ptr<PZSession>& session,
                                                                      PZSessionAuthLogger& logger) {
  const bool multitasking = PZUtility::isMultitaskingSupported();
  const bool schemeRegistered = session->isURLSchemeRegistered();
  logger.addExtrasForNextEvent({{"isMultitaskingSupported", multitasking}, {"isURLSchemeRegistered", schemeRegistered}});
  // Both are required; otherwise the inner methods are not offered at all.
  if (!multitasking || !schemeRegistered) return false;

  const std::shared_ptr<PZSessionLoginStrategy> methods[] = {
      std::make_shared<PZSessionPlazaAppNativeLoginStategy>(),
      std::make_shared<PZSessionPlazaAppWebLoginStategy>(),
      std::make_shared<PZSessionSafariLoginStategy>(),
  };
  for (const auto& method : methods) {
    if (method->tryPerformAuthorizeWithParams(params, session, logger)) {
      // Keeps the inner method's name so tryStrategiesInOrder logs the method that actually
      // started rather than the default native name.
      setMethodName(method->methodName());
      return true;
    }
  }
  // When no inner method started, the pending open-URL callback is reset to no login type.
  session->setLoginTypeOfPendingOpenUrlCallback(PZSessionLoginType::None);
  return false;
}

std::string PZSessionAppSwitchingLoginStategy::methodName() const {
  // The name is written during an attempt and read by the caller afterwards, hence the lock; a
  // fresh strategy answers the native method's name until set.
  std::lock_guard lock(mutex_);
  return methodName_;
}

void PZSessionAppSwitchingLoginStategy::setMethodName(std::string name) {
  std::lock_guard lock(mutex_);
  methodName_ = std::move(name);
}

bool PZSessionPlazaAppNativeLoginStategy::tryPerformAuthorizeWithParams(PZSessionLoginStrategyParams& params,
                                                                        const std::shared_ptr<PZSession>& session,
                                                                        PZSessionAuthLogger& logger) {
  // Returns before recording extras, so a disallowed app login leaves no extras from this method.
  if (!params.tryPZAppAuth) return false;
  const auto settings = PZUtility::fetchedAppSettings();
  const auto displayName = PZSettings::defaultDisplayName();
  logger.addExtrasForNextEvent(
      {{"hasFetchedAppSettings", settings ? 1 : 0}, {"pListPlazaDisplayName", displayName.value_or(kMissing)}});

  const auto defaultAppID = PZSettings::defaultAppID();
  // Native login needs a configured display name and default app id, and only for a session of
  // that default app.
  if (!displayName || !defaultAppID || session->appID() != *defaultAppID) return false;

  if (!settings) {
    if (!params.canFetchAppSettings) return false;
    // Accepted now; the attempt starts over once the settings are in, then
    // without fetching them again.
    PZUtility::fetchAppSettings(*defaultAppID, [session, params](const std::shared_ptr<PZFetchedAppSettings>&,
                                                                 const std::optional<platform::Error>&) {
      session->retryableAuthorizeWithPermissions(
          params.permissions, params.defaultAudience,
          PZLoginMethods{params.tryIntegratedAuth, params.tryPZAppAuth, params.trySafariAuth, params.tryFallback},
          params.isReauthorize ? PZAuthorizeKind::Reauthorize : PZAuthorizeKind::Open,
          PZAppSettingsFetch::NotAllowed);
    });
    // Answering true ends the search now, so no later strategy starts a method while the settings
    // are fetched.
    return true;
  }

  logger.addExtrasForNextEvent({{"suppressNativeGdp", settings->suppressNativeGdp()},
                                {"serverAppName", settings->serverAppName().value_or(kMissing)}});
  // Server settings can switch native login off, leaving the inner sequence to try web login next.
  if (settings->suppressNativeGdp()) return false;
  // A name mismatch is reported to the developer log and to the extras but does not stop native
  // login.
  if (displayName != settings->serverAppName()) {
    PZLogger::singleShotLogEntry(kPZLoggingBehaviorDeveloperErrors,
                                 "PLIST entry for PlazaDisplayName does not match Plaza app name.");
    logger.addExtrasForNextEvent({{"nameMismatch", true}});
  }

  auto call = session->authorizeUsingPlazaNativeLogin(params.permissions, params.defaultAudience,
                                                      clientStateEntries(methodName(), logger));
  if (!call) return false;
  // The call id goes into extras so the method-start event can be matched to the native app call.
  logger.addExtrasForNextEvent({{"native_auth_appcall_id", call->ID()}});
  return true;
}

bool PZSessionPlazaAppWebLoginStategy::tryPerformAuthorizeWithParams(PZSessionLoginStrategyParams& params,
                                                                     const std::shared_ptr<PZSession>& session,
                                                                     PZSessionAuthLogger& logger) {
  if (!params.tryPZAppAuth) return false;
  // State is written before the attempt and stays in the web parameters even if the attempt fails,
  // until the next method overwrites it.
  putClientState(params, *session, logger, methodName());
  return session->authorizeUsingPlazaApplication(params.webParams);
}

bool PZSessionSafariLoginStategy::tryPerformAuthorizeWithParams(PZSessionLoginStrategyParams& params,
                                                                const std::shared_ptr<PZSession>& session,
                                                                PZSessionAuthLogger& logger) {
  if (!params.trySafariAuth) return false;
  putClientState(params, *session, logger, methodName());
  return session->authorizeUsingSafari(params.webParams);
}

bool PZSessionInlineWebViewLoginStategy::tryPerformAuthorizeWithParams(PZSessionLoginStrategyParams& params,
                                                                       const std::shared_ptr<PZSession>& session,
                                                                       PZSessionAuthLogger& logger) {
  if (!params.tryFallback) return false;
  // The inline dialog is the last resort and is taken whenever fallback is allowed; its start is
  // not checked for failure.
  putClientState(params, *session, logger, methodName());
  session->authorizeUsingLoginDialog(params.webParams);
  return true;
}

}  // namespace fv
