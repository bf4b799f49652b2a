/*
 * Reports a container's saved-copy load through reporter_, which holds the caller's callback and a
 * weak reference to the container. onSuccess expands the loaded copy and takes it up while holding
 * the container's mutex. It then releases the mutex before applying the supplementals and calling
 * the callback. A copy that cannot be expanded is passed on to onFailure as IoError.
 */
#include "tagmanager/container/TAGDiskLoadCallback.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "analytics/TAGLog.h"
#include "platform/core/Mutex.h"
#include "tagmanager/container/TAGContainer.h"

namespace fv {

namespace {

// Keeps only the array entries that are TAGPSupplemental and skips any others; a resource without
// an array gives an empty list.
std::vector<std::shared_ptr<TAGPSupplemental>> diskSupplementalsOf(const TAGPSupplementedResource& resource) {
  std::vector<std::shared_ptr<TAGPSupplemental>> supplementals;
  auto array = resource.supplementalArray();
  if (!array) return supplementals;
  for (std::size_t i = 0; i < array->count(); ++i)
    if (auto supplemental = array->objectAtIndex(i).asObject<TAGPSupplemental>())
      supplementals.push_back(std::move(supplemental));
  return supplementals;
}

}  // namespace

// A failure value that no case handles maps to UnknownError.
TAGRefreshFailure TAGDiskLoadCallback::failureToRefreshFailure(TAGLoadFailure failure) {
  switch (failure) {
    case TAGLoadFailure::NotAvailable: return TAGRefreshFailure::NoSavedContainer;
    case TAGLoadFailure::IoError: return TAGRefreshFailure::IoError;
    case TAGLoadFailure::ServerError: return TAGRefreshFailure::ServerError;
  }
  return TAGRefreshFailure::UnknownError;
}

void TAGDiskLoadCallback::startLoad() { reporter_.reportBegin(); }

void TAGDiskLoadCallback::onSuccess(std::shared_ptr<TAGPResourceWithMetadata> loaded) {
  auto container = reporter_.container();
  // A container that has already gone away, or a load that returned nothing, is not reported at
  // all.
  if (!container || !loaded) return;
  std::shared_ptr<TAGContainerCallback> callback;
  std::vector<std::shared_ptr<TAGPSupplemental>> supplementals;
  bool unusable = false;
  {
    platform::MutexLock lock(container->mutex_);
    // Only a container still running its default takes up the copy. Otherwise the copy is ignored,
    // but the callback is still told of a Saved success.
    if (container->isDefault()) {
      std::shared_ptr<TAGPSupplementedResource> supplemented;
      std::shared_ptr<TAGPResource> resource;
      if (loaded->hasSupplementedResource()) {
        supplemented = loaded->supplementedResource();
        resource = supplemented->resource();
      } else {
        // A record without a supplemented resource is wrapped in a new one whose fingerprint is
        // the resource's version.
        resource = loaded->resource();
        supplemented = TAGPSupplementedResource::message();
        supplemented->setResource(resource);
        if (resource) supplemented->setFingerprint(resource->version());
      }
      try {
        if (!resource) throw std::runtime_error("the saved copy holds no resource");
        container->setupEvaluatorsWithResource(resource);
      } catch (...) {
        // Logged by the container; handled below as an unreadable copy.
        unusable = true;
      }
      if (!unusable) {
        container->lastLoadedSupplementedResource_ = supplemented;
        supplementals = diskSupplementalsOf(*supplemented);
        TAGLog::verbose("Setting refresh time to saved time: " + std::to_string(loaded->timeStamp()));
        container->setLastRefreshTime(static_cast<double>(loaded->timeStamp()));
        const double period = TAGContainer::refreshPeriodOnSuccess();
        // Delay in ms until the copy is one period old, clamped to [0, period]. For example, a
        // copy stamped 1 h ago waits the period minus 1 h, an older copy loads at once, and a
        // stamp in the future waits one full period.
        const double delay = std::clamp(container->lastRefreshTime() + period -
                                            TAGContainer::currentTimeInMilliseconds(),
                                        0.0, period);
        container->loadAfterDelay(delay);
      } else if (container->resourceStorage_) {
        container->resourceStorage_->removeResourceFromDiskInBackground();
      }
    }
    // The callback is fetched under the lock but called only after the lock is released.
    callback = reporter_.callback(*container);
  }
  if (unusable) {
    // onFailure reports IoError and, because the container is still on its default, arms a
    // download with no delay.
    onFailure(TAGLoadFailure::IoError);
    return;
  }
  container->applyLoadedSupplementals(supplementals);
  if (callback) callback->containerRefreshSuccess(container, TAGRefreshType::Saved);
}

void TAGDiskLoadCallback::onFailure(TAGLoadFailure failure) {
  auto container = reporter_.container();
  if (!container) return;
  // The callback hears the failure before the lock is taken; a container still on its default then
  // gets a download armed at once.
  if (auto callback = reporter_.callback(*container))
    callback->containerRefreshFailure(container, failureToRefreshFailure(failure), TAGRefreshType::Saved);
  platform::MutexLock lock(container->mutex_);
  if (container->isDefault()) container->loadAfterDelay(0);
}

void TAGDiskLoadCallback::close() { reporter_.close(); }

}  // namespace fv
