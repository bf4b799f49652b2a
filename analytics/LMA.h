#pragma once
// LMA is the analytics library's entry point: one process-wide object
// (sharedInstance) that owns the named trackers and the default tracker, the
// dispatcher that stores and delivers their hits (made on first need), the
// settings dry run, opt-out and track uncaught exceptions, and the classes
// it makes trackers and connections with, which may be replaced. Beside it
// stand the process-wide pieces the rest of the library stands on: the
// logger every analytics diagnostic goes to, the analytics thread
// "LMAThread", on which the hit store, the dispatcher and collection
// requests do their work, and the opt-out property the dispatcher follows.
//
// Every public operation records its usage letter (LMAUsageTracker), so
// that the next hit tells which operations ran.
//
// Every analytics diagnostic is one line, "LumoAnalytics 3.06 <function>
// (<file>:<line>): <message>", written through lmaLogError() and its
// siblings below, which take the function, file and line from the call
// site.
//
// Easy to get wrong: the analytics thread is never stopped. Work handed to
// it must not wait for the thread that handed it over (see Thread.h). The
// entry point's lock is recursive and guards its fields only: nothing waits
// for the analytics thread while holding it, because the analytics thread
// itself asks the entry point for the client id as it builds each hit.

#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "analytics/LMABatchingDispatcher.h"
#include "analytics/LMALogger.h"
#include "analytics/LMATracker.h"
#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/Thread.h"

namespace fv {

// The bundle's settings of the collection endpoints; the dispatcher's
// defaults where they are missing or empty.
inline constexpr const char* kLMASecureCollectionUrlInfoKey = "LMASecureCollectionURL";
inline constexpr const char* kLMAPlainCollectionUrlInfoKey = "LMAPlainCollectionURL";

class LMA {
 public:
  static constexpr std::string_view kLibraryName = "LumoAnalytics";
  static constexpr std::string_view kVersion = "3.06";

  // Makes a tracker of a name on a dispatcher; LMATrackerImpl's unless
  // replaced. nullptr when it cannot.
  using TrackerImplClass =
      std::function<std::shared_ptr<LMATracker>(std::shared_ptr<LMADispatchSender> dispatcher, std::string name)>;
  // What sends the dispatcher's requests, and its class-wide dry run;
  // LMAURLConnection's unless replaced.
  struct URLConnectionClass {
    LMABatchingDispatcher::ConnectionFactory create;
    std::function<void(bool dryRun)> setDryRun;
  };
  using TrackerMap = std::map<std::string, std::shared_ptr<LMATracker>, std::less<>>;

  // Made on first use, thread-safely, and never destroyed; making it makes
  // the dispatcher (and so the hit store) in the current sandbox.
  static LMA& sharedInstance();
  LMA(const LMA&) = delete;
  LMA& operator=(const LMA&) = delete;

  // --- Trackers. Any thread.

  // The tracker of the name, blanks and line ends around it trimmed; made
  // on the current dispatcher with "&tid" = trackingId when there is none
  // (an existing tracker keeps its "&tid"), and then the default tracker
  // when there is none. A blank name gives nullptr and the error "Nil or
  // empty name supplied. Cannot create tracker.".
  std::shared_ptr<LMATracker> trackerWithName(std::string_view name, std::string_view trackingId);
  // The name is the tracking id.
  std::shared_ptr<LMATracker> trackerWithTrackingId(std::string_view trackingId);
  // Drops the tracker of that name, and the default tracker when it is
  // that one; an unknown name changes nothing.
  void removeTrackerByName(std::string_view name);
  std::shared_ptr<LMATracker> defaultTracker();
  void setDefaultTracker(std::shared_ptr<LMATracker> tracker);
  TrackerMap trackers();
  void setTrackers(TrackerMap trackers);

  // --- Dispatching. Any thread; none waits under the entry point's lock.

  // The dispatcher, made (on the bundle's endpoints) when there is none; a
  // dispatcher that cannot be made is logged ("Cannot initiate dispatcher:
  // (null)"), and the next call tries again.
  std::shared_ptr<LMABatchingDispatcher> dispatcher();
  void setDispatcher(std::shared_ptr<LMABatchingDispatcher> dispatcher);
  // Waits for the analytics thread.
  double dispatchInterval();
  void setDispatchInterval(double seconds);
  void dispatch();
  // The installation's client id; may wait for the hit store's set-up.
  std::string clientId();

  // --- Settings. Any thread.

  bool dryRun();
  // Also the connection class's dry run.
  void setDryRun(bool dryRun);
  bool optOut();
  // Sets optOutProperty(); the dispatcher acts on it.
  void setOptOut(bool optOut);
  // On: the analytics uncaught-exception handler is put in front of the
  // process's current one (LMAUncaughtExceptionHandler.h); off: the one
  // from before is put back, unless another was installed over it since.
  bool trackUncaughtExceptions();
  void setTrackUncaughtExceptions(bool track);

  TrackerImplClass trackerImplClass();
  void setTrackerImplClass(TrackerImplClass trackerClass);
  URLConnectionClass urlConnectionClass();
  // Passes it the current dry run; the current dispatcher and later ones
  // send through it.
  void setUrlConnectionClass(URLConnectionClass connectionClass);

  // For tests: drops every tracker, the default tracker and the dispatcher,
  // waits for what the analytics thread has queued, and deletes both store
  // files of the current sandbox.
  void reset();

  // The collection endpoints of the main bundle.
  static LMACollectionEndpoints collectionEndpoints();

  // --- Class-wide pieces. Any thread; none makes the shared instance.

  // The analytics logger: an LMADefaultLogger until replaced; nullptr
  // silences the library. A replacement never frees a logger another
  // thread is using.
  static std::shared_ptr<LMALogger> sharedLogger();
  static void setLogger(std::shared_ptr<LMALogger> logger);

  // The analytics thread, started on first use (thread-safely) and never
  // stopped.
  static platform::Thread& thread();

  // The user's opt-out, false at start: while it is on, no hit is stored,
  // and turning it on deletes the stored ones (the dispatcher observes it).
  // Observers run on the thread that sets it.
  static platform::Observable<bool>& optOutProperty();

 private:
  LMA();
  std::shared_ptr<LMABatchingDispatcher> dispatcherLocked() REQUIRES(mutex_);

  // Guards every field below. Recursive: trackerWithName makes the
  // dispatcher under it.
  platform::RecursiveMutex mutex_;
  TrackerMap trackers_ GUARDED_BY(mutex_);
  std::shared_ptr<LMATracker> defaultTracker_ GUARDED_BY(mutex_);
  std::shared_ptr<LMABatchingDispatcher> dispatcher_ GUARDED_BY(mutex_);
  TrackerImplClass trackerImplClass_ GUARDED_BY(mutex_);
  URLConnectionClass urlConnectionClass_ GUARDED_BY(mutex_);
  bool dryRun_ GUARDED_BY(mutex_) = false;
  bool trackUncaughtExceptions_ GUARDED_BY(mutex_) = false;
};

// Where a diagnostic is written: made from the format text at the call, so
// that the call's function, file and line come with it.
struct LMALogSite {
  LMALogSite(const char* formatText, std::source_location site = std::source_location::current())
      : format(formatText), where(site) {}
  std::string_view format;
  std::source_location where;
};

// "LumoAnalytics 3.06 <function> (<file name>:<line>): <message>".
std::string lmaLogLine(std::string_view function, std::string_view file, unsigned line, std::string_view message);

// Writes the line for `message` to LMA::sharedLogger() at `level`
// (LMALogLevel).
void lmaLog(unsigned level, const std::source_location& where, std::string_view message);
// Whether the current logger shows messages at `level`; a message it would
// drop is not even formatted.
bool lmaLogs(unsigned level);

template <class... Args>
void lmaLogError(LMALogSite site, const Args&... args) {
  if (lmaLogs(LMALogLevel::Error)) lmaLog(LMALogLevel::Error, site.where, platform::format(site.format, args...));
}
template <class... Args>
void lmaLogWarning(LMALogSite site, const Args&... args) {
  if (lmaLogs(LMALogLevel::Warning)) lmaLog(LMALogLevel::Warning, site.where, platform::format(site.format, args...));
}
template <class... Args>
void lmaLogInfo(LMALogSite site, const Args&... args) {
  if (lmaLogs(LMALogLevel::Info)) lmaLog(LMALogLevel::Info, site.where, platform::format(site.format, args...));
}
template <class... Args>
void lmaLogVerbose(LMALogSite site, const Args&... args) {
  if (lmaLogs(LMALogLevel::Verbose)) lmaLog(LMALogLevel::Verbose, site.where, platform::format(site.format, args...));
}

}  // namespace fv
