/*
 * Buffers app events per session, sends them in batches as a POST to the app's activities path,
 * and keeps unsent events in a file across moves to the background. One shared instance, made and
 * started on first use, owns two repeating main-loop timers and the application notification
 * observers, and the static logging and flush entry points route through it. Logging validates
 * names and values, picks a sending session, stamps the event and adds it to that session's state,
 * flushing on a session change or past a count threshold. Flushes hop to the main queue, fetch app
 * settings while attribution status is Unknown, then encode and post the in-flight events. The
 * completion drops them unless the failure counts as no connectivity. mutex_ guards the instance's
 * flags and session maps, while each session's state has its own lock, taken separately.
 */
#include "social/appevents/PZAppEvents.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/core/Regex.h"
#include "platform/core/Strings.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/views/Application.h"
#include "social/base/PZError.h"
#include "social/base/PZLogger.h"
#include "social/base/PZSettings.h"
#include "social/base/PZUtility.h"
#include "social/base/PZFetchedAppSettings.h"
#include "social/requests/PZErrorUtility.h"
#include "social/requests/PZRequest.h"
#include "social/session/PZImplicitEventSink.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionTokenCachingStrategy.h"

namespace fv {

namespace {

// The first character must be alphanumeric or underscore, and the rest may add spaces and hyphens.
// For example "my_event 2" matches, while "-x" and " x" do not. Length is checked separately.
constexpr const char* kAppEventsIdentifierPattern = "^[0-9a-zA-Z_]+[0-9a-zA-Z _-]*$";
// %@ takes the app id, so app id 123 yields "123/activities".
constexpr const char* kAppEventsActivitiesPathFormat = "%@/activities";
constexpr const char* kAppEventsCustomAudiencePathFormat = "%@/custom_audience_third_party_id";

// The shared instance and the lock that makes it once. Never destroyed:
// timers and observers of a live instance may still reach it while the
// process ends.
struct AppEventsHolder {
  platform::Mutex mutex;
  // Null until singleton() first runs, and null again after reset(). The next singleton() call
  // then builds and starts a fresh instance.
  std::shared_ptr<PZAppEvents> instance GUARDED_BY(mutex);
};

AppEventsHolder& appEventsHolder() {
  // The function-local static is initialised once, even under concurrent first calls, and the
  // pointer is never deleted.
  static auto* holder = new AppEventsHolder();
  return *holder;
}

// Moves the accumulated events behind the in-flight ones. Buffer lock held.
platform::Array takeAccumulatedIntoFlight(PZSessionAppEventsState& state) {
  // Starts from a copy of the in-flight list so events already in flight keep their place. In
  // flight [a,b] with accumulated [c] gives [a,b,c].
  platform::Array inFlight = state.inFlightEvents();
  for (auto& record : state.accumulatedEvents()) inFlight.push_back(std::move(record));
  // Clearing the accumulated list leaves its count at zero, so the next threshold check counts
  // only events logged after this call.
  state.setAccumulatedEvents({});
  state.setInFlightEvents(inFlight);
  return inFlight;
}

bool isImplicitRecord(const platform::Value& record) {
  const platform::Value flag = record["isImplicit"];
  // A record counts as implicit only when its flag is a number and true. A missing flag or a
  // string flag gives false.
  return flag.isNumber() && flag.asBool();
}

// A byte copy of the text's characters, used both for the file write and for the request's
// custom_events_file upload.
platform::Bytes appEventsBytes(const std::string& text) { return platform::Bytes(text.begin(), text.end()); }

// The skipped count an event file carries (0 for none or nonsense).
long long skippedInEventFile(const platform::Dictionary& file) {
  const platform::Value skipped = file.get("numSkipped");
  // Non-numbers, zero, negatives and NaN all give 0, because the negated comparison also fails for
  // NaN.
  if (!skipped.isNumber() || !(skipped.asDouble() > 0)) return 0;
  // Large values are capped before the cast, so a count of 1e12 becomes 2147483647 instead of
  // overflowing.
  return static_cast<long long>(std::min(skipped.asDouble(), static_cast<double>(INT_MAX)));
}

// An event file's records as the buffer keeps them, in order. Records of
// another shape are no events and are left out.
platform::Array recordsInEventFile(const platform::Dictionary& file) {
  platform::Array records;
  const platform::Value events = file.get("events");
  if (!events.isArray()) return records;
  for (const auto& record : events.asArray()) {
    // Each kept record is rebuilt with only its event and a boolean isImplicit. For example
    // {"event":{...},"isImplicit":1,"x":2} becomes {"event":{...},"isImplicit":true}.
    if (!record.isDictionary() || !record["event"].isDictionary()) continue;
    records.push_back(
        platform::Value::dictionary({{"event", record["event"]}, {"isImplicit", isImplicitRecord(record)}}));
  }
  return records;
}

// The text of an event file with `records`, in order, as far as they fit
// the buffer's cap and, written out, the file's: a file over its cap would
// be dropped unread. What does not fit counts as skipped, like an event
// logged into a full buffer.
std::optional<std::string> eventFileText(const platform::Array& records, long long skipped) {
  // The object around the records, with room for the largest count.
  constexpr std::uint64_t kWrapperBytes = sizeof(R"({"numSkipped":2147483647,"events":[]})");
  // sizeof on the literal also counts its terminating NUL, one byte more than the wrapper text
  // itself.
  std::uint64_t bytes = kWrapperBytes;
  platform::Array kept;
  for (const auto& record : records) {
    const auto text = PZUtility::simpleJSONEncode(record);
    // A record that fails to encode gets size 0 here, but the check below counts it as skipped and
    // never keeps it.
    const std::uint64_t size = text ? text->size() + 1 : 0;  // with the comma before it
    // Checked in order: encode failure, the buffer's event cap, then the byte cap. Once the event
    // cap is reached, every later record is skipped however small. A record that would overflow
    // the bytes is skipped, but a smaller later one may still fit.
    if (!text || kept.size() >= PZSessionAppEventsState::kMaxBufferedEvents ||
        bytes + size > PZAppEvents::kMaxPersistedFileBytes) {
      ++skipped;
      continue;
    }
    bytes += size;
    kept.push_back(record);
  }
  // The skipped count is clamped to INT_MAX so it fits the int that skippedInEventFile reads back.
  // The result is empty only if this final encode fails.
  return platform::valueOrNone(PZUtility::simpleJSONEncode(platform::Value::dictionary(
      {{"numSkipped", static_cast<int>(std::min<long long>(skipped, INT_MAX))},
       {"events", platform::Value(std::move(kept))}})));
}

// Settings fetches and uploads started and not yet answered, whichever
// instance started them.
std::atomic<std::size_t> appEventsRequestsUnderWay{0};

}  // namespace

// --- The shared instance.

PZAppEvents::PZAppEvents(ConstructionKey) {}

// Invalidates whichever timers start() created. An instance that was constructed but never started
// has none, hence the checks.
PZAppEvents::~PZAppEvents() {
  if (flushTimer_) flushTimer_->invalidate();
  if (attributionIDRecheckTimer_) attributionIDRecheckTimer_->invalidate();
}

std::shared_ptr<PZAppEvents> PZAppEvents::singleton() {
  auto& holder = appEventsHolder();
  platform::MutexLock lock(holder.mutex);
  // The holder lock stays held through start(), so no caller gets the instance before its timers
  // and observers exist. start() uses shared_from_this, which only works once a shared_ptr owns
  // the object, hence make_shared first.
  if (!holder.instance) {
    holder.instance = std::make_shared<PZAppEvents>(ConstructionKey{});
    holder.instance->start();
  }
  return holder.instance;
}

// Detaches the shared instance under the holder lock and tears it down outside it. Callers still
// holding the old pointer keep a live instance with no timers or observer tokens, and the next
// singleton() builds a fresh one.
void PZAppEvents::reset() {
  std::shared_ptr<PZAppEvents> gone;
  {
    auto& holder = appEventsHolder();
    platform::MutexLock lock(holder.mutex);
    gone = std::move(holder.instance);
  }
  if (!gone) return;
  gone->flushTimer_->invalidate();
  gone->attributionIDRecheckTimer_->invalidate();
  gone->observers_.clear();
}

void PZAppEvents::start() {
  // Both timers live on the main loop: every flush runs there anyway, and a
  // worker thread that logged first may never run its own loop.
  const auto main = platform::RunLoop::main();
  const auto self = shared_from_this();
  flushTimer_ = main->scheduleRepeating(platform::Duration(kFlushInterval),
                                        platform::bindWeak(self, [](PZAppEvents& events) { events.flushTimerFired(); }));
  attributionIDRecheckTimer_ = main->scheduleRepeating(
      platform::Duration(kAttributionRecheckInterval),
      platform::bindWeak(self, [](PZAppEvents& events) { events.attributionIDRecheckTimerFired(); }));
  auto& center = platform::NotificationCenter::defaultCenter();
  // The observers capture only a weak pointer, so registering them does not keep the instance
  // alive. After reset(), a late notification finds nothing and does nothing.
  std::weak_ptr<PZAppEvents> weak = weak_from_this();
  auto persist = [weak](const platform::Notification&) {
    if (auto self = weak.lock()) self->persistDataIfNotInFlight();
  };
  // Both leaving the foreground and termination write the last session's events to the file,
  // unless that session has an upload in flight.
  observers_.push_back(center.observe(platform::kApplicationWillResignActiveNotification, persist));
  observers_.push_back(center.observe(platform::kApplicationWillTerminateNotification, persist));
  // Becoming active reads the file back into the last session's state. With no session yet, it
  // marks the data as outstanding for the first logEvent to pick up.
  observers_.push_back(center.observe(platform::kApplicationDidBecomeActiveNotification,
                                      [weak](const platform::Notification&) {
                                        if (auto self = weak.lock()) self->applicationDidBecomeActive();
                                      }));
}

// --- Class operations.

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

// Every overload lands here. A null session means the caller's default is chosen later, in
// sessionToSendRequestTo.
void PZAppEvents::logEvent(const std::string& eventName, std::optional<double> valueToSum,
                           std::optional<platform::Dictionary> parameters, std::shared_ptr<PZSession> session) {
  singleton()->instanceLogEvent(eventName, valueToSum, parameters, PZAppEventKind::Explicit, std::move(session));
}

// Follows the same path with the Implicit kind. That adds _implicitlyLogged, and the event is
// dropped once fetched settings say implicit logging is not supported.
void PZAppEvents::logImplicitEvent(const std::string& eventName, std::optional<double> valueToSum,
                                   std::optional<platform::Dictionary> parameters, std::shared_ptr<PZSession> session) {
  singleton()->instanceLogEvent(eventName, valueToSum, parameters, PZAppEventKind::Implicit, std::move(session));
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
  // The caller's parameters are copied, and pz_currency overrides any value already under that
  // key.
  platform::Dictionary withCurrency = parameters.value_or(platform::Dictionary{});
  withCurrency.set("pz_currency", currency);
  logEvent("pz_mobile_purchase", purchaseAmount, std::move(withCurrency), std::move(session));
  // A purchase is flushed eagerly unless the behavior is ExplicitOnly. The flush targets the last
  // session logged to, which the logEvent above sets when it succeeds.
  if (flushBehavior() != PZAppEventsFlushBehavior::ExplicitOnly) {
    singleton()->instanceFlush(PZAppEventsFlushReason::EagerlyFlushingEvent);
  }
}

void PZAppEvents::logConversionPixel(std::optional<std::string> pixelID, double valueOfPixel,
                                     std::shared_ptr<PZSession> session) {
  // Only a missing ID is refused here. An empty string goes on to logging.
  if (!pixelID) {
    logAndNotify("Conversion Pixel ID cannot be nil");
    return;
  }
  // The value goes both as the event's value to sum and as a parameter.
  logEvent("pz_log_offsite_pixel", valueOfPixel,
           platform::Dictionary{{"pz_offsite_pixel_id", *pixelID}, {"pz_offsite_pixel_value", valueOfPixel}},
           std::move(session));
  if (flushBehavior() != PZAppEventsFlushBehavior::ExplicitOnly) {
    singleton()->instanceFlush(PZAppEventsFlushReason::EagerlyFlushingEvent);
  }
}

void PZAppEvents::activateApp() {
  PZSettings::publishInstall(std::nullopt);
  logEvent("pz_mobile_activate_app");
}

// Reading the behavior creates and starts the shared instance if none exists yet.
PZAppEventsFlushBehavior PZAppEvents::flushBehavior() {
  auto self = singleton();
  platform::MutexLock lock(self->mutex_);
  return self->flushBehavior_;
}

void PZAppEvents::setFlushBehavior(PZAppEventsFlushBehavior behavior) {
  auto self = singleton();
  platform::MutexLock lock(self->mutex_);
  self->flushBehavior_ = behavior;
}

void PZAppEvents::flush() { singleton()->instanceFlush(PZAppEventsFlushReason::Explicit); }

// Kept in PZSettings rather than in the instance, so it is unaffected by reset().
bool PZAppEvents::limitEventUsage() { return PZSettings::limitEventAndDataUsage(); }

void PZAppEvents::setLimitEventUsage(bool limit) { PZSettings::setLimitEventAndDataUsage(limit); }

std::shared_ptr<PZRequest> PZAppEvents::customAudienceThirdPartyIDRequest(const std::shared_ptr<PZSession>& session) {
  return singleton()->instanceCustomAudienceThirdPartyIDRequest(session);
}

void PZAppEvents::logAndNotify(const std::string& message) { logAndNotify(message, PZDeveloperErrorLog::Allowed); }

void PZAppEvents::logAndNotify(const std::string& message, PZDeveloperErrorLog developerErrorLog) {
  const platform::Error error(kPZErrorDomain, kPZAppEventsErrorCode, {{kPZAppEventsReasonKey, message}});
  // The message goes to the developer-errors log only when that is allowed and the behavior is
  // enabled, and otherwise to the app-events log. The notification carries the error either way.
  const bool asDeveloperError = developerErrorLog == PZDeveloperErrorLog::Allowed &&
                                PZSettings::isLoggingBehaviorEnabled(kPZLoggingBehaviorDeveloperErrors);
  PZLogger::singleShotLogEntry(asDeveloperError ? kPZLoggingBehaviorDeveloperErrors : kPZLoggingBehaviorAppEvents,
                               message);
  platform::NotificationCenter::defaultCenter().post(kPZAppEventsLoggingResultNotification, nullptr,
                                                     platform::errorValue(error));
}

std::string PZAppEvents::flushReasonToString(PZAppEventsFlushReason reason) {
  switch (reason) {
    case PZAppEventsFlushReason::Explicit: return "Explicit";
    case PZAppEventsFlushReason::Timer: return "Timer";
    case PZAppEventsFlushReason::SessionChange: return "SessionChange";
    case PZAppEventsFlushReason::PersistedEvents: return "PersistedEvents";
    case PZAppEventsFlushReason::EventCountThreshold: return "EventCountThreshold";
    case PZAppEventsFlushReason::EagerlyFlushingEvent: return "EagerlyFlushingEvent";
  }
  // Covers a value outside the listed enumerators, such as one cast from an integer.
  return "Unknown";
}

std::int64_t PZAppEvents::unixTimeNow() {
  // 64 bits: a 32-bit count wraps in 2038 and would stamp events with
  // negative times.
  return static_cast<std::int64_t>(std::llround(platform::Clock::current()->now().secondsSince1970));
}

void PZAppEvents::ensureOnMainThread() {
  // Only logs when off the main thread. It never stops or redirects the caller.
  if (!platform::RunLoop::isMainThread()) {
    platform::logf("PZConditionalLog: %@", "*** This method expected to be called on the main thread.");
  }
}

std::shared_ptr<PZSession> PZAppEvents::unaffinitizedSessionFromToken(
    std::shared_ptr<PZSessionTokenCachingStrategy> cachingStrategy, const std::string& appID) {
  auto session = PZSession::create(appID, PZSession::Permissions{}, std::nullopt, std::move(cachingStrategy));
  // Clears thread affinity because these kept sessions are shared by every caller for an app id,
  // on whatever thread logs or flushes.
  session->clearAffinitizedThread();
  return session;
}

// --- The event file.

std::string PZAppEvents::persistenceFilePath() {
  // One file in the documents directory, shared by all sessions and app ids.
  return platform::Sandbox::current()->documentsDirectory() + "/" + kPZAppEventsPersistedEventsFileName;
}

void PZAppEvents::persistAppEventsData(PZSessionAppEventsState& state) {
  ensureOnMainThread();
  platform::Array events;
  int skippedHere = 0;
  {
    // Locks the state itself, and this lock is released before any file work.
    platform::MutexLock lock(state);
    events = takeAccumulatedIntoFlight(state);
    PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorAppEvents, "PZAppEvents Persist: Writing %lu events",
                                       events.size());
    // Returning here leaves the file untouched, so nothing is written when the session holds no
    // events.
    if (events.empty()) return;
    // Remembered so that a good write takes only this count off the state, while skips counted
    // during the write remain.
    skippedHere = state.numSkippedEventsDueToFullBuffer();
  }
  // Events written earlier (on leaving the foreground) and not sent since
  // are still in the file: they stay, ahead of these.
  platform::Array records;
  long long skipped = skippedHere;
  // A file left by an earlier persist is merged: its records come first, then the new ones, and
  // its skipped count is added.
  if (const auto file = retrievePersistedAppEventData()) {
    records = recordsInEventFile(*file);
    skipped += skippedInEventFile(*file);
  }
  std::move(events.begin(), events.end(), std::back_inserter(records));
  std::string failure;
  // eventFileText trims to both caps, so the file may hold fewer records than were taken, and the
  // rest count as skipped.
  if (const auto text = eventFileText(records, skipped); !text) {
    failure = "the events cannot be encoded";
  } else if (auto written = platform::FileManager::writeAtomically(persistenceFilePath(), appEventsBytes(*text), 0600);
             !written) {
    failure = written.error().description();
  }
  // Until the file holds them the events stay in flight, where the next
  // flush sends them or the next persist writes them again. Persisting is
  // tried on every move to the background, so only the first failure of a
  // run of them is logged.
  static std::atomic<bool> failureLogged{false};
  if (!failure.empty()) {
    if (!failureLogged.exchange(true)) {
      platform::logf("PZAppEvents Persist: %lu events kept in memory, the file cannot be written: %@", events.size(),
                     failure);
    }
    return;
  }
  // A successful write re-arms the log, so the next run of failures is logged once again.
  failureLogged = false;
  // Events logged meanwhile are accumulated, not in flight; the skipped
  // count may have grown meanwhile too, and only what the file took goes.
  platform::MutexLock lock(state);
  // Only in-flight events are cleared. Events accumulated since the move at the top are untouched.
  state.setInFlightEvents({});
  // For example, 5 skipped at the start and 2 more since gives 7 − 5 = 2 left. std::max keeps the
  // count from dropping below zero if it was reset meanwhile.
  state.setNumSkippedEventsDueToFullBuffer(std::max(0, state.numSkippedEventsDueToFullBuffer() - skippedHere));
}

std::optional<platform::Dictionary> PZAppEvents::retrievePersistedAppEventData() {
  const std::string path = persistenceFilePath();
  const auto size = platform::FileManager::fileSize(path);
  // No size means no file can be read, and the caller sees no persisted data.
  if (!size) return std::nullopt;
  // A file this large was not written by us: it would fill memory and one
  // request, so it is dropped unread.
  if (*size > kMaxPersistedFileBytes) {
    PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorAppEvents,
                                       "PZAppEvents Persist: Dropping a file of %llu bytes", *size);
    clearPersistedAppEventData();
    return std::nullopt;
  }
  // The read is capped too, in case the file grew between the size check and the read.
  const auto bytes = platform::FileManager::readContents(path, kMaxPersistedFileBytes);
  if (!bytes) return std::nullopt;
  const auto decoded = PZUtility::simpleJSONDecode(std::string_view(reinterpret_cast<const char*>(bytes->data()),
                                                                    bytes->size()));
  // Contents that do not decode, or are not an object, give none and stay on disk. Only the
  // oversized case clears the file here.
  if (!decoded || !decoded->isDictionary()) return std::nullopt;
  const platform::Value events = (*decoded)["events"];
  PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorAppEvents, "PZAppEvents Persist: Read %lu events",
                                     events.isArray() ? events.asArray().size() : 0);
  return decoded->asDictionary();
}

void PZAppEvents::clearPersistedAppEventData() {
  PZLogger::singleShotLogEntry(kPZLoggingBehaviorAppEvents, "PZAppEvents Persist: Clearing");
  (void)platform::FileManager::removeItem(persistenceFilePath());
}

// --- Logging.

void PZAppEvents::instanceLogEvent(const std::string& eventName, std::optional<double> valueToSum,
                                   const std::optional<platform::Dictionary>& parameters, PZAppEventKind kind,
                                   std::shared_ptr<PZSession> session) {
  if (kind == PZAppEventKind::Implicit) {
    platform::MutexLock lock(mutex_);
    // Before settings are fetched, implicit events are kept. Only a fetched answer of "not
    // supported" drops them.
    if (haveFetchedAppSettings_ && !appSupportsImplicitLogging_) return;
  }

  // Every key and value is checked even after a failure, so one call can report several problems.
  bool valid = validateIdentifier(eventName);
  if (parameters) {
    for (const auto& [key, value] : *parameters) {
      if (!validateIdentifier(key)) valid = false;
      if (!value.isString() && !value.isNumber()) {
        logAndNotify(platform::format(
            "The values in the parameters dictionary must be NSStrings or NSNumbers, '%@' is not.", value));
        valid = false;
      }
    }
  }
  if (!valid) return;

  session = sessionToSendRequestTo(std::move(session));
  if (!session) {
    logAndNotify("PZAppEvents: No AppID provided; pass a session or set a default app id to log events.");
    return;
  }

  // mutex_ stays held for the rest of the method, across the flush calls below. flush only posts
  // work to the main queue, so it never takes mutex_ here.
  platform::MutexLock lock(mutex_);

  // The underscore keys are set after the copy, so they override any caller parameter with the
  // same name.
  platform::Dictionary event = parameters.value_or(platform::Dictionary{});
  event.set("_eventName", eventName);
  event.set("_logTime", unixTimeNow());
  if (valueToSum) event.set("_valueToSum", *valueToSum);
  if (kind == PZAppEventKind::Implicit) event.set("_implicitlyLogged", "1");
  if (auto version = PZSettings::appVersion()) event.set("_appVersion", *version);

  // A change of sending session flushes the old session's events first, so each batch goes out
  // under the session it was logged for.
  if (!lastSessionLoggedTo_) {
    lastSessionLoggedTo_ = session;
  } else if (lastSessionLoggedTo_ != session) {
    flush(PZAppEventsFlushReason::SessionChange, lastSessionLoggedTo_);
    lastSessionLoggedTo_ = session;
  }

  const auto& state = session->appEventsState();
  state->addEvent(event, kind);
  if (kind == PZAppEventKind::Explicit) {
    PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorAppEvents, "PZAppEvents: Recording event @ %ld: %@",
                                       unixTimeNow(), platform::Value(event));
  }

  bool loadedPersistedEvents = false;
  // Persisted events noted by applicationDidBecomeActive before any session existed are loaded
  // into this session, once.
  if (haveOutstandingPersistedData_) {
    loadedPersistedEvents = updateAppEventsStateWithPersistedData(session);
    haveOutstandingPersistedData_ = false;
  }

  // ExplicitOnly still records the event. It only stops the automatic flushes below.
  if (flushBehavior_ == PZAppEventsFlushBehavior::ExplicitOnly) return;
  // The comparison is strict, so the flush fires on the event that makes the count exceed the
  // threshold, not on the one that reaches it.
  if (state->getAccumulatedEventCount() > kNumEventsFlushThreshold) {
    flush(PZAppEventsFlushReason::EventCountThreshold, session);
  } else if (loadedPersistedEvents) {
    flush(PZAppEventsFlushReason::PersistedEvents, session);
  }
}

bool PZAppEvents::validateIdentifier(const std::string& identifier) {
  {
    platform::MutexLock lock(validationMutex_);
    // Known-good identifiers skip the length and regex checks. Failures are not cached, so a bad
    // name is checked and logged on every call.
    if (validatedIdentifiers_.count(identifier)) return true;
  }
  // Length is counted in UTF-16 units, so a character outside the basic plane counts as two.
  const std::size_t length = platform::utf16Length(identifier);
  if (length >= 1 && length <= kMaxIdentifierLength && regexValidateIdentifier(identifier)) {
    platform::MutexLock lock(validationMutex_);
    validatedIdentifiers_.insert(identifier);
    return true;
  }
  logAndNotify(platform::format(
      "Invalid identifier: '%@'.  Must be between 1 and %d characters, and must be contain only alphanumerics, _, "
      "- or spaces, starting with alphanumeric or _.",
      identifier, static_cast<int>(kMaxIdentifierLength)));
  return false;
}

bool PZAppEvents::regexValidateIdentifier(const std::string& identifier) {
  // Compiled once and never destroyed: any thread may validate while the
  // process ends.
  static const auto* pattern = new platform::Result<platform::Regex>(
      platform::Regex::compile(kAppEventsIdentifierPattern));
  // A pattern that failed to compile makes every identifier invalid.
  if (!pattern->ok()) return false;
  const auto matched = (*pattern)->matchesWhole(identifier);
  return matched.ok() && *matched;
}

// --- Choosing the session that sends.

std::shared_ptr<PZSession> PZAppEvents::sessionToSendRequestTo(std::shared_ptr<PZSession> session) {
  // Falls back from the caller's session to the active session if one exists.
  if (!session) session = PZSession::activeSessionIfExists();
  // Making the active session needs an app id; without one there is nothing
  // to send events for.
  if (!session && PZSettings::defaultAppID()) session = PZSession::activeSession();
  if (!session) return nullptr;
  // A session with a non-empty user token sends as itself.
  if (auto token = session->accessToken(); token && !token->empty()) return session;

  const std::string appID = session->appID();
  // Without an app id no kept session can be keyed, so the tokenless session is returned as it is.
  if (appID.empty()) return session;
  platform::MutexLock lock(mutex_);
  // With a client token, one app-token session per app id is made once and reused. Its token has
  // the form "appID|clientToken", for example "123|abc".
  if (auto clientToken = PZSettings::clientToken()) {
    auto& kept = appAuthSessions_[appID];
    if (!kept) {
      const std::string token = platform::format("%@|%@", appID, *clientToken);
      // The app token is a secret like any other: it never reaches a log.
      PZLogger::registerStringToReplace(token, kPZAccessTokenReplacement);
      auto cache = std::make_shared<PZSessionManualTokenCachingStrategy>();
      cache->setAccessToken(token);
      // The expiry is set kAppTokenLifetime seconds after the kept session is created.
      cache->setExpirationDate(platform::Clock::current()->now().addingSeconds(kAppTokenLifetime));
      kept = unaffinitizedSessionFromToken(cache, appID);
    }
    return kept;
  }
  // Without a client token, the session gets a null token cache and is kept per app id in the same
  // way.
  auto& kept = anonymousSessions_[appID];
  if (!kept) kept = unaffinitizedSessionFromToken(PZSessionTokenCachingStrategy::nullCacheInstance(), appID);
  return kept;
}

bool PZAppEvents::doesSessionHaveUserToken(const std::shared_ptr<PZSession>& session) {
  if (!session) return false;
  platform::MutexLock lock(mutex_);
  // Sessions this class made itself, whether app-token or anonymous, hold no user token. Any other
  // non-null session counts as having one.
  if (auto kept = appAuthSessions_.find(session->appID()); kept != appAuthSessions_.end() && kept->second == session) {
    return false;
  }
  for (const auto& [appID, anonymous] : anonymousSessions_) {
    if (anonymous == session) return false;
  }
  return true;
}

// --- Flushing.

void PZAppEvents::instanceFlush(PZAppEventsFlushReason reason) {
  std::shared_ptr<PZSession> session;
  {
    platform::MutexLock lock(mutex_);
    // Reads the last session under the lock and flushes outside it. If no session has been logged
    // to yet, there is nothing to flush.
    session = lastSessionLoggedTo_;
  }
  if (session) flush(reason, std::move(session));
}

void PZAppEvents::flush(PZAppEventsFlushReason reason, std::shared_ptr<PZSession> session) {
  std::weak_ptr<PZAppEvents> weak = weak_from_this();
  // Every flush is posted to the main queue, even from the main thread, so callers holding mutex_
  // never re-enter it. The weak pointer lets a reset instance skip the work.
  platform::DispatchQueue::main()->async([weak, reason, session = std::move(session)] {
    if (auto self = weak.lock()) self->flushOnMainQueue(reason, session);
  });
}

void PZAppEvents::flushOnMainQueue(PZAppEventsFlushReason reason, const std::shared_ptr<PZSession>& session) {
  ensureOnMainThread();
  const auto& state = session->appEventsState();
  // One upload per session at a time. A flush during an upload leaves events accumulated for a
  // later flush.
  if (state->requestInFlight()) return;

  bool includeImplicit = false;
  PZAppSupportsAttributionStatus attribution;
  {
    platform::MutexLock lock(mutex_);
    attribution = appSupportsAttributionStatus_;
    includeImplicit = appSupportsImplicitLogging_;
    if (attribution == PZAppSupportsAttributionStatus::Unknown) {
      // Marked Querying under the lock, so a later flush returns instead of starting a second
      // fetch.
      appSupportsAttributionStatus_ = PZAppSupportsAttributionStatus::Querying;
    }
  }
  // While querying, this flush is dropped. appSettingsFetched resumes the flush that started the
  // query.
  if (attribution == PZAppSupportsAttributionStatus::Querying) return;
  if (attribution == PZAppSupportsAttributionStatus::Unknown) {
    std::weak_ptr<PZAppEvents> weak = weak_from_this();
    ++appEventsRequestsUnderWay;
    PZUtility::fetchAppSettings(
        session->appID(), [weak, reason, session](const std::shared_ptr<PZFetchedAppSettings>& settings,
                                                  const std::optional<platform::Error>& error) {
          if (auto self = weak.lock()) {
            // On error, attribution becomes Disallowed, while implicit logging still follows any
            // settings object that was given.
            const bool fetched = !error && settings;
            self->appSettingsFetched(reason, session, fetched && settings->supportsAttribution(),
                                     settings && settings->supportsImplicitSdkLogging());
          }
          // The counter drops even when the instance is gone, so requestsUnderWay() can return to
          // zero.
          --appEventsRequestsUnderWay;
        });
    return;
  }

  platform::Array inFlight;
  std::optional<std::string> encoded;
  int skipped = 0;
  {
    platform::MutexLock lock(*state);
    // Accumulated events join any left in flight from a failed upload, so retries keep their
    // order.
    inFlight = takeAccumulatedIntoFlight(*state);
    if (inFlight.empty()) return;
    // The encode gives none when nothing is left to send, which the log below reports as all
    // events being implicit.
    encoded = state->jsonEncodeInFlightEvents(includeImplicit ? PZImplicitEvents::Include : PZImplicitEvents::Exclude);
    skipped = state->numSkippedEventsDueToFullBuffer();
  }
  // The events stay in flight with no request pending, and the next flush takes them along with
  // any new ones.
  if (!encoded) {
    PZLogger::singleShotLogEntry(kPZLoggingBehaviorAppEvents,
                                 "PZAppEvents: Flushing skipped - no events after removing implicitly logged ones.\n");
    return;
  }

  platform::Dictionary parameters{{"event", "CUSTOM_APP_EVENTS"}};
  // The skipped count is sent as text, and only when it is non-zero.
  if (skipped != 0) parameters.set("num_skipped_events", platform::format("%lu", skipped));
  // The attribution ID is sent only when settings allowed it. The advertiser ID is sent whenever
  // available.
  if (attribution == PZAppSupportsAttributionStatus::Allowed) {
    if (auto attributionID = PZUtility::attributionID()) parameters.set("attribution", *attributionID);
  }
  if (auto advertiserID = PZUtility::advertiserID()) parameters.set("advertiser_id", *advertiserID);
  PZUtility::updateParametersWithEventUsageLimitsAndBundleInfo(parameters);

  std::string loggingEntry;
  // Built only when app-events logging is on. The upload bytes are added afterwards, so the entry
  // shows the parameters without them.
  if (PZSettings::isLoggingBehaviorEnabled(kPZLoggingBehaviorAppEvents)) {
    platform::Array events;
    for (const auto& record : inFlight) events.push_back(record["event"]);
    loggingEntry = platform::format(
        "PZAppEvents: Flushed @ %ld, %lu events due to '%@' - %@\nEvents: %@", unixTimeNow(), inFlight.size(),
        flushReasonToString(reason), platform::Value(parameters),
        platform::valueOrNone(
            PZUtility::simpleJSONEncode(platform::Value(std::move(events)), platform::JsonWrite::Pretty))
            .value_or(""));
  }
  parameters.set("custom_events_file", appEventsBytes(*encoded));

  auto request = std::make_shared<PZRequest>(session, platform::format(kAppEventsActivitiesPathFormat, session->appID()),
                                             parameters, std::string("POST"));
  // Keeps a failed upload from closing the session.
  request->setCanCloseSessionOnError(false);
  // Set before starting, so flushes that run before the completion return early.
  state->setRequestInFlight(true);
  ++appEventsRequestsUnderWay;
  std::weak_ptr<PZAppEvents> weak = weak_from_this();
  request->startWithCompletionHandler(
      [weak, loggingEntry, session](const std::shared_ptr<PZRequestConnection>&, const platform::Value&,
                                    const std::optional<platform::Error>& error) {
        if (auto self = weak.lock()) {
          self->handleActivitiesPostCompletion(error, loggingEntry, session);
        } else {
          // With the instance gone, the flag is still cleared so the session can flush again, and
          // its in-flight events stay.
          session->appEventsState()->setRequestInFlight(false);
        }
        --appEventsRequestsUnderWay;
      });
}

void PZAppEvents::appSettingsFetched(PZAppEventsFlushReason reason, const std::shared_ptr<PZSession>& session,
                                     bool supportsAttribution, bool supportsImplicitLogging) {
  {
    platform::MutexLock lock(mutex_);
    appSupportsAttributionStatus_ =
        supportsAttribution ? PZAppSupportsAttributionStatus::Allowed : PZAppSupportsAttributionStatus::Disallowed;
    appSupportsImplicitLogging_ = supportsImplicitLogging;
    haveFetchedAppSettings_ = true;
  }
  // Stores the settings answer, then runs the flush that triggered the fetch, now past the Unknown
  // status.
  flushOnMainQueue(reason, session);
}

void PZAppEvents::handleActivitiesPostCompletion(const std::optional<platform::Error>& error,
                                                 const std::string& loggingEntry,
                                                 const std::shared_ptr<PZSession>& session) {
  enum class Outcome { Success, ServerError, NoConnectivity };
  Outcome outcome = Outcome::Success;
  if (error) {
    const platform::Value status = error->userInfo().get(kPZErrorHTTPStatusCodeKey);
    // Only HTTP 400 counts as a server rejection. Any other error, including other statuses, is
    // treated as no connectivity.
    outcome = status.isNumber() && status.asInt() == 400 ? Outcome::ServerError : Outcome::NoConnectivity;
  }

  bool allImplicit = true;
  const auto& state = session->appEventsState();
  {
    platform::MutexLock lock(*state);
    // Success and server rejection both discard the in-flight batch and its stats. Only no
    // connectivity keeps the batch for the next flush.
    if (outcome != Outcome::NoConnectivity) {
      for (const auto& record : state->inFlightEvents()) {
        // allImplicit stays true for an empty batch. When every event was implicit, the server
        // error stays out of the developer log.
        if (!isImplicitRecord(record)) allImplicit = false;
      }
      state->clearInFlightAndStats();
    }
    state->setRequestInFlight(false);
  }

  std::string result;
  switch (outcome) {
    case Outcome::Success: result = "Success"; break;
    case Outcome::NoConnectivity: result = "No Connectivity"; break;
    case Outcome::ServerError:
      logAndNotify(error->description(), allImplicit ? PZDeveloperErrorLog::NotAllowed : PZDeveloperErrorLog::Allowed);
      result = platform::format("Server Error - %@", error->description());
      break;
  }
  PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorAppEvents, "%@\nFlush Result : %@", loggingEntry, result);
}

// --- Timers and the application's life.

void PZAppEvents::flushTimerFired() {
  ensureOnMainThread();
  platform::MutexLock lock(mutex_);
  // Does nothing under ExplicitOnly or before the first event.
  if (flushBehavior_ == PZAppEventsFlushBehavior::ExplicitOnly || !lastSessionLoggedTo_) return;
  const auto& state = lastSessionLoggedTo_->appEventsState();
  // In-flight events left from a failed upload also trigger a flush, so retries happen without new
  // logging.
  if (!state->inFlightEvents().empty() || state->getAccumulatedEventCount() > 0) {
    flush(PZAppEventsFlushReason::Timer, lastSessionLoggedTo_);
  }
}

void PZAppEvents::attributionIDRecheckTimerFired() {
  platform::MutexLock lock(mutex_);
  // Resetting to Unknown makes the next flush fetch settings again, which refreshes both answers
  // every recheck interval.
  appSupportsAttributionStatus_ = PZAppSupportsAttributionStatus::Unknown;
}

void PZAppEvents::persistDataIfNotInFlight() {
  std::shared_ptr<PZSession> session = lastSessionLoggedTo();
  if (!session) return;
  const auto& state = session->appEventsState();
  // Skipped while an upload is in flight, leaving those events for the completion to clear or
  // keep.
  if (!state->requestInFlight()) persistAppEventsData(*state);
}

void PZAppEvents::applicationDidBecomeActive() {
  platform::MutexLock lock(mutex_);
  if (!lastSessionLoggedTo_) {
    // With no session yet, the file is read on the first logEvent instead.
    haveOutstandingPersistedData_ = true;
    return;
  }
  // Holds mutex_ across the file read and the state lock. flush only posts work, so nothing here
  // re-enters mutex_.
  if (updateAppEventsStateWithPersistedData(lastSessionLoggedTo_) &&
      flushBehavior_ != PZAppEventsFlushBehavior::ExplicitOnly) {
    flush(PZAppEventsFlushReason::PersistedEvents, lastSessionLoggedTo_);
  }
}

bool PZAppEvents::updateAppEventsStateWithPersistedData(const std::shared_ptr<PZSession>& session) {
  const auto persisted = retrievePersistedAppEventData();
  if (!persisted) return false;
  // The file is removed right after it is read, so its records live only in memory until the next
  // persist writes them.
  clearPersistedAppEventData();

  const auto& state = session->appEventsState();
  platform::MutexLock lock(*state);
  long long skipped = state->numSkippedEventsDueToFullBuffer() + skippedInEventFile(*persisted);
  // The file joins the in-flight events only up to the buffer's cap; what
  // does not fit counts as skipped, like any event logged into a full
  // buffer.
  platform::Array inFlight = state->inFlightEvents();
  // Accumulated events count toward the cap too. If the cap were 100, with 90 in flight and 5
  // accumulated, 5 file records would join and the rest would count as skipped.
  std::size_t buffered = inFlight.size() + state->getAccumulatedEventCount();
  const platform::Array records = recordsInEventFile(*persisted);
  for (const auto& record : records) {
    if (buffered >= PZSessionAppEventsState::kMaxBufferedEvents) {
      ++skipped;
      continue;
    }
    inFlight.push_back(record);
    ++buffered;
  }
  state->setInFlightEvents(std::move(inFlight));
  state->setNumSkippedEventsDueToFullBuffer(static_cast<int>(std::min<long long>(skipped, INT_MAX)));
  // True whenever the file had records, even if all were skipped, so callers flush.
  return !records.empty();
}

// --- Custom audience.

std::shared_ptr<PZRequest> PZAppEvents::instanceCustomAudienceThirdPartyIDRequest(
    const std::shared_ptr<PZSession>& session) {
  // No request is built when tracking is disallowed, event usage is limited, or treatment is
  // restricted.
  if (PZUtility::advertisingTrackingStatus() == PZAdvertisingTrackingStatus::Disallowed) return nullptr;
  if (PZSettings::limitEventAndDataUsage()) return nullptr;
  if (PZSettings::restrictedTreatment() == PZRestrictedTreatment::Yes) return nullptr;
  auto sender = sessionToSendRequestTo(session);
  if (!sender) return nullptr;
  platform::Dictionary parameters;
  // Sessions with a user token send no udid. App-token and anonymous sessions need a device
  // identifier, trying the advertiser ID first and then the attribution ID.
  if (!doesSessionHaveUserToken(sender)) {
    auto udid = PZUtility::advertiserID();
    if (!udid) udid = PZUtility::attributionID();
    if (!udid) return nullptr;
    parameters.set("udid", *udid);
  }
  auto request = std::make_shared<PZRequest>(sender, platform::format(kAppEventsCustomAudiencePathFormat, sender->appID()),
                                             parameters, std::string("GET"));
  request->setCanCloseSessionOnError(false);
  return request;
}

// Counts settings fetches and uploads from every instance, including ones already reset.
std::size_t PZAppEvents::requestsUnderWay() { return appEventsRequestsUnderWay.load(); }

// --- Fields.

std::shared_ptr<PZSession> PZAppEvents::lastSessionLoggedTo() const {
  // Each accessor copies its value under mutex_, so the value may have changed by the time the
  // caller uses it.
  platform::MutexLock lock(mutex_);
  return lastSessionLoggedTo_;
}

PZAppSupportsAttributionStatus PZAppEvents::appSupportsAttributionStatus() const {
  platform::MutexLock lock(mutex_);
  return appSupportsAttributionStatus_;
}

bool PZAppEvents::appSupportsImplicitLogging() const {
  platform::MutexLock lock(mutex_);
  return appSupportsImplicitLogging_;
}

bool PZAppEvents::haveFetchedAppSettings() const {
  platform::MutexLock lock(mutex_);
  return haveFetchedAppSettings_;
}

bool PZAppEvents::haveOutstandingPersistedData() const {
  platform::MutexLock lock(mutex_);
  return haveOutstandingPersistedData_;
}

std::shared_ptr<PZSession> PZAppEvents::appAuthSession(const std::string& appID) const {
  platform::MutexLock lock(mutex_);
  auto kept = appAuthSessions_.find(appID);
  return kept == appAuthSessions_.end() ? nullptr : kept->second;
}

std::shared_ptr<PZSession> PZAppEvents::anonymousSession(const std::string& appID) const {
  platform::MutexLock lock(mutex_);
  auto kept = anonymousSessions_.find(appID);
  return kept == anonymousSessions_.end() ? nullptr : kept->second;
}

void installAppEventsRoads() {
  static std::once_flag once;
  // call_once makes repeated installs harmless, whether from the static initializer below or from
  // an explicit caller.
  std::call_once(once, [] {
    // Implicit events raised elsewhere reach logImplicitEvent through this sink.
    setImplicitEventSink([](const std::string& eventName, platform::Dictionary parameters,
                            std::shared_ptr<PZSession> session) {
      PZAppEvents::logImplicitEvent(eventName, std::nullopt, std::move(parameters), std::move(session));
    });
    // dynamic_pointer_cast yields null for any other session type, and a null session then falls
    // back to the active one in sessionToSendRequestTo.
    PZRequest::setCustomAudienceThirdPartyIDBuilder([](const std::shared_ptr<PZRequestSession>& session) {
      // PZSession is the one kind of session the requests carry.
      return PZAppEvents::customAudienceThirdPartyIDRequest(std::dynamic_pointer_cast<PZSession>(session));
    });
  });
}

namespace {

// The library's start-up installs them, before any session logs in.
[[maybe_unused]] const bool appEventsRoadsInstalledAtStart = (installAppEventsRoads(), true);

}  // namespace

// Nothing below the app events names this file, so a program's linker
// would leave it out of the archive with its installer: social/CMakeLists.txt
// keeps it in every program that links the library by this symbol.
extern "C" void fvSocialAppEventsLinked() {}

}  // namespace fv
