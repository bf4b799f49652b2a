#pragma once
// TAGContainerFuture is the container a TAGContainerOpener will deliver:
// get() waits for it by running the calling thread's run loop, isDone()
// answers whether it has come. TAGFutureNotifier is the opener's notifier
// that fills a TAGContainerFutureImpl.
//
// Threads. The container is stored on the thread that delivers (usually the
// main thread) and read on any other; storing wakes every thread waiting in
// get(), so a wait ends even when nothing else runs on the waiting loop.

#include <memory>
#include <vector>

#include "platform/core/Mutex.h"
#include "tagmanager/container/TAGContainerOpener.h"

namespace platform {
class RunLoop;
}

namespace fv {

class TAGContainer;

class TAGContainerFuture {
 public:
  virtual ~TAGContainerFuture() = default;
  // The container, once delivered; waits for it first.
  virtual std::shared_ptr<TAGContainer> get() = 0;
  virtual bool isDone() const = 0;
};

class TAGContainerFutureImpl final : public TAGContainerFuture {
 public:
  // Runs the current thread's run loop in slices of 0.1 s until a container
  // has been stored.
  std::shared_ptr<TAGContainer> get() override;
  bool isDone() const override;
  // Any thread.
  void setContainer(std::shared_ptr<TAGContainer> container);

 private:
  mutable platform::Mutex mutex_;
  bool done_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<TAGContainer> container_ GUARDED_BY(mutex_);
  std::vector<std::weak_ptr<platform::RunLoop>> waitingLoops_ GUARDED_BY(mutex_);
};

class TAGFutureNotifier final : public TAGContainerOpenerNotifier {
 public:
  explicit TAGFutureNotifier(std::shared_ptr<TAGContainerFutureImpl> future) : future_(std::move(future)) {}
  void containerAvailable(const std::shared_ptr<TAGContainer>& container) override;

 private:
  const std::shared_ptr<TAGContainerFutureImpl> future_;
};

}  // namespace fv
