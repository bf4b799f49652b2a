/*
 * Applies the outcome of each download to its container. On success, under the container's lock,
 * it builds a new supplemented record from the reply or from what is already in force, stamps the
 * time, saves the record unless the container is previewed, and arms the next download. The
 * supplementals and the caller's callback run after the lock is released. A reply that brings no
 * resource when only the packaged default is in force is handed to onFailure as a server error. A
 * failure arms the next download and reports with the mapped refresh failure.
 */
#include "tagmanager/container/TAGNetworkLoadCallback.h"

#include <vector>

#include "analytics/TAGLog.h"
#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "tagmanager/container/TAGContainer.h"
#include "tagmanager/container/TAGPreviewManager.h"

namespace fv {

// Maps the three codes to NoNetwork, NetworkError and ServerError; any other value falls through
// to UnknownError.
TAGRefreshFailure TAGNetworkLoadCallback::failureToRefreshFailure(TAGLoadFailure failure) {
  switch (failure) {
    case TAGLoadFailure::NotAvailable: return TAGRefreshFailure::NoNetwork;
    case TAGLoadFailure::IoError: return TAGRefreshFailure::NetworkError;
    case TAGLoadFailure::ServerError: return TAGRefreshFailure::ServerError;
  }
  return TAGRefreshFailure::UnknownError;
}

void TAGNetworkLoadCallback::startLoad() { reporter_.reportBegin(); }

void TAGNetworkLoadCallback::onSuccess(std::shared_ptr<TAGPSupplementedResource> loaded) {
  auto container = reporter_.container();
  // The container is held weakly; if it is gone or the reply is null, nothing is applied or
  // reported.
  if (!container || !loaded) return;
  std::shared_ptr<TAGContainerCallback> callback;
  std::vector<std::shared_ptr<TAGPSupplemental>> supplementals;
  bool nothingInForce = false;
  {
    platform::MutexLock lock(container->mutex_);
    // A new record each time: the one saved last may still be written out
    // on a background queue.
    auto next = TAGPSupplementedResource::message();
    // The reply's resource replaces the evaluators; a reply without one keeps the resource already
    // loaded.
    if (loaded->hasResource()) {
      container->setupEvaluatorsWithResource(loaded->resource());
      next->setResource(loaded->resource());
    } else if (container->lastLoadedSupplementedResource_->hasResource()) {
      next->setResource(container->lastLoadedSupplementedResource_->resource());
    } else {
      // Nothing but the packaged default is in force: the reply is of no use.
      nothingInForce = true;
    }
    if (!nothingInForce) {
      auto array = loaded->supplementalArray();
      // A non-empty supplemental array from the reply replaces the one in force; an empty or
      // missing array keeps the last one. Entries that are not TAGPSupplemental are skipped when
      // collecting them to apply.
      if (array && array->count() > 0) {
        next->setSupplementalArray(array);
        for (std::size_t i = 0; i < array->count(); ++i)
          if (auto supplemental = array->objectAtIndex(i).asObject<TAGPSupplemental>())
            supplementals.push_back(std::move(supplemental));
      } else {
        next->setSupplementalArray(container->lastLoadedSupplementedResource_->supplementalArray());
      }
      container->setLastRefreshTime(TAGContainer::currentTimeInMilliseconds());
      // The reply's fingerprint is kept if it is non-empty; otherwise the version of the resource
      // in force is used. For example, an empty fingerprint and version "3" keep "3".
      next->setFingerprint(loaded->fingerprint().empty() ? next->resource()->version() : loaded->fingerprint());
      container->lastLoadedSupplementedResource_ = next;
      TAGLog::verbose(
          platform::format("Setting refresh time to current time: %f", container->lastRefreshTime()));
      if (!TAGPreviewManager::instance().isPreviewingContainer(container->containerId()))
        container->saveResourceToDisk(next);
      container->loadAfterDelay(TAGContainer::refreshPeriodOnSuccess());
      // The callback is taken under the lock but called only after the lock is released.
      callback = reporter_.callback(*container);
    }
  }
  if (nothingInForce) {
    // onFailure is called after the block so that it takes the container's lock afresh and arms
    // the 1-hour retry.
    onFailure(TAGLoadFailure::ServerError);
    return;
  }
  container->applyLoadedSupplementals(supplementals);
  if (callback) callback->containerRefreshSuccess(container, TAGRefreshType::Network);
}

void TAGNetworkLoadCallback::onFailure(TAGLoadFailure failure) {
  auto container = reporter_.container();
  if (!container) return;
  std::shared_ptr<TAGContainerCallback> callback;
  {
    platform::MutexLock lock(container->mutex_);
    // The retry is armed even when no callback is left to hear the failure.
    container->loadAfterDelay(TAGContainer::refreshPeriodOnFailure());
    callback = reporter_.callback(*container);
  }
  if (callback)
    callback->containerRefreshFailure(container, failureToRefreshFailure(failure), TAGRefreshType::Network);
}

void TAGNetworkLoadCallback::close() { reporter_.close(); }

}  // namespace fv
