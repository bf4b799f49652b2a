/*
 * Guards the checker, the last status and the callback with one mutex, and calls the checker or
 * the callback only after releasing it. start() installs a checker that holds this object weakly.
 * Its reports pass through setReachabilityStatus, which stores only a change of status and
 * forwards that to the callback.
 */
#include "tagmanager/dispatch/TAGNetReachability.h"

#include "platform/core/Mutex.h"

namespace fv {

std::shared_ptr<TAGNetReachability> TAGNetReachability::initWithHostName(std::string hostName) {
  return std::shared_ptr<TAGNetReachability>(new TAGNetReachability(std::move(hostName)));
}

TAGNetReachability::~TAGNetReachability() { stop(); }

bool TAGNetReachability::start() {
  std::shared_ptr<LMAReachabilityChecker> checker;
  {
    platform::MutexLock lock(mutex_);
    // A checker already in place means watching has begun.
    if (checker_) return false;
    checker = LMAReachabilityChecker::create(weak_from_this(), host_);
    if (!checker) return false;
    checker_ = checker;
  }
  // Outside the lock: a report may arrive while the checker starts.
  if (checker->start()) return true;
  // A checker that will not start is cleared through stop(), so a later start() can try again.
  stop();
  return false;
}

void TAGNetReachability::stop() {
  std::shared_ptr<LMAReachabilityChecker> checker;
  {
    platform::MutexLock lock(mutex_);
    // Moving the checker out under the lock makes a second stop() do nothing.
    checker = std::move(checker_);
  }
  if (checker) checker->stop();
}

int TAGNetReachability::reachabilityStatus() const {
  platform::MutexLock lock(mutex_);
  return reachabilityStatus_;
}

void TAGNetReachability::setStatusChange(StatusChange statusChange) {
  platform::MutexLock lock(mutex_);
  statusChange_ = std::move(statusChange);
}

void TAGNetReachability::setReachabilityStatus(int status) {
  StatusChange tell;
  {
    platform::MutexLock lock(mutex_);
    if (status == reachabilityStatus_) return;
    reachabilityStatus_ = status;
    tell = statusChange_;
  }
  // Called outside the lock, so the callback can read this object's status while it runs.
  if (tell) tell(status);
}

int TAGNetReachability::statusForFlags(platform::ReachabilityFlags flags) {
  return static_cast<int>(LMAReachabilityChecker::statusForFlags(flags));
}

void TAGNetReachability::reachabilityStatusChanged(LMAReachabilityChecker&, LMAReachabilityStatus status) {
  setReachabilityStatus(static_cast<int>(status));
}

}  // namespace fv
