/*
 * Keeps one container's download settings under a single mutex and arms a one-shot timer on the
 * main run loop. When the timer fires, requestResource copies the settings, builds a fresh
 * TAGResourceLoader, remembers it weakly and starts its load on the main loop. The timer closure
 * holds only a weak reference, so it does nothing once the scheduler is gone. The load callback
 * must be set before a timer fires; the other settings may be set in any order.
 */
#include "tagmanager/container/TAGResourceLoaderScheduler.h"

#include "analytics/TAGLog.h"
#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "tagmanager/container/TAGPreviewManager.h"
#include "tagmanager/dispatch/TAGExceptionDescription.h"

namespace fv {

// The constructor is private, so only this factory can build one. Shared ownership is needed
// because loadAfterDelay calls weak_from_this.
std::shared_ptr<TAGResourceLoaderScheduler> TAGResourceLoaderScheduler::create(std::string containerId) {
  return std::shared_ptr<TAGResourceLoaderScheduler>(new TAGResourceLoaderScheduler(std::move(containerId)));
}

TAGResourceLoaderScheduler::~TAGResourceLoaderScheduler() {
  if (timer_) timer_->invalidate();
}

void TAGResourceLoaderScheduler::loadAfterDelay(std::int64_t delayMillis,
                                                std::optional<std::string> previousVersion) {
  TAGLog::verbose("scheduleTask: containerId=" + containerId_ + " delay=" +
                  platform::format("%f", static_cast<double>(delayMillis)));
  // Holding the lock while the old timer is invalidated and the new one stored means two threads
  // arming at once leave exactly one live timer.
  std::lock_guard lock(mutex_);
  if (timer_) timer_->invalidate();
  // Stored so that requestResource sends it and scheduleTimerWithDelay can re-arm with it.
  previousVersion_ = std::move(previousVersion);
  auto weak = weak_from_this();
  // Milliseconds become seconds here, so 1500 becomes 1.5.
  timer_ = platform::RunLoop::main()->schedule(platform::Duration(static_cast<double>(delayMillis) / 1000.0), [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Anything raised, such as a missing callback, is logged here and does not reach the run loop.
    try {
      self->requestResource();
    } catch (...) {
      TAGLog::error(descriptionOfCurrentException());
    }
  });
}

void TAGResourceLoaderScheduler::scheduleTimerWithDelay(std::int64_t delayMillis) {
  // The copy is taken under the lock, which is released before loadAfterDelay takes the same lock.
  std::optional<std::string> previousVersion;
  {
    std::lock_guard lock(mutex_);
    previousVersion = previousVersion_;
  }
  loadAfterDelay(delayMillis, std::move(previousVersion));
}

// Unlike close(), this leaves a download that is already running alone.
void TAGResourceLoaderScheduler::cancelTimer() {
  std::lock_guard lock(mutex_);
  if (timer_) timer_->invalidate();
  timer_.reset();
}

void TAGResourceLoaderScheduler::close() {
  std::shared_ptr<TAGResourceLoader> loader;
  {
    // The loader is taken out under the lock and cancelled after the lock is released.
    std::lock_guard lock(mutex_);
    if (timer_) timer_->invalidate();
    timer_.reset();
    loader = loader_.lock();
    loader_.reset();
  }
  // A download runs on the main loop; it is cancelled there.
  if (!loader) return;
  if (platform::RunLoop::isMainThread()) {
    loader->cancel();
  } else {
    platform::RunLoop::main()->post([loader] { loader->cancel(); });
  }
}

void TAGResourceLoaderScheduler::requestResource() {
  // Every setting is copied under one lock, so a download uses one consistent set even while
  // setters run on other threads.
  std::shared_ptr<TAGNetworkLoadCallbackBase> callback;
  std::optional<std::string> address, pathAndQuery, previousVersion;
  {
    std::lock_guard lock(mutex_);
    callback = loadCallback_;
    address = ctfeServerAddress_;
    pathAndQuery = ctfeUrlPathAndQuery_;
    previousVersion = previousVersion_;
  }
  // This is raised before any loader is built. Through the timer it is only logged; a direct call
  // passes it to the caller.
  if (!callback)
    throw platform::Exception("IllegalStateException", "Callback must be set before scheduleTaskWithDelay is called.");
  auto loader = TAGResourceLoader::create(containerId_);
  loader->setCallback(std::move(callback));
  // Without an address the loader keeps its own default server.
  if (address) {
    TAGLog::debug("Setting CTFE server address to " + *address);
    loader->setCtfeServerAddress(*address);
  }
  // The path can carry preview credentials, so only its redacted form is logged.
  if (pathAndQuery) TAGLog::debug("Setting CTFE url path to " + TAGPreviewManager::redactPreviewAuth(*pathAndQuery));
  // This is passed even when empty, so the loader falls back to its default path.
  loader->setCtfeUrlPathAndQuery(std::move(pathAndQuery));
  loader->setPreviousVersion(std::move(previousVersion));
  {
    std::lock_guard lock(mutex_);
    // The scheduler keeps only a weak reference, so close() can cancel the loader while it exists
    // without keeping it alive.
    loader_ = loader;
  }
  loader->loadResourceAsync(platform::RunLoop::main());
}

void TAGResourceLoaderScheduler::setLoadCallback(std::shared_ptr<TAGNetworkLoadCallbackBase> callback) {
  std::lock_guard lock(mutex_);
  loadCallback_ = std::move(callback);
}

void TAGResourceLoaderScheduler::setCtfeServerAddress(std::optional<std::string> address) {
  std::lock_guard lock(mutex_);
  ctfeServerAddress_ = std::move(address);
}

void TAGResourceLoaderScheduler::setCtfeUrlPathAndQuery(std::optional<std::string> pathAndQuery) {
  std::lock_guard lock(mutex_);
  ctfeUrlPathAndQuery_ = std::move(pathAndQuery);
}

void TAGResourceLoaderScheduler::setPreviousVersion(std::optional<std::string> previousVersion) {
  std::lock_guard lock(mutex_);
  previousVersion_ = std::move(previousVersion);
}

}  // namespace fv
