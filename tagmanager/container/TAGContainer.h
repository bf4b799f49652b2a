#pragma once
// TAGContainer is one opened container: the resource in force as a rule
// runtime, typed values by macro name, tag evaluation for data-layer events,
// the application's own tag and macro handlers, and its own loading (the
// packaged default at once, then the saved copy, then the container server
// every 12 hours, 1 hour after a failure). The load callbacks
// (TAGDiskLoadCallback, TAGNetworkLoadCallback) apply what is loaded.
//
// Threads and locks. Any thread may call anything. The container's lock
// (recursive) guards its load state: tokens, callbacks, scheduler, storage,
// the last loaded resource. The runtime is published on its own: getters
// and evaluateTags() take their own reference and use it without the lock,
// so a download may replace it meanwhile. The handler tables have a lock of
// their own, so a "_func" tag evaluated during a push never waits for the
// container's lock.
//
// Easy to get wrong: nothing here calls out (the manager, a caller's
// callback, a data-layer push) while holding the container's lock; that
// order would deadlock against a push or the manager's own lock. close()
// removes the container from its manager after releasing its lock. Made
// with create(), which raises when the packaged default resource is invalid.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Mutex.h"
#include "platform/core/Value.h"
#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/container/TAGContainerCallback.h"
#include "tagmanager/resource/TAGExpandedResource.h"
#include "tagmanager/runtime/TAGCustomEvaluator.h"
#include "tagmanager/values/TAGObject.h"

namespace fv {

class TAGDataLayer;
class TAGDiskLoadCallback;
class TAGManager;
class TAGNetworkLoadCallback;
class TAGResourceLoaderScheduler;
class TAGResourceStorage;
class TAGRuntime;

// A tag the application implements: fired with its name and parameters on
// the thread that evaluates tags (the pushing thread).
class TAGFunctionCallTagHandler {
 public:
  virtual ~TAGFunctionCallTagHandler() = default;
  virtual void execute(const std::string& tagName, const platform::Dictionary& parameters) = 0;
};

// A macro the application implements; nothing for no value.
class TAGFunctionCallMacroHandler {
 public:
  virtual ~TAGFunctionCallMacroHandler() = default;
  virtual TAGObject valueForMacro(const std::string& macroName, const platform::Dictionary& parameters) = 0;
};

class TAGContainer final : public std::enable_shared_from_this<TAGContainer> {
 public:
  // Milliseconds, as the load cycle counts time.
  static constexpr double refreshPeriodOnSuccess() { return 43'200'000.0; }
  static constexpr double refreshPeriodOnFailure() { return 3'600'000.0; }
  // One new refresh token per period.
  static constexpr double minimumRefreshPeriod() { return 900'000.0; }
  // Least time between two accepted refreshes.
  static constexpr double minimumRefreshPeriodInBurstMode() { return 5'000.0; }
  static constexpr std::uint32_t maximumTokenCount() { return 30; }

  static constexpr const char* kContainerAlreadyLoadedException = "ContainerAlreadyLoadedException";

  // With the resource storage of that id (bundle and disk cache).
  static std::shared_ptr<TAGContainer> create(std::string containerId, const std::shared_ptr<TAGManager>& tagManager);
  // Puts the packaged default resource in force before returning; raises
  // what its expansion raises when it is invalid.
  static std::shared_ptr<TAGContainer> create(std::string containerId, const std::shared_ptr<TAGManager>& tagManager,
                                              std::shared_ptr<TAGResourceStorage> resourceStorage);
  TAGContainer(const TAGContainer&) = delete;
  TAGContainer& operator=(const TAGContainer&) = delete;
  ~TAGContainer();

  const std::string& containerId() const { return containerId_; }

  // --- Values of the macro of that name in force; the kind's default (after
  // an error line) when closed or when the evaluation raises. No lock.
  bool booleanForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  std::int64_t int64ForKey(std::string_view key) const;
  std::string stringForKey(std::string_view key) const;

  // --- Life cycle.
  // Starts the saved-copy load and the downloads after it; raises
  // kContainerAlreadyLoadedException when called a second time.
  void loadWithCallback(std::shared_ptr<TAGContainerCallback> callback);
  void loadWithCallback(std::shared_ptr<TAGContainerCallback> callback,
                        std::shared_ptr<TAGResourceLoaderScheduler> scheduler);
  // A download at once, within the token bucket's limits.
  void refresh();
  // Stops downloads, silences the callback, drops the runtime and leaves the
  // manager's table; handlers and the last resource stay.
  void close();
  // While only the packaged default resource has been in force.
  bool isDefault() const { return lastRefreshTime() == 0; }
  bool isDefaultContainerRefreshMode() const;
  // Arms the next download (replacing one armed before); nothing in the
  // default-container mode or once closed.
  void loadAfterDelay(double delayMillis);
  void saveResourceToDisk(std::shared_ptr<TAGPSupplementedResource> resource);
  // Raises what the expansion raises (the runtime in force stays).
  void setupEvaluatorsWithResource(const std::shared_ptr<TAGPResource>& resource);
  void setupEvaluatorsWithExpandedResource(std::shared_ptr<TAGExpandedResource> resource);
  // Pushes the experiment supplementals into the data layer; raises what a
  // push raises.
  void setSupplementals(const std::vector<std::shared_ptr<TAGPSupplemental>>& supplementals);
  // The platform clock, in milliseconds since 1970.
  static double currentTimeInMilliseconds();
  // The token bucket: whether a refresh at `nowMillis` may go ahead (taking
  // a token when it may).
  bool useAvailableTokenWithCurrentTime(double nowMillis);

  // --- Tags and handlers.
  // Fires the tags in force for the event; nothing when closed.
  void evaluateTags(std::string_view eventName);
  void registerFunctionCallTagHandler(std::shared_ptr<TAGFunctionCallTagHandler> handler, const std::string& tagName)
      EXCLUDES(handlersMutex_);
  void registerFunctionCallMacroHandler(std::shared_ptr<TAGFunctionCallMacroHandler> handler,
                                        const std::string& macroName) EXCLUDES(handlersMutex_);
  std::shared_ptr<TAGFunctionCallTagHandler> functionCallTagHandlerForTag(const std::string& tagName)
      const EXCLUDES(handlersMutex_);
  std::shared_ptr<TAGFunctionCallMacroHandler> functionCallMacroHandlerForMacro(const std::string& macroName)
      const EXCLUDES(handlersMutex_);

  // --- Properties.
  std::optional<std::string> ctfeServerAddress() const;
  // Also handed to the download scheduler.
  void setCtfeServerAddress(std::optional<std::string> address);
  std::optional<std::string> ctfeUrlPathAndQuery() const EXCLUDES(pathMutex_);
  void setCtfeUrlPathAndQuery(std::optional<std::string> pathAndQuery);
  double lastRefreshTime() const { return lastRefreshTime_.load(); }
  void setLastRefreshTime(double millis) { lastRefreshTime_.store(millis); }
  double lastRefreshMethodCalledTime() const { return lastRefreshMethodCalledTime_.load(); }
  void setLastRefreshMethodCalledTime(double millis) { lastRefreshMethodCalledTime_.store(millis); }
  std::uint32_t numTokens() const;
  std::string resourceVersion() const EXCLUDES(runtimeMutex_);
  std::shared_ptr<TAGPSupplementedResource> lastLoadedSupplementedResource() const;
  // The runtime in force; null once closed.
  std::shared_ptr<TAGRuntime> runtime() const EXCLUDES(runtimeMutex_);
  std::shared_ptr<TAGManager> tagManager() const { return tagManager_.lock(); }
  const std::shared_ptr<TAGDataLayer>& dataLayer() const { return dataLayer_; }
  std::shared_ptr<TAGResourceStorage> resourceStorage() const;
  // Kept for the application; the container itself never reads them.
  bool diskLoadFinished() const { return diskLoadFinished_.load(); }
  void setDiskLoadFinished(bool finished) { diskLoadFinished_.store(finished); }
  std::int32_t resourceFormatVersion() const { return resourceFormatVersion_.load(); }
  void setResourceFormatVersion(std::int32_t version) { resourceFormatVersion_.store(version); }

 private:
  friend class TAGDiskLoadCallback;
  friend class TAGNetworkLoadCallback;
  friend class TAGRefreshReporter;

  TAGContainer(std::string containerId, const std::shared_ptr<TAGManager>& tagManager,
               std::shared_ptr<TAGResourceStorage> resourceStorage);
  void createInitialContainer();
  void publishRuntime(std::shared_ptr<TAGRuntime> runtime) EXCLUDES(runtimeMutex_);
  // Pushes supplementals that a load brought, outside the container's lock,
  // on the loop that delivered the load: what the push raises is logged.
  void applyLoadedSupplementals(const std::vector<std::shared_ptr<TAGPSupplemental>>& supplementals);

  // Fixed at creation.
  const std::string containerId_;
  const std::weak_ptr<TAGManager> tagManager_;
  const std::shared_ptr<TAGDataLayer> dataLayer_;

  // The container's lock and what it guards.
  mutable platform::RecursiveMutex mutex_;
  std::shared_ptr<TAGResourceStorage> resourceStorage_ GUARDED_BY(mutex_);
  std::optional<std::string> ctfeServerAddress_ GUARDED_BY(mutex_);
  std::uint32_t numTokens_ GUARDED_BY(mutex_) = maximumTokenCount();
  std::shared_ptr<TAGPSupplementedResource> lastLoadedSupplementedResource_ GUARDED_BY(mutex_);
  std::shared_ptr<TAGNetworkLoadCallback> networkLoadCallback_ GUARDED_BY(mutex_);
  std::shared_ptr<TAGDiskLoadCallback> diskLoadCallback_ GUARDED_BY(mutex_);
  std::shared_ptr<TAGResourceLoaderScheduler> networkLoadScheduler_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;

  // A leaf lock: read while other locks (the manager's) are held.
  mutable platform::Mutex pathMutex_;
  std::optional<std::string> ctfeUrlPathAndQuery_ GUARDED_BY(pathMutex_);

  // The runtime in force and its version, replaced whole.
  mutable platform::Mutex runtimeMutex_;
  std::shared_ptr<TAGRuntime> runtime_ GUARDED_BY(runtimeMutex_);
  std::string resourceVersion_ GUARDED_BY(runtimeMutex_);

  mutable platform::Mutex handlersMutex_;
  std::map<std::string, std::shared_ptr<TAGFunctionCallTagHandler>> functionCallTagHandlers_ GUARDED_BY(handlersMutex_);
  std::map<std::string, std::shared_ptr<TAGFunctionCallMacroHandler>> functionCallMacroHandlers_
      GUARDED_BY(handlersMutex_);

  std::atomic<double> lastRefreshTime_{0};
  std::atomic<double> lastRefreshMethodCalledTime_{0};
  std::atomic<bool> diskLoadFinished_{false};
  std::atomic<std::int32_t> resourceFormatVersion_{0};
};

// Lets the runtime's custom tags ("_func") reach the container's tag
// handlers; holds the container weakly, since the container holds the
// runtime that holds this.
class TAGFunctionCallTagHandlerAdapter final : public TAGCustomEvaluator {
 public:
  explicit TAGFunctionCallTagHandlerAdapter(std::weak_ptr<TAGContainer> container)
      : container_(std::move(container)) {}
  // Fires the handler registered for the name (none: nothing happens);
  // answers the default string.
  TAGObject evaluate(const std::string& name, const platform::Dictionary& parameters) override;

 private:
  const std::weak_ptr<TAGContainer> container_;
};

class TAGFunctionCallMacroHandlerAdapter final : public TAGCustomEvaluator {
 public:
  explicit TAGFunctionCallMacroHandlerAdapter(std::weak_ptr<TAGContainer> container)
      : container_(std::move(container)) {}
  // The handler's value; nothing when no handler is registered.
  TAGObject evaluate(const std::string& name, const platform::Dictionary& parameters) override;

 private:
  const std::weak_ptr<TAGContainer> container_;
};

}  // namespace fv
