#pragma once
// PZSessionAuthLogger logs one login attempt of a session as implicit app
// events: its start, the start and end of each login method tried, and its
// end. Every event carries the same seven parameters ("0_auth_logger_id" to
// "6_extras"); extras gathered along the way ride on the next event, as
// JSON, and are then emptied. The logger's id and current method travel in
// the login's client state, so that a reply arriving after the application
// was left continues the same log with a logger made from them.
//
// Threads: any (one mutex guards the method and the extras). The session is
// held weakly: a logger whose session is gone logs nothing.

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Mutex.h"
#include "platform/core/Value.h"

namespace fv {

class PZSession;

// Event names.
inline constexpr const char* kPZLoginLogStartEvent = "pz_mobile_login_start";
inline constexpr const char* kPZLoginLogMethodStartEvent = "pz_mobile_login_method_start";
inline constexpr const char* kPZLoginLogMethodEndEvent = "pz_mobile_login_method_complete";
inline constexpr const char* kPZLoginLogEndEvent = "pz_mobile_login_complete";

// Parameter keys, in the order every event carries them.
inline constexpr const char* kPZLoginLogLoggerIDKey = "0_auth_logger_id";
inline constexpr const char* kPZLoginLogTimestampKey = "1_timestamp_ms";
inline constexpr const char* kPZLoginLogResultKey = "2_result";
inline constexpr const char* kPZLoginLogMethodKey = "3_method";
inline constexpr const char* kPZLoginLogErrorCodeKey = "4_error_code";
inline constexpr const char* kPZLoginLogErrorMessageKey = "5_error_message";
inline constexpr const char* kPZLoginLogExtrasKey = "6_extras";

// Results.
inline constexpr const char* kPZLoginLogResultSuccess = "success";
inline constexpr const char* kPZLoginLogResultError = "error";
inline constexpr const char* kPZLoginLogResultCancelled = "cancelled";
inline constexpr const char* kPZLoginLogResultSkipped = "skipped";

class PZSessionAuthLogger {
 public:
  // A new log with a fresh id.
  explicit PZSessionAuthLogger(std::weak_ptr<PZSession> session);
  // A log continued under `id` (a fresh one when none), with its method.
  PZSessionAuthLogger(std::weak_ptr<PZSession> session, std::optional<std::string> id,
                      std::optional<std::string> authMethod);
  PZSessionAuthLogger(const PZSessionAuthLogger&) = delete;
  PZSessionAuthLogger& operator=(const PZSessionAuthLogger&) = delete;

  const std::string& ID() const { return id_; }
  std::shared_ptr<PZSession> session() const { return session_.lock(); }
  std::optional<std::string> authMethod() const EXCLUDES(mutex_);
  void setAuthMethod(std::optional<std::string> method) EXCLUDES(mutex_);
  platform::Dictionary extras() const EXCLUDES(mutex_);

  // Merges the entries into the extras of the next event.
  void addExtrasForNextEvent(const platform::Dictionary& extras) EXCLUDES(mutex_);

  void logStartAuth();
  void logStartAuthMethod(const std::string& authMethod);
  // Logs the end of the current method, then forgets the method.
  void logEndAuthMethodWithResult(const std::string& result, const std::optional<platform::Error>& error);
  void logEndAuthWithResult(const std::string& result, const std::optional<platform::Error>& error);

  // Logs the event with the extras (then emptied) under "6_extras".
  void logEvent(const std::string& eventName, platform::Dictionary params);
  // Logs an end event: its result, and the error's code and message.
  void logEvent(const std::string& eventName, const std::string& result, const std::optional<platform::Error>& error);
  // The seven parameters: this logger's id, now, no result, the current
  // method, no error.
  platform::Dictionary newEventParameters() const;

 private:
  std::weak_ptr<PZSession> session_;
  const std::string id_;
  mutable platform::Mutex mutex_;
  std::optional<std::string> authMethod_ GUARDED_BY(mutex_);
  platform::Dictionary extras_ GUARDED_BY(mutex_);
};

}  // namespace fv
