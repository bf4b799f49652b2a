#pragma once
// PZAppEvents records named application events (with an optional value to
// sum and text or number parameters), buffers them per social-network
// session and uploads them in batches as one POST to "<app id>/activities"
// with the event "CUSTOM_APP_EVENTS". The client logs implicit events for
// itself (login view, pickers, dialogs, login attempts); programs log
// explicit ones. Waiting events go every 60 s, past 100 waiting events, on
// a change of session and after purchases and conversion pixels, unless the
// flush behaviour is explicit only. Events still waiting when the
// application leaves the foreground are written to the event file in
// Documents and read back on the next use.
//
// Threads: events may be logged from any thread. The instance's lock covers
// the making of the class's own sessions and the steps from choosing the last
// session to deciding on a flush; each buffer has its own lock, always taken
// after the instance's.
// Flushes, their completion, the settings fetch, persistence and the
// application's state changes run on the main thread, and both timers are
// scheduled on the main run loop (whichever thread made the instance), so
// that automatic flushes never depend on a worker's loop being run.
//
// Easy to get wrong: an event logged without a session goes to the active
// session; without a user token there, it goes to a session of the class's
// own (an app-token session when a client token is set, else an anonymous
// one), whose buffer then holds it. The shared instance lives as long as
// the process; `reset` (tests) drops it, and the next use makes a new one
// on the clock then installed.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Mutex.h"
#include "platform/core/Value.h"
#include "platform/runtime/Subscription.h"
#include "social/base/PZError.h"
#include "social/session/PZSessionAppEventsState.h"

namespace platform {
class Timer;
}

namespace fv {

class PZRequest;
class PZSession;
class PZSessionTokenCachingStrategy;

enum class PZAppEventsFlushBehavior { Auto = 0, ExplicitOnly = 1 };

enum class PZAppEventsFlushReason {
  Explicit = 0,
  Timer = 1,
  SessionChange = 2,
  PersistedEvents = 3,
  EventCountThreshold = 4,
  EagerlyFlushingEvent = 5,
};

enum class PZAppSupportsAttributionStatus { Unknown = 0, Querying = 1, Allowed = 2, Disallowed = 3 };

// Posted (default center) after a refused event or a failed flush; the user
// info is the error (platform::errorValue) of domain "com.plaza.sdk", code
// kPZAppEventsErrorCode, whose user info holds the message under
// kPZAppEventsReasonKey.
inline constexpr const char* kPZAppEventsLoggingResultNotification =
    "com.plaza.sdk:PZAppEventsLoggingResultNotification";
inline constexpr const char* kPZAppEventsReasonKey = "com.plaza.sdk:AppEventsReasonKey";
inline constexpr long kPZAppEventsErrorCode = static_cast<long>(PZErrorCode::AppEvents);
inline constexpr const char* kPZAppEventsPersistedEventsFileName = "com-plaza-sdk-AppEventsPersistedEvents.json";

enum class PZDeveloperErrorLog { Allowed, NotAllowed };

class PZAppEvents : public std::enable_shared_from_this<PZAppEvents> {
  struct ConstructionKey {};

 public:
  static constexpr double kFlushInterval = 60.0;
  static constexpr double kAttributionRecheckInterval = 86400.0;
  static constexpr std::size_t kMaxIdentifierLength = 40;
  // More accumulated events than this flush at once.
  static constexpr std::size_t kNumEventsFlushThreshold = 100;
  // An event file larger than this is dropped unread.
  static constexpr std::uint64_t kMaxPersistedFileBytes = 4u << 20;
  // The lifetime of an app-token session's token.
  static constexpr double kAppTokenLifetime = 315360000.0;

  explicit PZAppEvents(ConstructionKey);
  ~PZAppEvents();
  PZAppEvents(const PZAppEvents&) = delete;
  PZAppEvents& operator=(const PZAppEvents&) = delete;

  // The shared instance, made once (thread-safely) with its timers and
  // application observers.
  static std::shared_ptr<PZAppEvents> singleton();

  // --- Class operations, any thread.

  static void logEvent(const std::string& eventName);
  static void logEvent(const std::string& eventName, double valueToSum);
  static void logEvent(const std::string& eventName, const platform::Dictionary& parameters);
  static void logEvent(const std::string& eventName, double valueToSum, const platform::Dictionary& parameters);
  static void logEvent(const std::string& eventName, std::optional<double> valueToSum,
                       std::optional<platform::Dictionary> parameters, std::shared_ptr<PZSession> session);
  static void logImplicitEvent(const std::string& eventName, std::optional<double> valueToSum,
                               std::optional<platform::Dictionary> parameters, std::shared_ptr<PZSession> session);

  // "pz_mobile_purchase" with the amount to sum and "pz_currency", then an
  // eager flush unless explicit only.
  static void logPurchase(double purchaseAmount, const std::string& currency);
  static void logPurchase(double purchaseAmount, const std::string& currency, const platform::Dictionary& parameters);
  static void logPurchase(double purchaseAmount, const std::string& currency,
                          std::optional<platform::Dictionary> parameters, std::shared_ptr<PZSession> session);
  // "pz_log_offsite_pixel" with the pixel's id and value, then an eager
  // flush unless explicit only; refused without an id.
  static void logConversionPixel(std::optional<std::string> pixelID, double valueOfPixel,
                                 std::shared_ptr<PZSession> session);

  // The install ping, then the event "pz_mobile_activate_app".
  static void activateApp();

  static PZAppEventsFlushBehavior flushBehavior();
  static void setFlushBehavior(PZAppEventsFlushBehavior behavior);
  // Flushes the last session's events (reason Explicit).
  static void flush();

  static bool limitEventUsage();
  static void setLimitEventUsage(bool limit);

  // The unstarted GET of "<app id>/custom_audience_third_party_id", or
  // nullptr when tracking is disallowed, usage limited, treatment
  // restricted, or a session without a user token has no device id to send.
  static std::shared_ptr<PZRequest> customAudienceThirdPartyIDRequest(const std::shared_ptr<PZSession>& session);

  static void logAndNotify(const std::string& message);
  static void logAndNotify(const std::string& message, PZDeveloperErrorLog developerErrorLog);

  static std::string flushReasonToString(PZAppEventsFlushReason reason);

  // --- The event file (Documents of the current sandbox).
  static std::string persistenceFilePath();
  // Main thread: moves the buffer's events out of the buffer into the file,
  // behind the events the file still holds, as far as the buffer's cap and
  // the file's allow (the rest count as skipped). When the file cannot be
  // written the events stay in the buffer, in flight, for the next flush or
  // persist (the first failure of a run is logged).
  static void persistAppEventsData(PZSessionAppEventsState& state);
  // The file's object; nothing when it is missing, too large (then it is
  // deleted) or not a JSON object.
  static std::optional<platform::Dictionary> retrievePersistedAppEventData();
  static void clearPersistedAppEventData();

  // Whole seconds since 1970, rounded.
  static std::int64_t unixTimeNow();
  // Off the main thread, writes a warning line; nothing else.
  static void ensureOnMainThread();
  // A session for the app id with no permissions using that cache, which
  // the next thread to use it adopts.
  static std::shared_ptr<PZSession> unaffinitizedSessionFromToken(
      std::shared_ptr<PZSessionTokenCachingStrategy> cachingStrategy, const std::string& appID);

  // Settings fetches and uploads started and not yet answered (main
  // thread), so that a test can let them finish before its server goes.
  static std::size_t requestsUnderWay();
  // Drops the shared instance (its timers and observers stop; requests under
  // way still finish). For tests.
  static void reset();

  // --- Instance operations.

  void instanceLogEvent(const std::string& eventName, std::optional<double> valueToSum,
                        const std::optional<platform::Dictionary>& parameters, PZAppEventKind kind,
                        std::shared_ptr<PZSession> session);
  void instanceFlush(PZAppEventsFlushReason reason);
  // Schedules flushOnMainQueue on the main queue.
  void flush(PZAppEventsFlushReason reason, std::shared_ptr<PZSession> session);
  void flushOnMainQueue(PZAppEventsFlushReason reason, const std::shared_ptr<PZSession>& session);
  // The session whose token sends events logged for `session` (nullptr: the
  // active one); nullptr when there is none and no app id to make one.
  std::shared_ptr<PZSession> sessionToSendRequestTo(std::shared_ptr<PZSession> session);
  // False for the sessions this class made itself.
  bool doesSessionHaveUserToken(const std::shared_ptr<PZSession>& session);
  // 1 to 40 characters matching "^[0-9a-zA-Z_]+[0-9a-zA-Z _-]*$"; a refusal
  // is logged and notified.
  bool validateIdentifier(const std::string& identifier);
  // Loads the event file into the session's buffer (in flight), deleting
  // it; answers whether it held events.
  bool updateAppEventsStateWithPersistedData(const std::shared_ptr<PZSession>& session);
  void persistDataIfNotInFlight();
  std::shared_ptr<PZRequest> instanceCustomAudienceThirdPartyIDRequest(const std::shared_ptr<PZSession>& session);

  // --- Fields.
  std::shared_ptr<PZSession> lastSessionLoggedTo() const;
  PZAppSupportsAttributionStatus appSupportsAttributionStatus() const;
  bool appSupportsImplicitLogging() const;
  bool haveFetchedAppSettings() const;
  bool haveOutstandingPersistedData() const;
  // The sessions the class made for an app id; nullptr when none.
  std::shared_ptr<PZSession> appAuthSession(const std::string& appID) const;
  std::shared_ptr<PZSession> anonymousSession(const std::string& appID) const;

 private:
  void start();
  void flushTimerFired();
  void attributionIDRecheckTimerFired();
  void applicationDidBecomeActive();
  void handleActivitiesPostCompletion(const std::optional<platform::Error>& error, const std::string& loggingEntry,
                                      const std::shared_ptr<PZSession>& session);
  void appSettingsFetched(PZAppEventsFlushReason reason, const std::shared_ptr<PZSession>& session,
                          bool supportsAttribution, bool supportsImplicitLogging);
  static bool regexValidateIdentifier(const std::string& identifier);

  // Recursive: a notification observer may log again.
  mutable platform::RecursiveMutex mutex_;
  PZAppEventsFlushBehavior flushBehavior_ GUARDED_BY(mutex_) = PZAppEventsFlushBehavior::Auto;
  bool haveOutstandingPersistedData_ GUARDED_BY(mutex_) = true;
  std::shared_ptr<PZSession> lastSessionLoggedTo_ GUARDED_BY(mutex_);
  PZAppSupportsAttributionStatus appSupportsAttributionStatus_ GUARDED_BY(mutex_)
      = PZAppSupportsAttributionStatus::Unknown;
  bool appSupportsImplicitLogging_ GUARDED_BY(mutex_) = false;
  bool haveFetchedAppSettings_ GUARDED_BY(mutex_) = false;
  std::map<std::string, std::shared_ptr<PZSession>> appAuthSessions_ GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<PZSession>> anonymousSessions_ GUARDED_BY(mutex_);

  platform::Mutex validationMutex_;
  std::set<std::string, std::less<>> validatedIdentifiers_ GUARDED_BY(validationMutex_);

  // Fixed at start.
  std::shared_ptr<platform::Timer> flushTimer_;
  std::shared_ptr<platform::Timer> attributionIDRecheckTimer_;
  std::vector<platform::Subscription> observers_;
};

// Installs the app events where the lower parts reach them: the session's
// implicit-event sink (social/session/PZImplicitEventSink.h) and the builder
// of PZRequest::requestForCustomAudienceThirdPartyID. Done when the library
// starts; safe from any thread, later calls do nothing.
void installAppEventsRoads();

}  // namespace fv
