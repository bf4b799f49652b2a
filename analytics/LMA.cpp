/*
 * Implements the analytics entry point as a heap singleton that is never freed, with one recursive
 * lock guarding its tracker map, default tracker, dispatcher, settings and replaceable tracker and
 * connection classes. The dispatcher is made lazily by dispatcherLocked on the bundle's endpoints
 * and handed the current connection factory. Dispatch-related calls fetch it under the lock and
 * call it outside, because its getters wait for the analytics thread. Most public calls record a
 * usage action first. The logger slot, the analytics thread and the opt-out flag are also heap
 * objects that are never freed. The log helpers prefix each line with the library name, version,
 * function and file name.
 */
#include "analytics/LMA.h"

#include "analytics/LMADataStore.h"
#include "analytics/LMAFields.h"
#include "analytics/LMAStringUtil.h"
#include "analytics/LMATrackerImpl.h"
#include "analytics/LMAUncaughtExceptionHandler.h"
#include "analytics/LMAUsageTracker.h"
#include "analytics/SharedSlot.h"
#include "platform/core/Mutex.h"
#include "platform/device/Bundle.h"

namespace fv {

using platform::Value;

namespace {

// Never destroyed: the analytics thread may still log while the process
// runs its static destructors.
SharedSlot<LMALogger>& loggerSlot() {
  // Starts with an LMADefaultLogger. The slot is what lets a logger be swapped while other threads
  // read it.
  static auto* slot = new SharedSlot<LMALogger>(std::make_shared<LMADefaultLogger>());
  return *slot;
}

// Keeps only the last path component: "analytics/LMA.cpp" gives "LMA.cpp", and a path with no
// slash comes back whole.
std::string_view fileName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string infoUrl(const char* key, const char* fallback) {
  const Value value = platform::Bundle::main().objectForInfoDictionaryKey(key);
  // Each key falls back on its own: a missing key, a non-string value or an empty string all give
  // the compiled-in default.
  return value.isString() && !value.asString().empty() ? value.asString().str() : std::string(fallback);
}

void waitForAnalyticsThread() {
  // An empty task that is waited for. It returns only after the tasks queued on the analytics
  // thread before it have run, so it acts as a barrier.
  platform::performOn(
      LMA::thread(), [] {}, platform::Wait::Yes);
}

}  // namespace

// ---------------------------------------------------------------- Creation

LMA& LMA::sharedInstance() {
  // Deliberately never destroyed: hits may be sent until the process ends.
  static LMA* shared = new LMA();
  return *shared;
}

// The default tracker class wraps LMATrackerImpl. The constructor makes the dispatcher at once. A
// failure is only logged, and dispatcher() tries again on its next call.
LMA::LMA()
    : trackerImplClass_([](std::shared_ptr<LMADispatchSender> dispatcher, std::string name) {
        return std::shared_ptr<LMATracker>(
            LMATrackerImpl::trackerWithDispatcher(std::move(dispatcher), std::move(name)));
      }),
      urlConnectionClass_{&LMAURLConnection::create, &LMAURLConnection::setDryRun} {
  // Taken because dispatcherLocked requires the lock; the mutex is recursive, so later calls made
  // under it are fine.
  platform::MutexLock lock(mutex_);
  if (!dispatcherLocked()) lmaLogError("Dispatcher initialization failed: %@", Value());
}

LMACollectionEndpoints LMA::collectionEndpoints() {
  // Each endpoint falls back separately, so the bundle may override just one of the two.
  return LMACollectionEndpoints{infoUrl(kLMASecureCollectionUrlInfoKey, kLMASecureCollectionUrl),
                                infoUrl(kLMAPlainCollectionUrlInfoKey, kLMAPlainCollectionUrl)};
}

// ---------------------------------------------------------------- Trackers

std::shared_ptr<LMATracker> LMA::trackerWithName(std::string_view name, std::string_view trackingId) {
  // Trimmed before the lock is taken, so a blank name returns early without touching the lock or
  // the usage record.
  std::string trimmed = LMAStringUtil::trim(name);
  if (trimmed.empty()) {
    lmaLogError("Nil or empty name supplied. Cannot create tracker.");
    return nullptr;
  }
  platform::MutexLock lock(mutex_);
  LMAUsageTracker::trackAction(LMAUsageAction::TrackerWithName);
  // Lookup uses the trimmed name, so " a " and "a" give the same tracker. An existing tracker is
  // returned as is, and trackingId is ignored for it.
  if (auto found = trackers_.find(trimmed); found != trackers_.end()) return found->second;
  // The dispatcher may be nullptr here when it cannot be made. A factory result of nullptr is
  // returned without being stored.
  auto tracker = trackerImplClass_(dispatcherLocked(), trimmed);
  if (!tracker) return nullptr;
  tracker->lma_set(kLMATrackingId, std::string(trackingId));
  trackers_[std::move(trimmed)] = tracker;
  // The first tracker made becomes the default until one is set or removed.
  if (!defaultTracker_) defaultTracker_ = tracker;
  return tracker;
}

std::shared_ptr<LMATracker> LMA::trackerWithTrackingId(std::string_view trackingId) {
  // For example, trackerWithTrackingId("UA-1") makes or finds the tracker named "UA-1", whose
  // "&tid" is also "UA-1".
  return trackerWithName(trackingId, trackingId);
}

void LMA::removeTrackerByName(std::string_view name) {
  platform::MutexLock lock(mutex_);
  LMAUsageTracker::trackAction(LMAUsageAction::RemoveTracker);
  auto found = trackers_.find(name);
  if (found == trackers_.end()) return;
  // Copied out first, because erasing drops the map's reference and the tracker is still needed
  // for the comparison with the default.
  const std::shared_ptr<LMATracker> tracker = found->second;
  trackers_.erase(tracker->name());
  // The default is cleared only when it is this very tracker object.
  if (tracker == defaultTracker_) defaultTracker_.reset();
}

std::shared_ptr<LMATracker> LMA::defaultTracker() {
  platform::MutexLock lock(mutex_);
  LMAUsageTracker::trackAction(LMAUsageAction::DefaultTracker);
  return defaultTracker_;
}

void LMA::setDefaultTracker(std::shared_ptr<LMATracker> tracker) {
  platform::MutexLock lock(mutex_);
  LMAUsageTracker::trackAction(LMAUsageAction::SetDefaultTracker);
  defaultTracker_ = std::move(tracker);
}

LMA::TrackerMap LMA::trackers() {
  platform::MutexLock lock(mutex_);
  return trackers_;
}

void LMA::setTrackers(TrackerMap trackers) {
  platform::MutexLock lock(mutex_);
  trackers_ = std::move(trackers);
}

// ---------------------------------------------------------------- Dispatching

std::shared_ptr<LMABatchingDispatcher> LMA::dispatcher() {
  platform::MutexLock lock(mutex_);
  return dispatcherLocked();
}

std::shared_ptr<LMABatchingDispatcher> LMA::dispatcherLocked() {
  // Cached once made. On failure dispatcher_ stays null, so every later call tries again.
  if (dispatcher_) return dispatcher_;
  dispatcher_ = LMABatchingDispatcher::dispatcher(collectionEndpoints());
  if (!dispatcher_) {
    lmaLogError("Cannot initiate dispatcher: %@", Value());
    return nullptr;
  }
  // The new dispatcher sends through whatever connection class is current now.
  dispatcher_->setUrlConnectionFactory(urlConnectionClass_.create);
  return dispatcher_;
}

void LMA::setDispatcher(std::shared_ptr<LMABatchingDispatcher> dispatcher) {
  platform::MutexLock lock(mutex_);
  dispatcher_ = std::move(dispatcher);
}

// Each of these takes the dispatcher under the lock and talks to it outside:
// a dispatcher's getters wait for the analytics thread.

double LMA::dispatchInterval() {
  // dispatcher() releases the lock before the getter waits on the analytics thread. With no
  // dispatcher the interval reads as 0.0.
  auto current = dispatcher();
  return current ? current->dispatchInterval() : 0.0;
}

void LMA::setDispatchInterval(double seconds) {
  LMAUsageTracker::trackAction(LMAUsageAction::SetDispatchInterval);
  if (auto current = dispatcher()) current->setDispatchInterval(seconds);
}

void LMA::dispatch() {
  LMAUsageTracker::trackAction(LMAUsageAction::Dispatch);
  // Only queues the send on the analytics thread and returns.
  if (auto current = dispatcher()) current->dispatch();
}

std::string LMA::clientId() {
  auto current = dispatcher();
  // An empty string when no dispatcher can be made.
  return current ? current->clientId() : std::string();
}

// ---------------------------------------------------------------- Settings

bool LMA::dryRun() {
  platform::MutexLock lock(mutex_);
  LMAUsageTracker::trackAction(LMAUsageAction::DryRun);
  return dryRun_;
}

void LMA::setDryRun(bool dryRun) {
  platform::MutexLock lock(mutex_);
  LMAUsageTracker::trackAction(LMAUsageAction::SetDryRun);
  dryRun_ = dryRun;
  // Keeps the connection class's class-wide dry run in step with the entry point's.
  if (urlConnectionClass_.setDryRun) urlConnectionClass_.setDryRun(dryRun);
}

bool LMA::optOut() {
  LMAUsageTracker::trackAction(LMAUsageAction::OptOut);
  // Not under the entry point's lock: the observable property holds the value itself.
  return optOutProperty().get();
}

void LMA::setOptOut(bool optOut) {
  LMAUsageTracker::trackAction(LMAUsageAction::SetOptOut);
  optOutProperty().set(optOut);
}

bool LMA::trackUncaughtExceptions() {
  platform::MutexLock lock(mutex_);
  LMAUsageTracker::trackAction(LMAUsageAction::TrackUncaughtExceptions);
  return trackUncaughtExceptions_;
}

void LMA::setTrackUncaughtExceptions(bool track) {
  platform::MutexLock lock(mutex_);
  LMAUsageTracker::trackAction(LMAUsageAction::SetTrackUncaughtExceptions);
  // The handler is installed or removed before the flag is stored, and both happen under the lock.
  if (track) {
    lmaInstallUncaughtExceptionHandler();
  } else {
    lmaRemoveUncaughtExceptionHandler();
  }
  trackUncaughtExceptions_ = track;
}

LMA::TrackerImplClass LMA::trackerImplClass() {
  platform::MutexLock lock(mutex_);
  return trackerImplClass_;
}

void LMA::setTrackerImplClass(TrackerImplClass trackerClass) {
  platform::MutexLock lock(mutex_);
  trackerImplClass_ = std::move(trackerClass);
}

LMA::URLConnectionClass LMA::urlConnectionClass() {
  platform::MutexLock lock(mutex_);
  return urlConnectionClass_;
}

void LMA::setUrlConnectionClass(URLConnectionClass connectionClass) {
  platform::MutexLock lock(mutex_);
  urlConnectionClass_ = std::move(connectionClass);
  // A new class receives the current dry run at once. An existing dispatcher switches to the new
  // factory; later dispatchers pick it up in dispatcherLocked.
  if (urlConnectionClass_.setDryRun) urlConnectionClass_.setDryRun(dryRun_);
  if (dispatcher_) dispatcher_->setUrlConnectionFactory(urlConnectionClass_.create);
}

void LMA::reset() {
  // Hits already handed over are built while their dispatcher is still the
  // entry point's, so that none makes a new one after it is dropped.
  waitForAnalyticsThread();
  std::shared_ptr<LMABatchingDispatcher> dropped;
  {
    platform::MutexLock lock(mutex_);
    // Queued while the entry point still holds the dispatcher. The task holds it only weakly, so
    // it runs only if something else keeps it alive.
    if (dispatcher_) dispatcher_->setDispatchInterval(-1.0);
    trackers_.clear();
    defaultTracker_.reset();
    dropped = std::move(dispatcher_);
  }
  // Released outside the lock. The dispatcher's destructor, which cancels its timers and
  // connection and may queue a final save, then runs with the lock free.
  dropped.reset();
  // A second barrier: a save the destructor queued finishes before the store files are removed.
  waitForAnalyticsThread();
  // Both the older and the current store file names are removed; a file whose path comes back
  // empty is skipped.
  for (const char* file : {LMADataStore::kOldFileName, LMADataStore::kFileName}) {
    const std::string path = LMADataStore::databaseFullPath(file);
    if (!path.empty()) platform::ObjectContext::removeStoreFiles(path);
  }
}

// ---------------------------------------------------------------- Class-wide pieces

std::shared_ptr<LMALogger> LMA::sharedLogger() { return loggerSlot().load(); }

void LMA::setLogger(std::shared_ptr<LMALogger> logger) {
  // exchange returns the logger it replaces. Reinstalling the same pointer records no usage
  // action.
  const auto previous = loggerSlot().exchange(logger);
  if (previous != logger) LMAUsageTracker::trackAction(LMAUsageAction::SetLogger);
}

platform::Thread& LMA::thread() {
  // Deliberately never destroyed: work may be handed to the thread until the
  // process ends, from threads that outlive static destruction.
  static platform::Thread* analytics = [] {
    // Started once, inside the initializer of a function-local static, which C++ makes
    // thread-safe.
    auto* thread = new platform::Thread("LMAThread");
    thread->start();
    return thread;
  }();
  return *analytics;
}

platform::Observable<bool>& LMA::optOutProperty() {
  // Read on the analytics thread, which outlives static destruction.
  static auto* flag = new platform::Observable<bool>(false);
  return *flag;
}

std::string lmaLogLine(std::string_view function, std::string_view file, unsigned line, std::string_view message) {
  return platform::format("%@ %@ %s (%@:%d): ", LMA::kLibraryName, LMA::kVersion, function, fileName(file), line) +
         std::string(message);
}

bool lmaLogs(unsigned level) {
  auto logger = LMA::sharedLogger();
  // A null logger shows nothing, so callers skip formatting entirely.
  return logger && logger->logLevel() >= level;
}

void lmaLog(unsigned level, const std::source_location& where, std::string_view message) {
  auto logger = LMA::sharedLogger();
  if (!logger) return;
  std::string line = lmaLogLine(where.function_name(), where.file_name(), where.line(), message);
  // Error, Warning and Info map to their own methods; every other level value goes to verbose.
  switch (level) {
    case LMALogLevel::Error:
      logger->error(line);
      break;
    case LMALogLevel::Warning:
      logger->warning(line);
      break;
    case LMALogLevel::Info:
      logger->info(line);
      break;
    default:
      logger->verbose(line);
      break;
  }
}

}  // namespace fv
