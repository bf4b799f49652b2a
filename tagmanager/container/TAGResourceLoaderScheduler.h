#pragma once
// TAGResourceLoaderScheduler holds one container's pending download: each
// loadAfterDelay() replaces the one-shot timer, and when it fires one
// TAGResourceLoader runs with the settings given here.
//
// Easy to get wrong: timers and downloads always run on the main run loop,
// whichever thread arms the scheduler, so that a refresh asked for on a
// worker thread still fires. close() cancels the timer and a download in
// progress. Made with create().

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Mutex.h"
#include "platform/runtime/RunLoop.h"
#include "tagmanager/container/TAGResourceLoader.h"

namespace fv {

class TAGResourceLoaderScheduler final : public std::enable_shared_from_this<TAGResourceLoaderScheduler> {
 public:
  static std::shared_ptr<TAGResourceLoaderScheduler> create(std::string containerId);
  TAGResourceLoaderScheduler(const TAGResourceLoaderScheduler&) = delete;
  TAGResourceLoaderScheduler& operator=(const TAGResourceLoaderScheduler&) = delete;
  ~TAGResourceLoaderScheduler();

  const std::string& containerId() const { return containerId_; }

  // Any thread: replaces the pending timer with one firing after
  // `delayMillis`, sending `previousVersion` as the resource in force.
  void loadAfterDelay(std::int64_t delayMillis, std::optional<std::string> previousVersion) EXCLUDES(mutex_);
  // Any thread: cancels the timer and a running download.
  void close();

  void scheduleTimerWithDelay(std::int64_t delayMillis);
  void cancelTimer() EXCLUDES(mutex_);
  // The timer's action, on the main thread: starts one download. Raises
  // platform::Exception "IllegalStateException" without a load callback.
  void requestResource();

  void setLoadCallback(std::shared_ptr<TAGNetworkLoadCallbackBase> callback) EXCLUDES(mutex_);
  void setCtfeServerAddress(std::optional<std::string> address) EXCLUDES(mutex_);
  void setCtfeUrlPathAndQuery(std::optional<std::string> pathAndQuery) EXCLUDES(mutex_);
  void setPreviousVersion(std::optional<std::string> previousVersion) EXCLUDES(mutex_);

 private:
  explicit TAGResourceLoaderScheduler(std::string containerId) : containerId_(std::move(containerId)) {}

  const std::string containerId_;
  mutable platform::Mutex mutex_;
  std::shared_ptr<TAGNetworkLoadCallbackBase> loadCallback_ GUARDED_BY(mutex_);
  std::optional<std::string> ctfeServerAddress_ GUARDED_BY(mutex_);
  std::optional<std::string> ctfeUrlPathAndQuery_ GUARDED_BY(mutex_);
  std::optional<std::string> previousVersion_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::Timer> timer_ GUARDED_BY(mutex_);
  std::weak_ptr<TAGResourceLoader> loader_ GUARDED_BY(mutex_);
};

}  // namespace fv
