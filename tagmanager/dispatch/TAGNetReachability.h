#pragma once
// TAGNetReachability watches whether one host can be reached and reports
// each change of its coarse status to `statusChange`: 0 unknown (before the
// first report), 1 not reachable, 2 reachable without the cellular network,
// 3 reachable over it. It reads the platform's reachability through the
// analytics library's checker (LMAReachabilityChecker), whose flag table is
// the same.
//
// Easy to get wrong: reports, and so `statusChange`, arrive on the main
// thread; a receiver whose state lives elsewhere hands the status over
// itself. The host comes from the caller (TAGNetworking reads it from the
// application's configuration).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "analytics/LMAReachabilityChecker.h"
#include "platform/core/Mutex.h"

namespace fv {

class TAGNetReachability final : public LMAReachabilityDelegate,
                                 public std::enable_shared_from_this<TAGNetReachability> {
 public:
  enum Status : int { Unknown = 0, NotReachable = 1, ReachableViaWiFi = 2, ReachableViaWWAN = 3 };
  using StatusChange = std::function<void(int status)>;

  static std::shared_ptr<TAGNetReachability> initWithHostName(std::string hostName);
  // Stops.
  ~TAGNetReachability() override;
  TAGNetReachability(const TAGNetReachability&) = delete;
  TAGNetReachability& operator=(const TAGNetReachability&) = delete;

  // Begins watching on the main run loop. False when already watching, or
  // when the host cannot be watched (then it stays stopped). Any thread.
  bool start();
  // Ends watching; no report reaches `statusChange` after it returns on the
  // main thread. Any thread.
  void stop();

  const std::string& host() const { return host_; }
  // The last status reported; Unknown before the first report.
  int reachabilityStatus() const EXCLUDES(mutex_);
  // Stores a status other than the last one and tells `statusChange`; an
  // equal one is ignored.
  void setReachabilityStatus(int status);
  void setStatusChange(StatusChange statusChange) EXCLUDES(mutex_);

  // The platform's flags as a status.
  static int statusForFlags(platform::ReachabilityFlags flags);

  // The checker's report, on the main thread.
  void reachabilityStatusChanged(LMAReachabilityChecker& checker, LMAReachabilityStatus status) override;

 private:
  explicit TAGNetReachability(std::string host) : host_(std::move(host)) {}

  const std::string host_;
  mutable platform::Mutex mutex_;
  std::shared_ptr<LMAReachabilityChecker> checker_ GUARDED_BY(mutex_);
  int reachabilityStatus_ GUARDED_BY(mutex_) = Unknown;
  StatusChange statusChange_ GUARDED_BY(mutex_);
};

}  // namespace fv
