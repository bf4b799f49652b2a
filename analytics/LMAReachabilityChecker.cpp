/*
 * Implements the default reachability operation table over platform::Reachability, and the checker
 * that drives it. The checker keeps the table, the watched reference, the last status and the
 * delegate behind one mutex, and it calls the table outside that mutex. start() creates a
 * reference, sets a callback that reaches the checker only through a weak pointer, and schedules
 * it on the main run loop. Each callback maps flags to a status and tells the delegate only when
 * the status differs from the stored one. stop() clears the reference and the status, then
 * unschedules and releases the reference.
 */
#include "analytics/LMAReachabilityChecker.h"

#include <atomic>

#include "analytics/LMA.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/Thread.h"

namespace fv {

namespace R = platform::ReachabilityFlag;
using platform::ReachabilityFlags;
using platform::RunLoop;

// --- The platform's operations.

namespace {

// The reference the default table hands out. Each operation reaches it by dynamic cast, so
// references made by other tables are refused.
struct PlatformReference final : LMAReachabilityReference {
  std::shared_ptr<platform::Reachability> reachability;
  LMAReachabilityApi::Callback callback;
  // Whether the reference should be watching; the notifier itself is
  // started and stopped on the run loop's thread only.
  std::atomic<bool> scheduled{false};
};

// nullptr for a null reference or one made by another table, which makes each default operation
// return false.
std::shared_ptr<PlatformReference> platformReference(const LMAReachabilityApi::Reference& reference) {
  return std::dynamic_pointer_cast<PlatformReference>(reference);
}

}  // namespace

// nullptr when the platform cannot make a watcher for the host. No notifier runs until the
// reference is scheduled.
LMAReachabilityApi::Reference LMAReachabilityApi::createWithName(const std::string& host) {
  auto reachability = platform::Reachability::forHost(host);
  if (!reachability) return nullptr;
  auto reference = std::make_shared<PlatformReference>();
  reference->reachability = std::move(reachability);
  return reference;
}

// Replaces any earlier callback. It is first called only after scheduling.
bool LMAReachabilityApi::setCallback(const Reference& reference, Callback callback) {
  auto watched = platformReference(reference);
  if (!watched) return false;
  watched->callback = std::move(callback);
  return true;
}

bool LMAReachabilityApi::scheduleWithRunLoop(const Reference& reference, const std::shared_ptr<RunLoop>& loop) {
  auto watched = platformReference(reference);
  // Refused without a callback or a loop, or when the host's flags cannot be read now. In the last
  // case start() fails, and the checker never waits for a first report that might not come.
  if (!watched || !watched->callback || !loop || !watched->reachability->flags()) return false;
  watched->scheduled = true;
  // Posted even from the loop's own thread, so that the first report comes
  // after the caller has finished starting.
  loop->post([watched, loop] {
    // `scheduled` is checked again on the loop, so an unschedule that lands before this task runs
    // keeps the notifier from starting. Once started, the current flags are reported once, which
    // lets the delegate learn the first status without waiting for a change.
    if (!watched->scheduled || !watched->reachability->startNotifier(watched->callback, loop)) return;
    if (auto flags = watched->reachability->flags()) watched->callback(*flags);
  });
  return true;
}

bool LMAReachabilityApi::unscheduleFromRunLoop(const Reference& reference, const std::shared_ptr<RunLoop>& loop) {
  auto watched = platformReference(reference);
  if (!watched || !loop) return false;
  // Cleared before the stop is queued, so a start task still waiting on the loop sees it and
  // returns. The stop is not waited for, so unscheduling returns at once from any thread.
  watched->scheduled = false;
  platform::performOn(*loop, [watched] { watched->reachability->stopNotifier(); }, platform::Wait::No);
  return true;
}

void LMAReachabilityApi::release(Reference) {
  // The reference goes with its last holder; a notifier still running is
  // stopped on its loop by the unschedule queued there.
}

// --- LMAReachabilityChecker.

std::shared_ptr<LMAReachabilityChecker> LMAReachabilityChecker::create(std::weak_ptr<LMAReachabilityDelegate> delegate,
                                                                       std::string_view host) {
  // An empty host is refused here, so every checker has a host to watch.
  if (host.empty()) {
    lmaLogError("Invalid host specified.");
    return nullptr;
  }
  // The constructor is private, so make_shared cannot reach it. Ownership still starts in a
  // shared_ptr, which weak_from_this() in start() needs.
  return std::shared_ptr<LMAReachabilityChecker>(new LMAReachabilityChecker(std::move(delegate), std::string(host)));
}

LMAReachabilityChecker::LMAReachabilityChecker(std::weak_ptr<LMAReachabilityDelegate> delegate, std::string host)
    : host_(std::move(host)), api_(std::make_shared<LMAReachabilityApi>()), delegate_(std::move(delegate)) {}

// By now no shared owner is left, so callbacks that are still queued fail their weak lock and do
// nothing.
LMAReachabilityChecker::~LMAReachabilityChecker() { stop(); }

bool LMAReachabilityChecker::start() {
  std::shared_ptr<LMAReachabilityApi> api;
  LMAReachabilityApi::Reference reference;
  {
    platform::MutexLock lock(mutex_);
    // Already watching: success with no second reference. Two racing calls reach this check under
    // the same lock, so only one creates a reference.
    if (reference_) return true;
    api = api_;
    // reference_ is set before the callback exists. reachabilityFlagsChanged drops reports while
    // reference_ is null, so it accepts them from the first one on.
    reference = api->createWithName(host_);
    if (!reference) return false;
    reference_ = reference;
  }
  // The table's operations run outside the lock: a callback may arrive
  // while they do.
  std::weak_ptr<LMAReachabilityChecker> weak = weak_from_this();
  // The reference holds this callback. Capturing the checker strongly would keep it alive from
  // inside its own reference, so it is captured weakly and a late callback after destruction is
  // dropped.
  auto onChange = [weak](ReachabilityFlags flags) {
    if (auto checker = weak.lock()) checker->reachabilityFlagsChanged(flags);
  };
  // && stops at the first failure, so a failed setCallback never schedules.
  if (api->setCallback(reference, std::move(onChange)) && api->scheduleWithRunLoop(reference, RunLoop::main())) {
    return true;
  }
  {
    platform::MutexLock lock(mutex_);
    // Cleared only if it is still ours: a stop() and a new start() on another thread may have put
    // a different reference in place meanwhile.
    if (reference_ == reference) reference_ = nullptr;
  }
  api->release(std::move(reference));
  return false;
}

void LMAReachabilityChecker::stop() {
  std::shared_ptr<LMAReachabilityApi> api;
  LMAReachabilityApi::Reference reference;
  {
    platform::MutexLock lock(mutex_);
    if (!reference_) return;
    // From here the status reads Unknown, and with reference_ null, late callbacks return early in
    // reachabilityFlagsChanged.
    status_ = LMAReachabilityStatus::Unknown;
    reference = std::exchange(reference_, nullptr);
    api = api_;
  }
  // This uses the table the reference was made with, taken under the lock, even if
  // setReachabilityApi runs right after.
  api->unscheduleFromRunLoop(reference, RunLoop::main());
  api->release(std::move(reference));
}

bool LMAReachabilityChecker::isActive() const {
  platform::MutexLock lock(mutex_);
  return reference_ != nullptr;
}

LMAReachabilityStatus LMAReachabilityChecker::reachabilityStatus() const {
  platform::MutexLock lock(mutex_);
  return status_;
}

void LMAReachabilityChecker::setDelegate(std::weak_ptr<LMAReachabilityDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

bool LMAReachabilityChecker::setReachabilityApi(std::shared_ptr<LMAReachabilityApi> api) {
  {
    platform::MutexLock lock(mutex_);
    if (!reference_) {
      // nullptr puts back a new default table.
      api_ = api ? std::move(api) : std::make_shared<LMAReachabilityApi>();
      return true;
    }
  }
  lmaLogError("Cannot change reachability API while reachability running; call stop first.");
  return false;
}

std::shared_ptr<LMAReachabilityApi> LMAReachabilityChecker::reachabilityApi() const {
  platform::MutexLock lock(mutex_);
  return api_;
}

LMAReachabilityStatus LMAReachabilityChecker::statusForFlags(ReachabilityFlags flags) {
  // Example: Reachable | ConnectionRequired | ConnectionOnTraffic | IsWWAN passes the first two
  // checks, because the connection comes up on traffic with no intervention, and gives
  // ReachableViaCellular. InterventionRequired counts only together with ConnectionRequired.
  if (!(flags & R::Reachable)) return LMAReachabilityStatus::NotReachable;
  if ((flags & R::ConnectionRequired) &&
      (!(flags & (R::ConnectionOnTraffic | R::ConnectionOnDemand)) || (flags & R::InterventionRequired))) {
    return LMAReachabilityStatus::NotReachable;
  }
  return (flags & R::IsWWAN) ? LMAReachabilityStatus::ReachableViaCellular : LMAReachabilityStatus::Reachable;
}

void LMAReachabilityChecker::reachabilityFlagsChanged(ReachabilityFlags flags) {
  // Every callback is logged, even one that leaves the status as it was.
  lmaLogInfo("Reachability flags update: %#08X", flags);
  const LMAReachabilityStatus status = statusForFlags(flags);
  std::shared_ptr<LMAReachabilityDelegate> delegate;
  {
    platform::MutexLock lock(mutex_);
    // Drops callbacks after stop() and callbacks whose flags change but whose status stays the
    // same, so the delegate sees only changes of status.
    if (!reference_ || status == status_) return;
    status_ = status;
    // The delegate is locked under the mutex but called outside it, so a delegate that queries the
    // checker does not wait on a lock this thread already holds.
    delegate = delegate_.lock();
  }
  if (delegate) delegate->reachabilityStatusChanged(*this, status);
}

}  // namespace fv
