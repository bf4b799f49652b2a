#pragma once
// TAGRefreshReporter is what the disk and network load callbacks share: the
// caller's callback, the container they load for (held weakly) and the
// refresh type they report with. It reports a load's beginning and forgets
// the callback on close.
//
// Easy to get wrong: the callback is read and cleared only under the
// container's lock (the container's own methods share it); it is called
// after that lock is released, never under it.

#include <memory>

#include "tagmanager/container/TAGContainerCallback.h"

namespace fv {

class TAGContainer;

class TAGRefreshReporter {
 public:
  TAGRefreshReporter(std::shared_ptr<TAGContainerCallback> callback, std::weak_ptr<TAGContainer> container,
                     TAGRefreshType type)
      : callback_(std::move(callback)), container_(std::move(container)), type_(type) {}

  // Null once the container is gone.
  std::shared_ptr<TAGContainer> container() const { return container_.lock(); }
  TAGRefreshType type() const { return type_; }
  // The caller's callback (null once closed), read under `container`'s lock.
  std::shared_ptr<TAGContainerCallback> callback(TAGContainer& container) const;
  // Tells the caller's callback a load of this type began.
  void reportBegin() const;
  // Forgets the caller's callback; later results are applied, not reported.
  void close();

 private:
  // Under the container's lock.
  std::shared_ptr<TAGContainerCallback> callback_;
  const std::weak_ptr<TAGContainer> container_;
  const TAGRefreshType type_;
};

}  // namespace fv
