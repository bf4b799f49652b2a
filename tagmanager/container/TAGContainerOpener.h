#pragma once
// TAGContainerOpener opens a container and hands it to a notifier once it is
// good enough (anything better than the packaged default, or a resource
// refreshed within 12 hours, by the open type) or once a time-out has
// passed, whichever comes first; each opener delivers once. Openers of an id
// that is still being waited for join that wait: one delivery serves them
// all. The convenience entry answers a TAGContainerFuture instead.
//
// Threads and locks. Openers may start on any thread. The time-out runs on
// the main run loop, where the container's load events arrive too, so an
// opener started on a thread whose loop never runs still delivers. The
// class-wide pending table and each opener's own lock are never held
// together, and notifiers are called outside both, on the thread of the
// event that delivers (the main thread for the time-out and saved copies,
// the download's loop for downloads).
//
// Easy to get wrong: an opener of an id already open and not waited for is
// told inside the call, on the calling thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "platform/core/Mutex.h"
#include "tagmanager/container/TAGContainerCallback.h"

namespace fv {

class TAGContainer;
class TAGContainerFuture;
class TAGManager;

enum class TAGOpenType : std::int32_t {
  PreferNonDefault = 0,  // anything better than the packaged default
  PreferFresh = 1,       // a resource refreshed within the last 12 hours
};

inline std::ostream& operator<<(std::ostream& out, TAGOpenType type) {
  switch (type) {
    case TAGOpenType::PreferNonDefault: return out << "PreferNonDefault(0)";
    case TAGOpenType::PreferFresh: return out << "PreferFresh(1)";
  }
  return out << "TAGOpenType(" << static_cast<std::int32_t>(type) << ")";
}

// Told once with the container an opener found good enough or had at its
// time-out.
class TAGContainerOpenerNotifier {
 public:
  virtual ~TAGContainerOpenerNotifier() = default;
  virtual void containerAvailable(const std::shared_ptr<TAGContainer>& container) = 0;
};

class TAGContainerOpener final : public std::enable_shared_from_this<TAGContainerOpener> {
 public:
  // Seconds.
  static constexpr double defaultTimeout() { return 2.0; }

  // A future of the container; null (after an error line) without an id or
  // a manager. `timeout` in seconds; none gives defaultTimeout().
  static std::shared_ptr<TAGContainerFuture> openContainerWithId(const std::optional<std::string>& containerId,
                                                                 const std::shared_ptr<TAGManager>& tagManager,
                                                                 TAGOpenType openType,
                                                                 std::optional<double> timeout);
  // Opens nothing (after an error line) without an id, a manager or a
  // notifier. Raises what opening the container raises.
  static void openContainerWithId(const std::optional<std::string>& containerId,
                                  const std::shared_ptr<TAGManager>& tagManager, TAGOpenType openType,
                                  std::optional<double> timeout,
                                  std::shared_ptr<TAGContainerOpenerNotifier> notifier);

  // Warns of a time-out of 100 s or more (still used as given).
  static std::shared_ptr<TAGContainerOpener> create(std::string containerId, std::shared_ptr<TAGManager> tagManager,
                                                    std::optional<double> timeout,
                                                    std::shared_ptr<TAGContainerOpenerNotifier> notifier);
  TAGContainerOpener(const TAGContainerOpener&) = delete;
  TAGContainerOpener& operator=(const TAGContainerOpener&) = delete;

  // Once per opener.
  void openWithRefreshType(TAGOpenType openType);
  // Delivers `container` to every notifier waiting for the id, the first
  // time only.
  void callNotifiers(const std::shared_ptr<TAGContainer>& container);
  // The time-out: delivers the container as it is.
  void handleTimer(const std::shared_ptr<TAGContainer>& container);

  const std::string& containerId() const { return containerId_; }
  double timeout() const { return timeout_; }
  bool haveNotified() const EXCLUDES(mutex_);
  // The container found or opened; null before opening.
  std::shared_ptr<TAGContainer> container() const EXCLUDES(mutex_);

 private:
  TAGContainerOpener(std::string containerId, std::shared_ptr<TAGManager> tagManager, double timeout,
                     std::shared_ptr<TAGContainerOpenerNotifier> notifier);

  // Fixed at creation.
  const std::string containerId_;
  const std::shared_ptr<TAGManager> tagManager_;
  const double timeout_;

  // The opener's own lock.
  mutable platform::Mutex mutex_;
  bool haveNotified_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<TAGContainerOpenerNotifier> notifier_ GUARDED_BY(mutex_);  // null once handed on
  // Weak: the container holds the waiter that holds this opener.
  std::weak_ptr<TAGContainer> container_ GUARDED_BY(mutex_);
};

// What both waiters do alike: nothing when a load begins; on a failed
// download, deliver; on a failed saved-copy load, wait on, since a download
// follows it.
class TAGOpenerWaiter : public TAGContainerCallback {
 public:
  void containerRefreshBegin(const std::shared_ptr<TAGContainer>&, TAGRefreshType) override {}
  void containerRefreshFailure(const std::shared_ptr<TAGContainer>& container, TAGRefreshFailure failure,
                               TAGRefreshType refreshType) override;

 protected:
  explicit TAGOpenerWaiter(std::shared_ptr<TAGContainerOpener> containerOpener)
      : containerOpener_(std::move(containerOpener)) {}
  void deliver(const std::shared_ptr<TAGContainer>& container) { containerOpener_->callNotifiers(container); }

 private:
  const std::shared_ptr<TAGContainerOpener> containerOpener_;
};

// Delivers on the first load that puts anything but the packaged default in
// force.
class TAGWaitForNonDefaultRefresh final : public TAGOpenerWaiter {
 public:
  explicit TAGWaitForNonDefaultRefresh(std::shared_ptr<TAGContainerOpener> containerOpener)
      : TAGOpenerWaiter(std::move(containerOpener)) {}
  void containerRefreshSuccess(const std::shared_ptr<TAGContainer>& container, TAGRefreshType refreshType) override;
};

// As TAGWaitForNonDefaultRefresh, except that a saved copy delivers only when
// it was refreshed after `oldestTimeToBeFresh` (milliseconds since 1970).
class TAGWaitForFresh final : public TAGOpenerWaiter {
 public:
  TAGWaitForFresh(std::shared_ptr<TAGContainerOpener> containerOpener, double oldestTimeToBeFresh)
      : TAGOpenerWaiter(std::move(containerOpener)), oldestTimeToBeFresh_(oldestTimeToBeFresh) {}

  double oldestTimeToBeFresh() const { return oldestTimeToBeFresh_; }
  // Whether the container's resource was refreshed after the oldest time.
  bool isFresh(const TAGContainer& container) const;
  void containerRefreshSuccess(const std::shared_ptr<TAGContainer>& container, TAGRefreshType refreshType) override;

 private:
  const double oldestTimeToBeFresh_;
};

}  // namespace fv
