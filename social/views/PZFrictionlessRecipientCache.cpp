/*
 * Answers whether dialog recipients are frictionless by asking the shared
 * PZFrictionlessRequestSettings, which holds the id list. The list comes either from
 * setRecipientIDs or from prefetchAndCacheForSession, whose completion writes the graph reply into
 * the settings. Before an "apprequests" dialog is presented, webDialogsWillPresentDialog adds the
 * frictionless parameters, parses "to" with frictionlessRecipientsOfTo and stores whether
 * frictionlessRecipientsAllEnabled accepts it.
 */
#include "social/views/PZFrictionlessRecipientCache.h"

#include <utility>

#include "platform/core/Error.h"
#include "platform/core/Strings.h"
#include "social/base/PZLogger.h"
#include "social/base/PZUtility.h"
#include "social/session/PZSession.h"

namespace fv {

// A decoded JSON array wins, so "[2001,2002]" yields two numbers; otherwise "2001,2002" splits
// into the texts "2001" and "2002". Text that decodes to a non-array falls through to the split.
platform::Array frictionlessRecipientsOfTo(const platform::Value& to) {
  const std::string& text = to.asString();
  if (auto decoded = PZUtility::simpleJSONDecode(text); decoded && decoded->isArray()) return decoded->asArray();
  platform::Array ids;
  for (auto& id : platform::split(text, ",")) ids.push_back(std::move(id));
  return ids;
}

bool frictionlessRecipientsAllEnabled(const PZFrictionlessRequestSettings& settings, const platform::Array& recipients) {
  // Turns the settings' raise for a non-id element into a logged false, so a malformed "to" shows
  // the dialog instead of propagating.
  try {
    return settings.isFrictionlessEnabledForRecipients(recipients);
  } catch (const platform::Exception& e) {
    // Objects or nested lists in "to" stand for nobody known: the dialog
    // shows, so the user sees whom the request goes to.
    PZLogger::singleShotLogEntry(kPZLoggingBehaviorDeveloperErrors,
                                 "The \"to\" recipients of a requests dialog hold an item that is neither an id nor a "
                                 "number (" + e.userInfo().get("invalid class").asString() +
                                     "); the dialog is shown.");
    return false;
  }
}

std::shared_ptr<PZFrictionlessRecipientCache> PZFrictionlessRecipientCache::create() {
  // The constructor is private, so the cache is always owned by a shared_ptr, which
  // shared_from_this in the prefetch needs.
  std::shared_ptr<PZFrictionlessRecipientCache> cache(new PZFrictionlessRecipientCache());
  cache->settings_ = PZFrictionlessRequestSettings::create();
  cache->settings_->enable();
  return cache;
}

bool PZFrictionlessRecipientCache::isFrictionlessRecipient(const platform::Value& recipient) const {
  // Numbers become their decimal text here; anything else, including a graph object with "id",
  // goes through PZUtility::stringPZIDFromObject.
  const auto id = recipient.isNumber() ? frictionlessRecipientId(recipient) : std::nullopt;
  return settings_->isFrictionlessEnabledForRecipient(id ? *id : PZUtility::stringPZIDFromObject(recipient));
}

bool PZFrictionlessRecipientCache::areFrictionlessRecipients(const platform::Array& recipients) const {
  for (const auto& recipient : recipients) {
    // Stops at the first miss; an empty array is true.
    if (!isFrictionlessRecipient(recipient)) return false;
  }
  return true;
}

void PZFrictionlessRecipientCache::prefetchAndCacheForSession(const std::shared_ptr<PZSession>& session) {
  prefetchAndCacheForSession(session, nullptr);
}

void PZFrictionlessRecipientCache::prefetchAndCacheForSession(const std::shared_ptr<PZSession>& session,
                                                              PZRequestResultBlock handler) {
  // With no session given and none open, the request is built with a null session.
  auto used = session ? session : PZSession::activeSessionIfOpen();
  auto request = std::make_shared<PZRequest>(used, std::string("me/apprequestformerrecipients"));
  // Capturing self keeps the cache alive until the completion runs.
  request->startWithCompletionHandler(
      [self = shared_from_this(), handler = std::move(handler)](const std::shared_ptr<PZRequestConnection>& connection,
                                                                 const platform::Value& result,
                                                                 const std::optional<platform::Error>& error) {
        // A failed fetch leaves nobody frictionless.
        self->settings_->updateRecipientCacheWithRequestResult(error ? platform::Value() : result);
        // The handler sees the reply and error as received, not the list that was stored.
        if (handler) handler(connection, result, error);
      });
}

void PZFrictionlessRecipientCache::webDialogsWillPresentDialog(const std::string& dialog,
                                                               platform::Dictionary& parameters,
                                                               const std::shared_ptr<PZSession>&) {
  // Other dialogs keep their parameters untouched.
  if (dialog != "apprequests") return;
  parameters.set("frictionless", "1");
  parameters.set("get_frictionless_recipients", "1");
  // Reset first so a previous dialog's answer never carries over; without "to" the dialog stays
  // visible.
  shouldMakeViewInvisible_ = false;
  if (parameters.contains("to")) {
    shouldMakeViewInvisible_ = frictionlessRecipientsAllEnabled(*settings_, frictionlessRecipientsOfTo(parameters.get("to")));
  }
}

}  // namespace fv
