#pragma once
// The login strategies: one interactive login attempt of a session is offered
// to the system-account, the app-switching and the inline web-view strategy,
// in that order, and the first that starts a login method takes it. The
// app-switching strategy in turn offers the attempt to the social network's
// application (native login, then its web login) and to Safari. A strategy
// that does not start answers false; none raises. Each adds what it found
// out to the login log's extras, and the methods that leave the application
// put the client state (method and logger id) into the web parameters, so
// that the reply continues the same log.
//
// Threads: the session's thread, like the session's own login steps.

#include <memory>
#include <string>
#include <vector>

#include "platform/core/Mutex.h"
#include "platform/core/Value.h"
#include "social/session/PZSessionTypes.h"

namespace fv {

class PZSession;
class PZSessionAuthLogger;

// Method names, as the login log records them.
inline constexpr const char* kPZLoginMethodSystemAccount = "integrated_auth";
inline constexpr const char* kPZLoginMethodPlazaAppNative = "pz_application_native_auth";
inline constexpr const char* kPZLoginMethodPlazaAppWeb = "pz_application_web_auth";
inline constexpr const char* kPZLoginMethodSafari = "browser_auth";
inline constexpr const char* kPZLoginMethodWebView = "fallback_auth";

// What the session fills in for one attempt.
struct PZSessionLoginStrategyParams {
  bool tryIntegratedAuth = false;
  bool tryPZAppAuth = false;
  bool trySafariAuth = false;
  bool tryFallback = false;
  bool isReauthorize = false;
  PZSessionDefaultAudience defaultAudience = PZSessionDefaultAudience::None;
  std::vector<std::string> permissions;
  bool canFetchAppSettings = false;
  // The web login's parameters; strategies that leave the application add
  // "state".
  platform::Dictionary webParams;
};

class PZSessionLoginStrategy {
 public:
  virtual ~PZSessionLoginStrategy() = default;
  // Starts a login method and answers true, or answers false.
  virtual bool tryPerformAuthorizeWithParams(PZSessionLoginStrategyParams& params,
                                             const std::shared_ptr<PZSession>& session,
                                             PZSessionAuthLogger& logger) = 0;
  virtual std::string methodName() const = 0;

  // Offers the attempt to the system-account, app-switching and inline
  // web-view strategies in turn; the first that starts a method has that
  // start logged and is answered. Nothing when none starts.
  static std::shared_ptr<PZSessionLoginStrategy> tryStrategiesInOrder(PZSessionLoginStrategyParams& params,
                                                                      const std::shared_ptr<PZSession>& session,
                                                                      PZSessionAuthLogger& logger);
};

class PZSessionSystemLoginStategy final : public PZSessionLoginStrategy {
 public:
  bool tryPerformAuthorizeWithParams(PZSessionLoginStrategyParams& params, const std::shared_ptr<PZSession>& session,
                                     PZSessionAuthLogger& logger) override;
  std::string methodName() const override { return kPZLoginMethodSystemAccount; }
};

// Its method name becomes that of the inner method that started.
class PZSessionAppSwitchingLoginStategy final : public PZSessionLoginStrategy {
 public:
  PZSessionAppSwitchingLoginStategy() = default;
  bool tryPerformAuthorizeWithParams(PZSessionLoginStrategyParams& params, const std::shared_ptr<PZSession>& session,
                                     PZSessionAuthLogger& logger) override;
  std::string methodName() const override;
  void setMethodName(std::string name) EXCLUDES(mutex_);

 private:
  mutable platform::Mutex mutex_;
  std::string methodName_ GUARDED_BY(mutex_) = kPZLoginMethodPlazaAppNative;
};

class PZSessionPlazaAppNativeLoginStategy final : public PZSessionLoginStrategy {
 public:
  bool tryPerformAuthorizeWithParams(PZSessionLoginStrategyParams& params, const std::shared_ptr<PZSession>& session,
                                     PZSessionAuthLogger& logger) override;
  std::string methodName() const override { return kPZLoginMethodPlazaAppNative; }
};

class PZSessionPlazaAppWebLoginStategy final : public PZSessionLoginStrategy {
 public:
  bool tryPerformAuthorizeWithParams(PZSessionLoginStrategyParams& params, const std::shared_ptr<PZSession>& session,
                                     PZSessionAuthLogger& logger) override;
  std::string methodName() const override { return kPZLoginMethodPlazaAppWeb; }
};

class PZSessionSafariLoginStategy final : public PZSessionLoginStrategy {
 public:
  bool tryPerformAuthorizeWithParams(PZSessionLoginStrategyParams& params, const std::shared_ptr<PZSession>& session,
                                     PZSessionAuthLogger& logger) override;
  std::string methodName() const override { return kPZLoginMethodSafari; }
};

class PZSessionInlineWebViewLoginStategy final : public PZSessionLoginStrategy {
 public:
  bool tryPerformAuthorizeWithParams(PZSessionLoginStrategyParams& params, const std::shared_ptr<PZSession>& session,
                                     PZSessionAuthLogger& logger) override;
  std::string methodName() const override { return kPZLoginMethodWebView; }
};

}  // namespace fv
