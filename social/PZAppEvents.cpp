/*
 * Every public operation here becomes a `Call` (an operation name, an argument array and an
 * optional session) and is appended to one process-wide record under a mutex. The short overloads
 * all pass into the full forms. An absent value or absent parameters becomes a null Value, so each
 * operation's arguments keep fixed positions. The flush behaviour lives in the same record. The
 * event-usage limit is only passed through to PZSettings.
 */
#include "social/PZAppEvents.h"

#include <mutex>
#include <utility>

#include "social/PZSettings.h"

namespace fv {

namespace {

// A function-local static, built once on first use even under concurrent callers.
struct Record {
  std::mutex mutex;
  std::deque<PZAppEvents::Call> calls;
  PZAppEventsFlushBehavior flushBehavior = PZAppEventsFlushBehavior::Auto;
};

Record& record() {
  static Record r;
  return r;
}

platform::Value orNull(const std::optional<double>& value) {
  return value ? platform::Value(*value) : platform::Value();
}
platform::Value orNull(std::optional<platform::Dictionary> value) {
  return value ? platform::Value(std::move(*value)) : platform::Value();
}

// The record keeps the newest kRecordLimit calls: at 256, the 257th call pushes out the first one
// recorded.
void note(std::string operation, platform::Array arguments, std::shared_ptr<PZSession> session = nullptr) {
  auto& r = record();
  std::lock_guard lock(r.mutex);
  r.calls.push_back({std::move(operation), std::move(arguments), std::move(session)});
  if (r.calls.size() > PZAppEvents::kRecordLimit) r.calls.pop_front();
}

}  // namespace

void PZAppEvents::logEvent(const std::string& eventName) { logEvent(eventName, std::nullopt, std::nullopt, nullptr); }

void PZAppEvents::logEvent(const std::string& eventName, double valueToSum) {
  logEvent(eventName, valueToSum, std::nullopt, nullptr);
}

void PZAppEvents::logEvent(const std::string& eventName, const platform::Dictionary& parameters) {
  logEvent(eventName, std::nullopt, parameters, nullptr);
}

void PZAppEvents::logEvent(const std::string& eventName, double valueToSum, const platform::Dictionary& parameters) {
  logEvent(eventName, valueToSum, parameters, nullptr);
}

void PZAppEvents::logEvent(const std::string& eventName, std::optional<double> valueToSum,
                           std::optional<platform::Dictionary> parameters, std::shared_ptr<PZSession> session) {
  // Arguments are name, value or null, then parameters or null, so a bare `logEvent("x")` records
  // ["x", null, null].
  note("logEvent", {eventName, orNull(valueToSum), orNull(std::move(parameters))}, std::move(session));
}

void PZAppEvents::logImplicitEvent(const std::string& eventName, std::optional<double> valueToSum,
                                   std::optional<platform::Dictionary> parameters, std::shared_ptr<PZSession> session) {
  note("logImplicitEvent", {eventName, orNull(valueToSum), orNull(std::move(parameters))}, std::move(session));
}

void PZAppEvents::logPurchase(double purchaseAmount, const std::string& currency) {
  logPurchase(purchaseAmount, currency, std::nullopt, nullptr);
}

void PZAppEvents::logPurchase(double purchaseAmount, const std::string& currency,
                              const platform::Dictionary& parameters) {
  logPurchase(purchaseAmount, currency, parameters, nullptr);
}

void PZAppEvents::logPurchase(double purchaseAmount, const std::string& currency,
                              std::optional<platform::Dictionary> parameters, std::shared_ptr<PZSession> session) {
  // A purchase is recorded as amount, currency, then parameters or null.
  note("logPurchase", {purchaseAmount, currency, orNull(std::move(parameters))}, std::move(session));
}

void PZAppEvents::logConversionPixel(std::optional<std::string> pixelID, double valueOfPixel,
                                     std::shared_ptr<PZSession> session) {
  // A missing pixel id is recorded as null in the first position.
  note("logConversionPixel", {pixelID ? platform::Value(*pixelID) : platform::Value(), valueOfPixel},
       std::move(session));
}

void PZAppEvents::activateApp() {
  // The install ping goes first; the activation is then recorded as an ordinary `logEvent` call.
  PZSettings::publishInstall(std::nullopt);
  logEvent("pz_mobile_activate_app");
}

PZAppEventsFlushBehavior PZAppEvents::flushBehavior() {
  std::lock_guard lock(record().mutex);
  return record().flushBehavior;
}

void PZAppEvents::setFlushBehavior(PZAppEventsFlushBehavior behavior) {
  {
    std::lock_guard lock(record().mutex);
    record().flushBehavior = behavior;
  }
  // Recorded as the enum's integer, 0 for Auto and 1 for ExplicitOnly.
  note("setFlushBehavior", {static_cast<int>(behavior)});
}

void PZAppEvents::flush() { note("flush", {}); }

bool PZAppEvents::limitEventUsage() { return PZSettings::limitEventAndDataUsage(); }

void PZAppEvents::setLimitEventUsage(bool limit) { PZSettings::setLimitEventAndDataUsage(limit); }

std::vector<PZAppEvents::Call> PZAppEvents::recordedCalls() {
  std::lock_guard lock(record().mutex);
  // A copy is made under the lock, so callers get a snapshot that later calls cannot change.
  return {record().calls.begin(), record().calls.end()};
}

void PZAppEvents::reset() {
  std::lock_guard lock(record().mutex);
  record().calls.clear();
  record().flushBehavior = PZAppEventsFlushBehavior::Auto;
}

}  // namespace fv
