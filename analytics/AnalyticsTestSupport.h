#pragma once
// Test support for the analytics tests: loggers that record what they are
// given, scopes that install a logger as the analytics or the tag manager's
// current one and put the previous one back, and ScopedAnalytics, a clean
// analytics library for one test that sends to a CollectionEndpoint.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/LMA.h"
#include "analytics/LMALogger.h"
#include "analytics/LMAUsageTracker.h"
#include "analytics/TAGLog.h"
#include "platform/core/Clock.h"
#include "platform/device/Bundle.h"
#include "platform/net/Reachability.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/storage/Sandbox.h"
#include "testing/collection/CollectionEndpoint.h"

namespace fvtest {

// One message as a logger received it: its kind ("error", "verbose"...)
// and its text.
struct LoggedMessage {
  std::string kind;
  std::string text;
  friend bool operator==(const LoggedMessage&, const LoggedMessage&) = default;
};

// Keeps every message, whatever its level. Any thread.
class MessageRecord {
 public:
  void add(std::string kind, std::string_view text) {
    std::lock_guard lock(mutex_);
    messages_.push_back({std::move(kind), std::string(text)});
  }
  std::vector<LoggedMessage> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The texts of the messages of one kind.
  std::vector<std::string> texts(std::string_view kind) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& m : messages_)
      if (m.kind == kind) out.push_back(m.text);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedMessage> messages_;
};

class RecordingLMALogger final : public fv::LMALogger, public MessageRecord {
 public:
  void verbose(std::string_view message) override { add("verbose", message); }
  void info(std::string_view message) override { add("info", message); }
  void warning(std::string_view message) override { add("warning", message); }
  void error(std::string_view message) override { add("error", message); }
  unsigned logLevel() const override { return level_; }
  void setLogLevel(unsigned level) override { level_ = level; }

 private:
  std::atomic<unsigned> level_{fv::LMALogLevel::Verbose};
};

class RecordingTAGLogger final : public fv::TAGLogger, public MessageRecord {
 public:
  void error(std::string_view message) override { add("error", message); }
  void warning(std::string_view message) override { add("warning", message); }
  void info(std::string_view message) override { add("info", message); }
  void debug(std::string_view message) override { add("debug", message); }
  void verbose(std::string_view message) override { add("verbose", message); }
  void setLogLevel(int level) override { level_ = level; }
  int logLevel() const override { return level_; }

 private:
  std::atomic<int> level_{fv::TAGLogLevel::Verbose};
};

// Makes `logger` the current one of a logger slot while it lives.
template <class Logger, std::shared_ptr<Logger> (*current)(), void (*install)(std::shared_ptr<Logger>)>
class ScopedLogger {
 public:
  explicit ScopedLogger(std::shared_ptr<Logger> logger) : previous_(current()) { install(std::move(logger)); }
  ~ScopedLogger() { install(previous_); }
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  std::shared_ptr<Logger> previous_;
};

using ScopedLMALogger = ScopedLogger<fv::LMALogger, &fv::LMA::sharedLogger, &fv::LMA::setLogger>;
using ScopedTAGLogger = ScopedLogger<fv::TAGLogger, &fv::TAGLog::logger, &fv::TAGLog::setLogger>;

// Records the analytics library's diagnostics while it lives.
class AnalyticsLogRecorder {
 public:
  AnalyticsLogRecorder() : scope_(logger_) {}
  std::vector<std::string> texts(std::string_view kind) const { return logger_->texts(kind); }
  std::vector<LoggedMessage> messages() const { return logger_->messages(); }
  // True when some message of that kind ends with `text`.
  bool logged(std::string_view kind, std::string_view text) const {
    for (const auto& t : texts(kind))
      if (t.ends_with(text)) return true;
    return false;
  }
  // True when some message of that kind contains `text`.
  bool loggedContaining(std::string_view kind, std::string_view text) const {
    for (const auto& t : texts(kind))
      if (t.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<RecordingLMALogger> logger_ = std::make_shared<RecordingLMALogger>();
  ScopedLMALogger scope_;
};

// The value of a decoded hit's pair; "<absent>" when it has none of that
// name, "" for a pair without a value.
inline std::string hitPair(const std::vector<platform::QueryItem>& hit, std::string_view name) {
  for (const auto& item : hit)
    if (item.name == name) return item.value.value_or("");
  return "<absent>";
}

// The main bundle of the analytics tests while it lives: the application
// "Ferrovane" 2.4, "io.ferrovane.app", and its analytics property
// (kTrackingId). The tracker model reads the application's facts once per
// process, so every test that makes a tracker uses this same bundle.
class ScopedApplicationBundle {
 public:
  static constexpr const char* kTrackingId = "UA-12345678-1";
  ScopedApplicationBundle() {
    platform::Bundle::main().setInfoDictionary({{"CFBundleName", "Ferrovane"},
                                                {"CFBundleShortVersionString", "2.4"},
                                                {"CFBundleIdentifier", "io.ferrovane.app"},
                                                {"LMATrackingId", kTrackingId}});
  }
  ~ScopedApplicationBundle() { platform::Bundle::main().setInfoDictionary({}); }
  ScopedApplicationBundle(const ScopedApplicationBundle&) = delete;
  ScopedApplicationBundle& operator=(const ScopedApplicationBundle&) = delete;
};

// A clean analytics library for one test, on the main thread. While it
// lives: a manual clock, a temporary sandbox, the collection host reachable,
// a CollectionEndpoint under the collection host's names, the diagnostics
// recorded, and the application's bundle (ScopedApplicationBundle). Requests go
// through LMAURLConnection, counted so that settle() can wait for their
// answers. The usage sequence starts empty. When it goes, the entry point
// is reset (trackers, dispatcher and store files gone) and its settings put
// back. Made with a manual clock, it joins that clock (which the test has
// made current) and the current sandbox instead of bringing its own, for a
// test world that holds other subsystems beside the analytics library.
class ScopedAnalytics {
 public:
  static constexpr const char* kTrackingId = ScopedApplicationBundle::kTrackingId;

  ScopedAnalytics() : ScopedAnalytics(nullptr) {}
  explicit ScopedAnalytics(std::shared_ptr<platform::ManualClock> joinedClock)
      : ownWorld_(joinedClock == nullptr),
        clock_(joinedClock ? std::move(joinedClock)
                           : std::make_shared<platform::ManualClock>(platform::Date::fromSeconds(1.7e9))) {
    fv::LMA::sharedInstance().setUrlConnectionClass(countingConnections());
    fv::LMAUsageTracker::getUsageSequence();
    fv::LMAUsageTracker::getUsageClearingTarget(nullptr);
  }
  ~ScopedAnalytics() {
    settle();
    auto& analytics = fv::LMA::sharedInstance();
    analytics.reset();
    analytics.setUrlConnectionClass({&fv::LMAURLConnection::create, &fv::LMAURLConnection::setDryRun});
    analytics.setTrackerImplClass(defaultTrackerClass_);
    analytics.setDryRun(false);
    analytics.setTrackUncaughtExceptions(false);
    fv::LMA::optOutProperty().set(false);
    platform::Reachability::setSource(previousSource_);
  }
  ScopedAnalytics(const ScopedAnalytics&) = delete;
  ScopedAnalytics& operator=(const ScopedAnalytics&) = delete;

  // Runs the main loop and the analytics thread until nothing is left to do
  // at this time: no task queued on either, no request unanswered.
  void settle() {
    auto main = platform::RunLoop::main();
    for (;;) {
      platform::performOn(
          fv::LMA::thread(), [] {}, platform::Wait::Yes);
      if (main->runOnce(platform::Duration(0)) == platform::RunLoop::RunResult::Handled) continue;
      if (inFlight_ == 0) return;
      main->runUntil([&] { return inFlight_ == 0; });
    }
  }
  void advance(double seconds) {
    clock_->advance(platform::Duration(seconds));
    settle();
  }
  // Sends what is stored once the work under way has settled, back to
  // back, and waits for the answers.
  void dispatch() {
    settle();
    fv::LMA::sharedInstance().dispatch();
    settle();
  }

  // The parameters of every stored hit, oldest first.
  std::vector<platform::Dictionary> storedHits() {
    settle();
    std::vector<platform::Dictionary> hits;
    auto fetched = fv::LMA::sharedInstance().dispatcher()->dataStore()->fetchHitsWithLimit(0);
    if (fetched)
      for (const auto& record : *fetched) hits.push_back(record.get("parameters").asDictionary());
    return hits;
  }
  // Every hit that reached the endpoint, in order.
  std::vector<std::vector<platform::QueryItem>> collectedHits() const {
    std::vector<std::vector<platform::QueryItem>> hits;
    for (const auto& request : endpoint_.requests())
      for (const auto& hit : request.hits) hits.push_back(hit);
    return hits;
  }

  platform::ManualClock& clock() { return *clock_; }
  CollectionEndpoint& endpoint() { return endpoint_; }
  const AnalyticsLogRecorder& log() const { return log_; }
  int requestsStarted() const { return started_; }

 private:
  fv::LMA::URLConnectionClass countingConnections() {
    return {[this](platform::UrlRequest request, std::shared_ptr<platform::DispatchQueue> queue,
                   fv::LMAURLConnection::CompletionHandler done) {
              ++started_;
              ++inFlight_;
              return fv::LMAURLConnection::create(std::move(request), std::move(queue),
                                                  [this, done](platform::UrlLoadResult result) {
                                                    if (done) done(std::move(result));
                                                    --inFlight_;
                                                  });
            },
            &fv::LMAURLConnection::setDryRun};
  }

  const bool ownWorld_;
  std::shared_ptr<platform::ManualClock> clock_;
  std::unique_ptr<platform::ScopedClock> scopedClock_ =
      ownWorld_ ? std::make_unique<platform::ScopedClock>(clock_) : nullptr;
  std::unique_ptr<platform::ScopedTemporarySandbox> sandbox_ =
      ownWorld_ ? std::make_unique<platform::ScopedTemporarySandbox>() : nullptr;
  ScopedApplicationBundle bundle_;
  std::shared_ptr<platform::FakeReachabilitySource> reachability_ =
      std::make_shared<platform::FakeReachabilitySource>();
  std::shared_ptr<platform::ReachabilitySource> previousSource_ = platform::Reachability::setSource(reachability_);
  CollectionEndpoint endpoint_;
  AnalyticsLogRecorder log_;
  fv::LMA::TrackerImplClass defaultTrackerClass_ = fv::LMA::sharedInstance().trackerImplClass();
  std::atomic<int> started_{0};
  std::atomic<int> inFlight_{0};
};

}  // namespace fvtest
