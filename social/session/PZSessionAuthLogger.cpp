/*
 * Records one login attempt as implicit session events, each built from a fixed seven-key
 * parameter set that newEventParameters fills with the logger id, a millisecond timestamp and the
 * current method. The start and end wrappers set or clear the method under the mutex around
 * logging, so method-start and method-end events carry it while the overall start and end do not.
 * Extras can come from any caller; they accumulate, then are swapped out and JSON-encoded into the
 * next event that reaches a live session.
 */
#include "social/session/PZSessionAuthLogger.h"

#include <cmath>
#include <utility>

#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "social/base/PZError.h"
#include "social/base/PZUtility.h"
#include "social/session/PZSession.h"
#include "social/session/PZImplicitEventSink.h"

namespace fv {

namespace {

// The error's "error_message", else its login-failed reason.
platform::Value messageOf(const platform::Error& error) {
  // A null "error_message" falls through to the login-failed reason; when both are absent the
  // caller gets a null value and leaves the message as it was.
  const platform::Value& message = error.userInfo().get("error_message");
  if (!message.isNull()) return message;
  return error.userInfo().get(kPZErrorLoginFailedReason);
}

// The server's error code, else the error's own code as text.
platform::Value codeOf(const platform::Error& error) {
  const platform::Value& code = error.userInfo().get(kPZErrorLoginFailedOriginalErrorCode);
  if (!code.isNull()) return code;
  // For example an error with code 2 and no server code yields the text "2", so the fallback code
  // is text rather than a number.
  return platform::format("%ld", error.code());
}

}  // namespace

PZSessionAuthLogger::PZSessionAuthLogger(std::weak_ptr<PZSession> session)
    : PZSessionAuthLogger(std::move(session), std::nullopt, std::nullopt) {}

PZSessionAuthLogger::PZSessionAuthLogger(std::weak_ptr<PZSession> session, std::optional<std::string> id,
                                         std::optional<std::string> authMethod)
    : session_(std::move(session)),
      id_(id ? std::move(*id) : PZUtility::newUUIDString()),
      authMethod_(std::move(authMethod)) {}

std::optional<std::string> PZSessionAuthLogger::authMethod() const {
  platform::MutexLock lock(mutex_);
  return authMethod_;
}

void PZSessionAuthLogger::setAuthMethod(std::optional<std::string> method) {
  platform::MutexLock lock(mutex_);
  authMethod_ = std::move(method);
}

platform::Dictionary PZSessionAuthLogger::extras() const {
  platform::MutexLock lock(mutex_);
  return extras_;
}

void PZSessionAuthLogger::addExtrasForNextEvent(const platform::Dictionary& extras) {
  platform::MutexLock lock(mutex_);
  for (const auto& [key, value] : extras) extras_.set(key, value);
}

void PZSessionAuthLogger::logStartAuth() {
  platform::Dictionary params = newEventParameters();
  // The overall start is logged with a blank method, overriding whatever method newEventParameters
  // picked up.
  params.set(kPZLoginLogMethodKey, "");
  logEvent(kPZLoginLogStartEvent, std::move(params));
}

void PZSessionAuthLogger::logStartAuthMethod(const std::string& authMethod) {
  // The method is stored before the parameters are built, so the method-start event carries it.
  setAuthMethod(authMethod);
  logEvent(kPZLoginLogMethodStartEvent, newEventParameters());
}

void PZSessionAuthLogger::logEndAuthMethodWithResult(const std::string& result,
                                                     const std::optional<platform::Error>& error) {
  logEvent(kPZLoginLogMethodEndEvent, result, error);
  // Cleared only after logging, so the method-end event still names the method and later events,
  // such as the overall end, show it blank.
  setAuthMethod(std::nullopt);
}

void PZSessionAuthLogger::logEndAuthWithResult(const std::string& result, const std::optional<platform::Error>& error) {
  logEvent(kPZLoginLogEndEvent, result, error);
}

void PZSessionAuthLogger::logEvent(const std::string& eventName, platform::Dictionary params) {
  auto session = session_.lock();
  // Returning here leaves the stored extras in place, so they are kept while no event is sent; a
  // logger built with an empty id never logs.
  if (!session || id_.empty()) return;
  platform::Dictionary extras;
  {
    platform::MutexLock lock(mutex_);
    // Swapping under the lock empties the stored extras in one step; extras added by another
    // thread after this point wait for the following event.
    std::swap(extras, extras_);
  }
  // An empty dictionary encodes as "{}"; if encoding yields nothing, the extras key keeps the
  // blank value from newEventParameters.
  if (auto json = PZUtility::simpleJSONEncode(platform::Value(std::move(extras)))) {
    params.set(kPZLoginLogExtrasKey, *json);
  }
  logImplicitSessionEvent(eventName, std::move(params), session);
}

void PZSessionAuthLogger::logEvent(const std::string& eventName, const std::string& result,
                                   const std::optional<platform::Error>& error) {
  platform::Dictionary params = newEventParameters();
  // set replaces the placeholder's value in place, which keeps the seven-key order the tests
  // check.
  params.set(kPZLoginLogResultKey, result);
  if (error && error->domain() == kPZErrorDomain) {
    const platform::Value message = messageOf(*error);
    if (!message.isNull()) params.set(kPZLoginLogErrorMessageKey, message);
    params.set(kPZLoginLogErrorCodeKey, codeOf(*error));
    // The inner error is examined whatever its domain; its message and code go into extras before
    // the logEvent below swaps them out, so they ride on this same event rather than a later one.
    if (auto inner = platform::errorFromValue(error->userInfo().get(kPZErrorInnerErrorKey))) {
      platform::Dictionary innerExtras;
      const platform::Value innerMessage = messageOf(*inner);
      if (!innerMessage.isNull()) innerExtras.set("inner_error_message", innerMessage);
      innerExtras.set("inner_error_code", codeOf(*inner));
      addExtrasForNextEvent(innerExtras);
    }
  } else if (error) {
    // Errors of other domains give only their numeric code, not as text, and no message, even when
    // they carry "error_message".
    params.set(kPZLoginLogErrorCodeKey, error->code());
  }
  logEvent(eventName, std::move(params));
}

platform::Dictionary PZSessionAuthLogger::newEventParameters() const {
  const double now = platform::Clock::current()->now().secondsSince1970;
  platform::Dictionary params;
  // append fixes the key order that every event keeps; later set calls only replace values.
  params.append(kPZLoginLogLoggerIDKey, id_);
  // With the clock at 1,400,000,000.5 seconds, llround of now × 1000 gives 1,400,000,000,500
  // milliseconds.
  params.append(kPZLoginLogTimestampKey, static_cast<std::int64_t>(std::llround(now * 1000.0)));
  params.append(kPZLoginLogResultKey, "");
  params.append(kPZLoginLogMethodKey, authMethod().value_or(""));
  params.append(kPZLoginLogErrorCodeKey, "");
  params.append(kPZLoginLogErrorMessageKey, "");
  params.append(kPZLoginLogExtrasKey, "");
  return params;
}

}  // namespace fv
