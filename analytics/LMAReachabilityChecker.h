#pragma once
// LMAReachabilityChecker watches whether the collection endpoint's host can
// be reached and tells its delegate when the coarse status changes: first
// once the host's reachability is known, then on every change of status
// (not of flags). Callbacks and delegate messages run on the main run loop.
//
// The checker reaches the platform through a table of five operations
// (LMAReachabilityApi: create a reference for a host, set its callback,
// schedule it on a run loop, unschedule it, release it), by default the
// platform's own; tests may give another while the checker is stopped.
//
// Easy to get wrong: status 0 (unknown) is what a stopped checker reports;
// the dispatcher treats it as reachable, and only status 1 as unreachable.
// The delegate is held weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/Mutex.h"
#include "platform/net/Reachability.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

enum class LMAReachabilityStatus : int {
  Unknown = 0,
  NotReachable = 1,
  Reachable = 2,              // not over the cellular network
  ReachableViaCellular = 3,
};

class LMAReachabilityChecker;

class LMAReachabilityDelegate {
 public:
  virtual ~LMAReachabilityDelegate() = default;
  // On the main thread.
  virtual void reachabilityStatusChanged(LMAReachabilityChecker& checker, LMAReachabilityStatus status) = 0;
};

// What an operation table hands out for one watched host; each table
// derives its own.
class LMAReachabilityReference {
 public:
  virtual ~LMAReachabilityReference() = default;
};

// The five platform operations the checker uses. The defaults watch the
// host through platform::Reachability: scheduling starts its notifier on the
// run loop and reports the flags once they are known.
class LMAReachabilityApi {
 public:
  using Reference = std::shared_ptr<LMAReachabilityReference>;
  using Callback = std::function<void(platform::ReachabilityFlags flags)>;

  virtual ~LMAReachabilityApi() = default;
  // nullptr when the host cannot be watched.
  virtual Reference createWithName(const std::string& host);
  virtual bool setCallback(const Reference& reference, Callback callback);
  virtual bool scheduleWithRunLoop(const Reference& reference, const std::shared_ptr<platform::RunLoop>& loop);
  virtual bool unscheduleFromRunLoop(const Reference& reference, const std::shared_ptr<platform::RunLoop>& loop);
  virtual void release(Reference reference);
};

class LMAReachabilityChecker : public std::enable_shared_from_this<LMAReachabilityChecker> {
 public:
  // nullptr, with the error "Invalid host specified.", for an empty host.
  // The checker starts stopped, with status Unknown and the default table.
  static std::shared_ptr<LMAReachabilityChecker> create(std::weak_ptr<LMAReachabilityDelegate> delegate,
                                                        std::string_view host);
  // Stops first.
  ~LMAReachabilityChecker();
  LMAReachabilityChecker(const LMAReachabilityChecker&) = delete;
  LMAReachabilityChecker& operator=(const LMAReachabilityChecker&) = delete;

  // Begins watching on the main run loop; true when watching (also when it
  // already was). Any thread.
  bool start();
  // Ends watching; the status goes back to Unknown. Any thread; on the main
  // thread no callback reaches the delegate after it returns.
  void stop();
  bool isActive() const EXCLUDES(mutex_);

  LMAReachabilityStatus reachabilityStatus() const EXCLUDES(mutex_);
  const std::string& host() const { return host_; }

  void setDelegate(std::weak_ptr<LMAReachabilityDelegate> delegate) EXCLUDES(mutex_);
  // Refused while active, with the error "Cannot change reachability API
  // while reachability running; call stop first."; nullptr restores the
  // default table.
  bool setReachabilityApi(std::shared_ptr<LMAReachabilityApi> api);
  std::shared_ptr<LMAReachabilityApi> reachabilityApi() const EXCLUDES(mutex_);

  // NotReachable without the reachable flag, or when a connection is
  // required and cannot come up by itself (neither on traffic nor on
  // demand, or only with the user's intervention); otherwise Reachable, or
  // ReachableViaCellular over the cellular network.
  static LMAReachabilityStatus statusForFlags(platform::ReachabilityFlags flags);

  // The platform callback: logs the flags and tells the delegate when the
  // status changed. On the main thread.
  void reachabilityFlagsChanged(platform::ReachabilityFlags flags);

 private:
  LMAReachabilityChecker(std::weak_ptr<LMAReachabilityDelegate> delegate, std::string host);

  const std::string host_;
  mutable platform::Mutex mutex_;
  std::shared_ptr<LMAReachabilityApi> api_ GUARDED_BY(mutex_);
  LMAReachabilityApi::Reference reference_ GUARDED_BY(mutex_);
  LMAReachabilityStatus status_ GUARDED_BY(mutex_) = LMAReachabilityStatus::Unknown;
  std::weak_ptr<LMAReachabilityDelegate> delegate_ GUARDED_BY(mutex_);
};

}  // namespace fv
