/*
 * Opens a container for an opener and makes sure every notifier waiting on the same id is told
 * exactly once. openWithRefreshType() looks the id up in the tag manager under the process-wide
 * pending table's lock. If it is missing, it opens it with a waiter, records the notifier in the
 * table and schedules a time-out on the main loop. If it is present and still waited for, the
 * notifier joins that wait. Otherwise the notifier is told at once. callNotifiers() is reached by
 * a waiter's load event or by the time-out. Whichever comes first drains the id's table entry, and
 * later calls do nothing.
 */
#include "tagmanager/container/TAGContainerOpener.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "analytics/TAGLog.h"
#include "platform/runtime/RunLoop.h"
#include "tagmanager/container/TAGContainer.h"
#include "tagmanager/container/TAGContainerFuture.h"
#include "tagmanager/container/TAGManager.h"

namespace fv {

namespace {

using PendingNotifiers = std::vector<std::shared_ptr<TAGContainerOpenerNotifier>>;

// The notifiers still waiting for each id, with their lock. Recursive, so
// that a load event delivered while the container is being opened under
// this lock cannot deadlock the opener. Never destroyed: deliveries may
// come from the tag manager's threads while the process exits.
struct PendingTable {
  std::recursive_mutex mutex;
  std::map<std::string, PendingNotifiers> byId;
};

PendingTable& pendingTable() {
  static auto* table = new PendingTable();
  return *table;
}

// Time-outs at or above this are taken to be milliseconds by mistake.
constexpr double kOpenerExcessiveTimeout = 100.0;
// Twelve hours: a resource refreshed longer ago is not fresh.
constexpr double kOpenerFreshnessMillis = TAGContainer::refreshPeriodOnSuccess();

}  // namespace

std::shared_ptr<TAGContainerFuture> TAGContainerOpener::openContainerWithId(
    const std::optional<std::string>& containerId, const std::shared_ptr<TAGManager>& tagManager,
    TAGOpenType openType, std::optional<double> timeout) {
  if (!containerId) {
    TAGLog::error("containerId must be non-nil");
    return nullptr;
  }
  if (!tagManager) {
    TAGLog::error("tagManager must be non-nil");
    return nullptr;
  }
  // Returned before any delivery; the notifier fills it later, possibly on another thread.
  auto future = std::make_shared<TAGContainerFutureImpl>();
  openContainerWithId(containerId, tagManager, openType, timeout, std::make_shared<TAGFutureNotifier>(future));
  return future;
}

void TAGContainerOpener::openContainerWithId(const std::optional<std::string>& containerId,
                                             const std::shared_ptr<TAGManager>& tagManager, TAGOpenType openType,
                                             std::optional<double> timeout,
                                             std::shared_ptr<TAGContainerOpenerNotifier> notifier) {
  if (!containerId) {
    TAGLog::error("containerId must be non-nil");
    return;
  }
  if (!tagManager) {
    TAGLog::error("tagManager must be non-nil");
    return;
  }
  if (!notifier) {
    TAGLog::error("notifier must be non-nil");
    return;
  }
  auto opener = create(*containerId, tagManager, timeout, std::move(notifier));
  // Every open type other than PreferNonDefault, even a value outside the enum, is treated as
  // PreferFresh.
  opener->openWithRefreshType(openType == TAGOpenType::PreferNonDefault ? TAGOpenType::PreferNonDefault
                                                                        : TAGOpenType::PreferFresh);
}

std::shared_ptr<TAGContainerOpener> TAGContainerOpener::create(std::string containerId,
                                                               std::shared_ptr<TAGManager> tagManager,
                                                               std::optional<double> timeout,
                                                               std::shared_ptr<TAGContainerOpenerNotifier> notifier) {
  // With no time-out this gives 2.0 s; a time-out of 150 logs the warning below but the opener
  // still waits 150 s.
  const double seconds = timeout.value_or(defaultTimeout());
  if (seconds >= kOpenerExcessiveTimeout)
    TAGLog::warning("Excessive timeout detected (" + std::to_string(seconds) + "). Timeout should be in seconds.");
  // Built with new because the constructor is private and unreachable from make_shared.
  return std::shared_ptr<TAGContainerOpener>(
      new TAGContainerOpener(std::move(containerId), std::move(tagManager), seconds, std::move(notifier)));
}

TAGContainerOpener::TAGContainerOpener(std::string containerId, std::shared_ptr<TAGManager> tagManager,
                                       double timeout, std::shared_ptr<TAGContainerOpenerNotifier> notifier)
    : containerId_(std::move(containerId)),
      tagManager_(std::move(tagManager)),
      timeout_(timeout),
      notifier_(std::move(notifier)) {}

bool TAGContainerOpener::haveNotified() const {
  std::lock_guard lock(mutex_);
  return haveNotified_;
}

std::shared_ptr<TAGContainer> TAGContainerOpener::container() const {
  std::lock_guard lock(mutex_);
  return container_.lock();
}

void TAGContainerOpener::openWithRefreshType(TAGOpenType openType) {
  // Taken before any work, so that it serves both as the freshness cutoff and as the start from
  // which time already spent is taken off the time-out.
  const double startMillis = TAGContainer::currentTimeInMilliseconds();
  // Taken out first, so that the table's lock and the opener's are never
  // held together.
  std::shared_ptr<TAGContainerOpenerNotifier> notifier;
  {
    std::lock_guard lock(mutex_);
    // A second call on the same opener therefore gets a null notifier, which is neither added to
    // the table nor called.
    notifier = std::exchange(notifier_, nullptr);
  }
  std::shared_ptr<TAGContainer> container;
  std::shared_ptr<TAGContainerOpenerNotifier> notifyNow;
  bool opened = false;
  {
    auto& table = pendingTable();
    std::lock_guard tableLock(table.mutex);
    // Lookup and open happen under the table's lock, so two openers of one id cannot both open it;
    // the second sees the container and joins the first one's wait.
    container = tagManager_->getContainerById(containerId_);
    if (!container) {
      std::shared_ptr<TAGContainerCallback> waiter;
      if (openType == TAGOpenType::PreferNonDefault)
        waiter = std::make_shared<TAGWaitForNonDefaultRefresh>(shared_from_this());
      else
        waiter = std::make_shared<TAGWaitForFresh>(shared_from_this(), startMillis - kOpenerFreshnessMillis);
      // The entry must exist before the open, because a load event delivered during
      // openContainerById on this thread reenters through callNotifiers and looks the entry up
      // under the same recursive lock.
      table.byId[containerId_] = PendingNotifiers{std::move(notifier)};
      try {
        container = tagManager_->openContainerById(containerId_, std::move(waiter));
      } catch (...) {
        // Nothing was opened: later openers of the id must not join a wait
        // that will never end.
        table.byId.erase(containerId_);
        throw;
      }
      // Opened meanwhile without an opener: wait on that one until the time-out.
      if (!container) container = tagManager_->getContainerById(containerId_);
      // Only the opener that opened the container schedules a time-out; openers that join rely on
      // its waiter or its timer.
      opened = true;
    } else if (auto pending = table.byId.find(containerId_); pending != table.byId.end()) {
      // The joined notifier is told by the first opener's delivery, with that opener's container.
      if (notifier) pending->second.push_back(std::move(notifier));
    } else {
      // No wait is pending and the container exists, so there is nothing to wait for.
      notifyNow = std::move(notifier);
    }
  }
  {
    std::lock_guard lock(mutex_);
    container_ = container;
  }

  if (notifyNow) notifyNow->containerAvailable(container);
  if (opened) {
    const double spentSeconds = (TAGContainer::currentTimeInMilliseconds() - startMillis) / 1000.0;
    // For example, a 2.0 s time-out with 500 ms spent opening schedules the timer in 1.5 s; 3 s
    // spent gives 0, so it fires on the main loop's next turn.
    const double delay = std::max(0.0, timeout_ - spentSeconds);
    // The main loop, not the caller's: it is where the load events arrive
    // and it always runs, so the time-out ends the wait from any thread.
    platform::RunLoop::main()->schedule(platform::Duration(delay),
                                        [self = shared_from_this(), container] { self->handleTimer(container); });
  }
}

void TAGContainerOpener::callNotifiers(const std::shared_ptr<TAGContainer>& container) {
  {
    std::lock_guard lock(mutex_);
    // A waiter's event and the timer can both arrive; only the first goes on, and the other
    // returns here.
    if (haveNotified_) return;
    haveNotified_ = true;
  }
  PendingNotifiers notifiers;
  {
    auto& table = pendingTable();
    std::lock_guard tableLock(table.mutex);
    if (auto pending = table.byId.find(containerId_); pending != table.byId.end()) {
      // The list is moved out and the entry erased, so a later opener of the id starts a new wait
      // instead of joining one that has ended. The notifiers are then called after the lock is
      // released.
      notifiers = std::move(pending->second);
      table.byId.erase(pending);
    }
  }
  for (const auto& notifier : notifiers)
    if (notifier) notifier->containerAvailable(container);
}

void TAGContainerOpener::handleTimer(const std::shared_ptr<TAGContainer>& container) { callNotifiers(container); }

void TAGOpenerWaiter::containerRefreshFailure(const std::shared_ptr<TAGContainer>& container, TAGRefreshFailure,
                                              TAGRefreshType refreshType) {
  // A failed saved-copy load is ignored because a download follows it; a failed download delivers
  // whatever the container holds.
  if (refreshType == TAGRefreshType::Network) deliver(container);
}

void TAGWaitForNonDefaultRefresh::containerRefreshSuccess(const std::shared_ptr<TAGContainer>& container,
                                                          TAGRefreshType) {
  // Any successful load, from the saved copy or the network, counts as better than the default.
  deliver(container);
}

bool TAGWaitForFresh::isFresh(const TAGContainer& container) const {
  // The comparison is strict: a resource refreshed exactly at the cutoff is not fresh.
  return oldestTimeToBeFresh_ < container.lastRefreshTime();
}

void TAGWaitForFresh::containerRefreshSuccess(const std::shared_ptr<TAGContainer>& container,
                                              TAGRefreshType refreshType) {
  // A successful download always delivers; a saved copy delivers only if it is fresh.
  if (refreshType == TAGRefreshType::Network || isFresh(*container)) deliver(container);
}

}  // namespace fv
