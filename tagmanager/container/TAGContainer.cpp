/*
 * Holds a rule runtime built from a container resource and answers typed macro values and tag
 * evaluations through it. create() puts an initial resource in force before returning, and
 * loadWithCallback() then wires the disk and network load callbacks and a download scheduler and
 * starts the background disk load. State is split over four locks: the recursive mutex_ for load
 * state, runtimeMutex_ for the runtime and its version, handlersMutex_ for the handler tables, and
 * pathMutex_ for the preview path. Getters and evaluateTags() copy the runtime pointer under its
 * lock and then use it unlocked. refresh() rate-limits downloads with a token bucket, and close()
 * tears the load state down and leaves the manager once.
 */
#include "tagmanager/container/TAGContainer.h"

#include <algorithm>
#include <cmath>

#include "analytics/TAGLog.h"
#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "tagmanager/container/TAGManager.h"
#include "tagmanager/container/TAGDiskLoadCallback.h"
#include "tagmanager/container/TAGNetworkLoadCallback.h"
#include "tagmanager/container/TAGPreviewManager.h"
#include "tagmanager/container/TAGResourceLoaderScheduler.h"
#include "tagmanager/container/TAGResourceStorageImpl.h"
#include "tagmanager/dispatch/TAGExceptionDescription.h"
#include "tagmanager/evaluation/TAGRuntime.h"
#include "tagmanager/resource/TAGResourceUtil.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {

namespace {

// A null manager gives a null data layer, so a container can still be built without one.
std::shared_ptr<TAGDataLayer> dataLayerOfManager(const std::shared_ptr<TAGManager>& manager) {
  return manager ? manager->dataLayer() : nullptr;
}

// The value of the macro `key` in force, converted by `convert`; the
// default (after an error line naming `method`) when closed or on a throw.
template <class Convert>
TAGObject containerValueForKey(const std::shared_ptr<TAGRuntime>& runtime, std::string_view key,
                               std::string_view method, const TAGObject& fallback, Convert convert) {
  // The runtime is null after close(), which publishes a null runtime.
  if (!runtime) {
    TAGLog::error(std::string(method) + " called for closed container");
    return fallback;
  }
  try {
    auto result = runtime->evaluateMacroReference(key);
    // A missing result is handed to `convert` as nullptr, so the conversion picks the value for an
    // unknown macro, not this template.
    return convert(result ? result->value() : nullptr);
  } catch (...) {
    TAGLog::error("Calling " + std::string(method) + " threw an exception: " + descriptionOfCurrentException() +
                  " Returning default value.");
    return fallback;
  }
}

}  // namespace

// ------------------------------------------------------------------- Creation

std::shared_ptr<TAGContainer> TAGContainer::create(std::string containerId,
                                                   const std::shared_ptr<TAGManager>& tagManager) {
  // The storage is keyed by the same id as the container.
  auto storage = TAGResourceStorageImpl::create(containerId);
  return create(std::move(containerId), tagManager, std::move(storage));
}

std::shared_ptr<TAGContainer> TAGContainer::create(std::string containerId,
                                                   const std::shared_ptr<TAGManager>& tagManager,
                                                   std::shared_ptr<TAGResourceStorage> resourceStorage) {
  // The constructor is private, so make_shared cannot be used. createInitialContainer() runs only
  // after a shared_ptr owns the object, because setupEvaluatorsWithExpandedResource() needs
  // weak_from_this(), which is empty inside the constructor.
  std::shared_ptr<TAGContainer> container(
      new TAGContainer(std::move(containerId), tagManager, std::move(resourceStorage)));
  container->createInitialContainer();
  return container;
}

TAGContainer::TAGContainer(std::string containerId, const std::shared_ptr<TAGManager>& tagManager,
                           std::shared_ptr<TAGResourceStorage> resourceStorage)
    : containerId_(std::move(containerId)),
      tagManager_(tagManager),
      dataLayer_(dataLayerOfManager(tagManager)),
      resourceStorage_(std::move(resourceStorage)),
      lastLoadedSupplementedResource_(TAGPSupplementedResource::message()) {}

TAGContainer::~TAGContainer() = default;

// The container file comes first, then the plist, then the JSON file. An invalid container-file
// resource throws out of setupEvaluatorsWithResource() and so out of create(), instead of falling
// through to the other files.
void TAGContainer::createInitialContainer() {
  std::shared_ptr<TAGResourceStorage> storage = resourceStorage();
  if (storage) {
    if (auto resource = storage->loadResourceFromContainerFile(containerId_)) {
      setupEvaluatorsWithResource(resource);
      return;
    }
    if (auto expanded = storage->loadExpandedResourceFromPlistFile(containerId_)) {
      setupEvaluatorsWithExpandedResource(std::move(expanded));
      return;
    }
    if (auto expanded = storage->loadExpandedResourceFromJsonFile(containerId_)) {
      setupEvaluatorsWithExpandedResource(std::move(expanded));
      return;
    }
  }
  TAGLog::error("No default container found; creating an empty container.");
  // An empty expanded resource still yields a runtime, so a container that has never been closed
  // has a non-null runtime.
  setupEvaluatorsWithExpandedResource(TAGExpandedResource::builder().build());
}

// -------------------------------------------------------------------- Values

bool TAGContainer::booleanForKey(std::string_view key) const {
  // The TAGObject comes back from the conversion or the fallback, and asBool() extracts the plain
  // value. The three getters below follow the same shape.
  return containerValueForKey(runtime(), key, "booleanForKey", TAGTypes::defaultBoolean(), [](const auto& value) {
           return TAGTypes::valueToBoolean(value);
         })
      ->asBool();
}

double TAGContainer::doubleForKey(std::string_view key) const {
  return containerValueForKey(runtime(), key, "doubleForKey", TAGTypes::defaultDouble(), [](const auto& value) {
           return TAGTypes::valueToDouble(value);
         })
      ->asDouble();
}

std::int64_t TAGContainer::int64ForKey(std::string_view key) const {
  return containerValueForKey(runtime(), key, "int64ForKey", TAGTypes::defaultInt64(), [](const auto& value) {
           return TAGTypes::valueToInt64(value);
         })
      ->asInt();
}

std::string TAGContainer::stringForKey(std::string_view key) const {
  return containerValueForKey(runtime(), key, "stringForKey", TAGTypes::defaultString(), [](const auto& value) {
           return TAGTypes::valueToString(value);
         })
      ->asString();
}

// ---------------------------------------------------------------- Life cycle

bool TAGContainer::isDefaultContainerRefreshMode() const {
  auto manager = tagManager();
  // A manager that is gone or null counts as not being in default-container mode.
  return manager && manager->refreshMode() == TAGRefreshMode::DefaultContainer;
}

void TAGContainer::loadWithCallback(std::shared_ptr<TAGContainerCallback> callback) {
  loadWithCallback(std::move(callback), TAGResourceLoaderScheduler::create(containerId_));
}

void TAGContainer::loadWithCallback(std::shared_ptr<TAGContainerCallback> callback,
                                    std::shared_ptr<TAGResourceLoaderScheduler> scheduler) {
  std::shared_ptr<TAGResourceStorage> storage;
  {
    // mutex_ is recursive. Methods called while it is held, such as
    // isDefaultContainerRefreshMode() here or useAvailableTokenWithCurrentTime() from refresh(),
    // may take it again.
    std::lock_guard lock(mutex_);
    // A non-null disk callback marks the container as loaded. It is set before the mode check, so
    // a second call raises even in default-container mode.
    if (diskLoadCallback_)
      throw platform::Exception(kContainerAlreadyLoadedException, "Container already loaded: container Id:" + containerId_);
    diskLoadCallback_ = std::make_shared<TAGDiskLoadCallback>(callback, weak_from_this());
    if (isDefaultContainerRefreshMode()) {
      TAGLog::info("Container is in DEFAULT_CONTAINER mode. Use default container.");
      // In this mode no storage callback or scheduler is installed, so networkLoadScheduler_ stays
      // null and loadAfterDelay() does nothing later.
      return;
    }
    // The callback is installed before the disk load starts, so the background load has somewhere
    // to deliver its result.
    if (resourceStorage_) resourceStorage_->setLoadCallback(diskLoadCallback_);
    networkLoadCallback_ = std::make_shared<TAGNetworkLoadCallback>(callback, weak_from_this());
    scheduler->setLoadCallback(networkLoadCallback_);
    auto& preview = TAGPreviewManager::instance();
    if (preview.isPreviewingContainer(containerId_)) {
      auto path = preview.ctfeUrlPath();
      {
        // pathMutex_ is taken inside mutex_ here, which matches its role as a leaf lock.
        std::lock_guard pathLock(pathMutex_);
        ctfeUrlPathAndQuery_ = path;
      }
      scheduler->setCtfeUrlPathAndQuery(std::move(path));
    }
    if (ctfeServerAddress_) scheduler->setCtfeServerAddress(ctfeServerAddress_);
    networkLoadScheduler_ = std::move(scheduler);
    // The storage is copied so the background load is started after the container's lock is
    // released.
    storage = resourceStorage_;
  }
  if (storage) storage->loadResourceFromDiskInBackground();
}

void TAGContainer::refresh() {
  // The lock is held for the whole refresh, and the nested token and load calls retake it
  // recursively.
  std::lock_guard lock(mutex_);
  try {
    if (!runtime()) {
      TAGLog::warning("refresh called for closed container");
      return;
    }
    if (isDefaultContainerRefreshMode()) {
      TAGLog::warning("Container is in DEFAULT_CONTAINER mode. Refresh request is ignored.");
      return;
    }
    const double now = currentTimeInMilliseconds();
    // For example, a first refresh, with no earlier call time recorded, takes a token straight
    // from the initial 30.
    if (useAvailableTokenWithCurrentTime(now)) {
      TAGLog::verbose("Container refresh requested.");
      loadAfterDelay(0);
      // The time is recorded only for accepted refreshes, so both the burst gap and the token
      // refill count from the last accepted refresh.
      setLastRefreshMethodCalledTime(now);
    } else {
      TAGLog::verbose("Container refresh was called too often. Ignored.");
    }
  } catch (...) {
    TAGLog::error("Calling refresh threw an exception: " + descriptionOfCurrentException());
  }
}

bool TAGContainer::useAvailableTokenWithCurrentTime(double nowMillis) {
  std::lock_guard lock(mutex_);
  const double lastCalled = lastRefreshMethodCalledTime();
  // Zero means no refresh has been accepted yet, so the burst gap and the refill are skipped.
  if (lastCalled != 0) {
    const double elapsed = nowMillis - lastCalled;
    // For example, a call 3,000 ms after the last accepted refresh is rejected without touching
    // the tokens.
    if (elapsed < minimumRefreshPeriodInBurstMode()) return false;
    if (numTokens_ < maximumTokenCount()) {
      // Compared as doubles first: a long pause must not overflow the count.
      const double earned = std::floor(elapsed / minimumRefreshPeriod());
      // For example, with 28 tokens and 1,900,000 ms elapsed, earned is floor(1,900,000 / 900,000)
      // = 2 and room is 2, so the count becomes 30 and then 29 after this call.
      const double room = static_cast<double>(maximumTokenCount() - numTokens_);
      numTokens_ += static_cast<std::uint32_t>(std::min(earned, room));
    }
    if (numTokens_ == 0) return false;
  }
  --numTokens_;
  return true;
}

void TAGContainer::close() {
  try {
    std::shared_ptr<TAGResourceLoaderScheduler> scheduler;
    std::shared_ptr<TAGDiskLoadCallback> diskCallback;
    std::shared_ptr<TAGNetworkLoadCallback> networkCallback;
    bool wasOpen = false;
    {
      std::lock_guard lock(mutex_);
      // exchange returns the old flag, so wasOpen is true only for the first close.
      wasOpen = !std::exchange(closed_, true);
      scheduler = std::exchange(networkLoadScheduler_, nullptr);
      if (scheduler) scheduler->close();
      // With the storage gone, saveResourceToDisk() saves nothing and a later load skips the disk.
      resourceStorage_.reset();
      diskCallback = std::exchange(diskLoadCallback_, nullptr);
      networkCallback = std::exchange(networkLoadCallback_, nullptr);
      if (diskCallback) diskCallback->close();
      if (networkCallback) networkCallback->close();
      // A null runtime makes the getters return defaults, makes evaluateTags() and
      // setSupplementals() do nothing, and makes refresh() warn. resourceVersion_ is left as it
      // was.
      publishRuntime(nullptr);
    }
    // The manager's lock is taken only after the container's is released:
    // the manager holds its own while it reaches into containers.
    // A second close must not remove a new container opened under the id.
    if (!wasOpen) return;
    // The manager is held weakly, so nothing is removed if it is already gone.
    if (auto manager = tagManager()) manager->removeContainerById(containerId_);
  } catch (...) {
    TAGLog::error("Calling close threw an exception: " + descriptionOfCurrentException());
  }
}

void TAGContainer::loadAfterDelay(double delayMillis) {
  std::lock_guard lock(mutex_);
  if (isDefaultContainerRefreshMode() || !networkLoadScheduler_) return;
  // NaN and negative delays become 0, and the upper cap keeps the int64 cast defined. For example,
  // -5 becomes 0 and 1e20 becomes 9e15.
  const double bounded = std::clamp(std::isnan(delayMillis) ? 0.0 : delayMillis, 0.0, 9.0e15);
  std::optional<std::string> fingerprint;
  // The fingerprint is passed only when the last loaded resource carries one; otherwise the
  // scheduler receives an empty optional.
  if (lastLoadedSupplementedResource_->hasFingerprint()) fingerprint = lastLoadedSupplementedResource_->fingerprint();
  networkLoadScheduler_->loadAfterDelay(static_cast<std::int64_t>(bounded), std::move(fingerprint));
}

void TAGContainer::saveResourceToDisk(std::shared_ptr<TAGPSupplementedResource> resource) {
  std::lock_guard lock(mutex_);
  // The timestamp is the last refresh time, not the current clock, so a container that has never
  // refreshed saves 0.
  const double refreshTime = lastRefreshTime();
  TAGLog::verbose(platform::format("Saving resource to disk with timestamp of %f", refreshTime));
  auto record = TAGPResourceWithMetadata::message();
  // Value::asInt truncates and saturates, where a plain conversion of an
  // out-of-range double would be undefined.
  record->setTimeStamp(platform::Value(refreshTime).asInt());
  // The record carries an empty TAGPResource next to the supplemented resource.
  record->setResource(TAGPResource::message());
  record->setSupplementedResource(std::move(resource));
  if (resourceStorage_) resourceStorage_->saveResourceToDiskInBackground(std::move(record));
}

void TAGContainer::setupEvaluatorsWithResource(const std::shared_ptr<TAGPResource>& resource) {
  std::shared_ptr<TAGExpandedResource> expanded;
  try {
    // A null resource is turned into the invalid-resource exception, so it is logged the same way,
    // as "(null)".
    if (!resource) throw platform::Exception(std::string(TAGResourceUtil::kInvalidResourceException), "no resource");
    expanded = TAGResourceUtil::expandResource(*resource);
  } catch (const platform::Exception& exception) {
    // Only invalid-resource exceptions are logged, and every platform::Exception is rethrown.
    // Exceptions of other types pass through unlogged. In all of these cases the runtime in force
    // is left unchanged.
    if (exception.name() == TAGResourceUtil::kInvalidResourceException)
      TAGLog::error("Not loading resource: " + (resource ? resource->description() : std::string("(null)")) +
                    " because it is invalid: " + exception.reason());
    throw;
  }
  setupEvaluatorsWithExpandedResource(std::move(expanded));
}

void TAGContainer::setupEvaluatorsWithExpandedResource(std::shared_ptr<TAGExpandedResource> resource) {
  // A null resource keeps the current runtime.
  if (!resource) return;
  std::string version = resource->version();
  auto self = weak_from_this();
  // The runtime is built before runtimeMutex_ is taken, so the lock covers only the swap. Readers
  // still holding the old pointer keep it alive.
  auto runtime = TAGRuntime::runtimeWithResource(std::move(resource), dataLayer_,
                                                 std::make_shared<TAGFunctionCallMacroHandlerAdapter>(self),
                                                 std::make_shared<TAGFunctionCallTagHandlerAdapter>(self));
  std::lock_guard lock(runtimeMutex_);
  // The version and the runtime are swapped under one lock, so resourceVersion() matches the
  // runtime that runtime() returns.
  resourceVersion_ = std::move(version);
  runtime_ = std::move(runtime);
}

void TAGContainer::publishRuntime(std::shared_ptr<TAGRuntime> runtime) {
  std::lock_guard lock(runtimeMutex_);
  runtime_ = std::move(runtime);
}

void TAGContainer::setSupplementals(const std::vector<std::shared_ptr<TAGPSupplemental>>& supplementals) {
  if (auto current = runtime()) current->setSupplementals(supplementals);
}

void TAGContainer::applyLoadedSupplementals(const std::vector<std::shared_ptr<TAGPSupplemental>>& supplementals) {
  // An empty list is skipped. Any exception from the push is logged here and not propagated.
  if (supplementals.empty()) return;
  try {
    setSupplementals(supplementals);
  } catch (...) {
    TAGLog::error("Applying the loaded supplementals threw an exception: " + descriptionOfCurrentException());
  }
}

double TAGContainer::currentTimeInMilliseconds() {
  // Converts the clock's seconds since 1970 to milliseconds.
  return platform::Clock::current()->now().secondsSince1970 * 1000.0;
}

// ------------------------------------------------------------ Tags, handlers

void TAGContainer::evaluateTags(std::string_view eventName) {
  if (auto current = runtime()) current->evaluateTags(eventName);
}

void TAGContainer::registerFunctionCallTagHandler(std::shared_ptr<TAGFunctionCallTagHandler> handler,
                                                  const std::string& tagName) {
  std::lock_guard lock(handlersMutex_);
  // Registering a name again replaces the earlier handler. A null handler is stored as is and
  // looks the same as no handler on lookup.
  functionCallTagHandlers_[tagName] = std::move(handler);
}

void TAGContainer::registerFunctionCallMacroHandler(std::shared_ptr<TAGFunctionCallMacroHandler> handler,
                                                    const std::string& macroName) {
  std::lock_guard lock(handlersMutex_);
  functionCallMacroHandlers_[macroName] = std::move(handler);
}

std::shared_ptr<TAGFunctionCallTagHandler> TAGContainer::functionCallTagHandlerForTag(
    const std::string& tagName) const {
  std::lock_guard lock(handlersMutex_);
  auto found = functionCallTagHandlers_.find(tagName);
  // The handler is returned as a shared pointer copy, so callers use it after handlersMutex_ is
  // released.
  return found == functionCallTagHandlers_.end() ? nullptr : found->second;
}

std::shared_ptr<TAGFunctionCallMacroHandler> TAGContainer::functionCallMacroHandlerForMacro(
    const std::string& macroName) const {
  std::lock_guard lock(handlersMutex_);
  auto found = functionCallMacroHandlers_.find(macroName);
  return found == functionCallMacroHandlers_.end() ? nullptr : found->second;
}

// ---------------------------------------------------------------- Properties

std::optional<std::string> TAGContainer::ctfeServerAddress() const {
  std::lock_guard lock(mutex_);
  return ctfeServerAddress_;
}

void TAGContainer::setCtfeServerAddress(std::optional<std::string> address) {
  std::lock_guard lock(mutex_);
  // The address is kept on the container as well, so a scheduler created later by
  // loadWithCallback() receives it too.
  ctfeServerAddress_ = address;
  if (networkLoadScheduler_) networkLoadScheduler_->setCtfeServerAddress(std::move(address));
}

std::optional<std::string> TAGContainer::ctfeUrlPathAndQuery() const {
  std::lock_guard lock(pathMutex_);
  return ctfeUrlPathAndQuery_;
}

void TAGContainer::setCtfeUrlPathAndQuery(std::optional<std::string> pathAndQuery) {
  // The scheduler is read under mutex_ and the path is stored under pathMutex_. The two locks are
  // never held together here, and the scheduler is called outside both.
  std::shared_ptr<TAGResourceLoaderScheduler> scheduler;
  {
    std::lock_guard lock(mutex_);
    scheduler = networkLoadScheduler_;
  }
  {
    std::lock_guard lock(pathMutex_);
    ctfeUrlPathAndQuery_ = pathAndQuery;
  }
  if (scheduler) scheduler->setCtfeUrlPathAndQuery(std::move(pathAndQuery));
}

std::uint32_t TAGContainer::numTokens() const {
  std::lock_guard lock(mutex_);
  return numTokens_;
}

std::string TAGContainer::resourceVersion() const {
  std::lock_guard lock(runtimeMutex_);
  return resourceVersion_;
}

std::shared_ptr<TAGPSupplementedResource> TAGContainer::lastLoadedSupplementedResource() const {
  std::lock_guard lock(mutex_);
  return lastLoadedSupplementedResource_;
}

std::shared_ptr<TAGRuntime> TAGContainer::runtime() const {
  std::lock_guard lock(runtimeMutex_);
  return runtime_;
}

std::shared_ptr<TAGResourceStorage> TAGContainer::resourceStorage() const {
  std::lock_guard lock(mutex_);
  return resourceStorage_;
}

// ------------------------------------------------------------------ Adapters

TAGObject TAGFunctionCallTagHandlerAdapter::evaluate(const std::string& name, const platform::Dictionary& parameters) {
  // If the container is gone, or no handler is registered for the name, nothing is fired. The
  // answer is always the default string, whatever the handler does.
  if (auto container = container_.lock())
    if (auto handler = container->functionCallTagHandlerForTag(name)) handler->execute(name, parameters);
  return TAGTypes::defaultString();
}

TAGObject TAGFunctionCallMacroHandlerAdapter::evaluate(const std::string& name,
                                                       const platform::Dictionary& parameters) {
  if (auto container = container_.lock())
    if (auto handler = container->functionCallMacroHandlerForMacro(name))
      return handler->valueForMacro(name, parameters);
  // Answers an empty TAGObject when the container is gone or no handler is registered for the
  // name.
  return {};
}

}  // namespace fv
