/*
 * Keeps the frictionless id list as text under a mutex and answers whether ids are on it.
 * frictionlessRecipientId turns each value into comparable text; the two update methods rebuild
 * the whole list from plain ids or from a graph reply's "data" entries and drop the request they
 * were holding. A fetch started through a Plaza makes this object its delegate, so didLoad
 * replaces the list, while didFailWithError only forgets the request and keeps the list.
 */
#include "social/views/PZFrictionlessRequestSettings.h"

#include <cmath>
#include <limits>

#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/core/Json.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "social/views/Plaza.h"

namespace fv {

namespace {

// A reply's value as plain data: graph objects and their arrays, as
// requests deliver them, give what they hold.
platform::Value frictionlessPlainValue(const platform::Value& value) {
  // Plain values pass through; an object that cannot give JSON becomes an empty value, which then
  // yields no ids.
  if (!value.isObject()) return value;
  auto representable = std::dynamic_pointer_cast<platform::JsonRepresentable>(value.asObject());
  return representable ? representable->jsonValue() : platform::Value();
}

}  // namespace

std::optional<std::string> frictionlessRecipientId(const platform::Value& value) {
  if (value.isString()) return value.asString();
  // An integer such as 2002 becomes "2002".
  if (value.isInt()) return std::to_string(value.asInt());
  if (value.isBool()) return value.asBool() ? "1" : "0";
  if (value.isDouble()) {
    const double number = value.asDouble();
    // Ids are whole numbers; a JSON reader may hand a large one over as a
    // double, which must still read as the id's digits.
    if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 1e18) {
      // 2002.0 prints as "2002"; the 1e18 bound keeps the value within what prints as exact
      // digits.
      return platform::format("%.0f", number);
    }
    // A fractional or out-of-range double falls back to its description, which will not match an
    // id.
    return value.description();
  }
  return std::nullopt;
}

std::shared_ptr<PZFrictionlessRequestSettings> PZFrictionlessRequestSettings::create() {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<PZFrictionlessRequestSettings>(new PZFrictionlessRequestSettings());
}

bool PZFrictionlessRequestSettings::enabled() const {
  platform::MutexLock lock(mutex_);
  return enabled_;
}

bool PZFrictionlessRequestSettings::enable() {
  platform::MutexLock lock(mutex_);
  // Returns false on repeat calls, which enableWithPlaza uses to fetch only once.
  if (enabled_) return false;
  enabled_ = true;
  return true;
}

void PZFrictionlessRequestSettings::enableWithPlaza(const std::shared_ptr<Plaza>& plaza) {
  if (enable() && plaza) reloadRecipientCacheWithPlaza(plaza);
}

void PZFrictionlessRequestSettings::reloadRecipientCacheWithPlaza(const std::shared_ptr<Plaza>& plaza) {
  if (!plaza) return;
  // When the facade gives no request, the previous active request stays.
  if (auto request = plaza->requestWithGraphPath("me/apprequestformerrecipients", shared_from_this())) {
    setActiveRequest(std::move(request));
  }
}

std::vector<std::string> PZFrictionlessRequestSettings::allowedRecipients() const {
  platform::MutexLock lock(mutex_);
  // Returns a copy, so callers never see the list change under them.
  return allowed_;
}

std::shared_ptr<PZRequest> PZFrictionlessRequestSettings::activeRequest() const {
  platform::MutexLock lock(mutex_);
  return activeRequest_;
}

void PZFrictionlessRequestSettings::setActiveRequest(std::shared_ptr<PZRequest> request) {
  platform::MutexLock lock(mutex_);
  activeRequest_ = std::move(request);
}

void PZFrictionlessRequestSettings::updateRecipientCacheWithRecipients(const platform::Value& recipients) {
  std::vector<std::string> ids;
  for (const auto& recipient : recipients.asArray()) {
    // Elements with no id form are dropped rather than stored.
    if (auto id = frictionlessRecipientId(recipient)) ids.push_back(std::move(*id));
  }
  platform::MutexLock lock(mutex_);
  // A list set directly supersedes a fetch in flight, so the held request is dropped with the old
  // list.
  activeRequest_.reset();
  allowed_ = std::move(ids);
}

void PZFrictionlessRequestSettings::updateRecipientCacheWithRequestResult(const platform::Value& result) {
  std::vector<std::string> ids;
  // Unwraps twice: the reply may be a graph object, and so may its "data".
  const platform::Value data = frictionlessPlainValue(frictionlessPlainValue(result)["data"]);
  for (const auto& entry : data.asArray()) {
    // A number must match the text id it stands for; an entry without an
    // id stands for nobody.
    if (auto id = frictionlessRecipientId(frictionlessPlainValue(entry)["recipient_id"])) ids.push_back(std::move(*id));
  }
  platform::MutexLock lock(mutex_);
  activeRequest_.reset();
  allowed_ = std::move(ids);
}

bool PZFrictionlessRequestSettings::isFrictionlessEnabledForRecipient(const std::string& recipient) const {
  // Trimming happens outside the lock; the search is linear over the list.
  const std::string wanted = platform::trim(recipient);
  platform::MutexLock lock(mutex_);
  for (const auto& id : allowed_) {
    if (id == wanted) return true;
  }
  return false;
}

bool PZFrictionlessRequestSettings::isFrictionlessEnabledForRecipients(const platform::Array& recipients) const {
  for (const auto& recipient : recipients) {
    // Only text and numbers are accepted; the "invalid class" entry names the type for the cache's
    // log message.
    const auto id = recipient.isString() || recipient.isNumber() ? frictionlessRecipientId(recipient) : std::nullopt;
    if (!id) {
      throw platform::Exception(kPZInvalidArgumentException, "items in pzids must be NSString or NSNumber",
                                {{"invalid class", platform::typeName(recipient.type())}});
    }
    // Returns at the first unknown id, so a bad element after it is never reached and raises
    // nothing.
    if (!isFrictionlessEnabledForRecipient(*id)) return false;
  }
  return true;
}

void PZFrictionlessRequestSettings::didLoad(PZRequest&, const platform::Value& result) {
  // A successful reply replaces the list and clears the active request in one locked step.
  updateRecipientCacheWithRequestResult(result);
}

// Failure keeps the current list and only forgets the request.
void PZFrictionlessRequestSettings::didFailWithError(PZRequest&, const platform::Error&) { setActiveRequest(nullptr); }

}  // namespace fv
