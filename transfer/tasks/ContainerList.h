#pragma once
// ContainerList is a task manager's list of running containers: a container
// is listed from the manager's run call until its finished report, which is
// what keeps it (and the engine task it owns) alive, since the engine holds
// its delegate only weakly. Any thread; every operation takes the list's
// lock and returns before calling anything else.
//
// Easy to get wrong: remove() is called from inside the container's own
// finished report, so the reference it answers must outlive that report
// (hand it to releaseOnNextTurn, ReleaseLater.h); and a container must be
// run after add() has returned, not under the lock, because a container that
// finishes at once removes itself.

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "platform/core/Mutex.h"

namespace fv {

template <class Container>
class ContainerList {
 public:
  void add(std::shared_ptr<Container> container) {
    platform::MutexLock lock(mutex_);
    list_.push_back(std::move(container));
  }

  // Takes `container` out of the list and answers the list's reference to
  // it; null when it was not listed.
  std::shared_ptr<Container> remove(const Container& container) {
    platform::MutexLock lock(mutex_);
    auto found = std::find_if(list_.begin(), list_.end(), [&](const auto& listed) { return listed.get() == &container; });
    if (found == list_.end()) return nullptr;
    auto removed = std::move(*found);
    list_.erase(found);
    return removed;
  }

  // The containers listed now, oldest first.
  std::vector<std::shared_ptr<Container>> snapshot() const {
    platform::MutexLock lock(mutex_);
    return list_;
  }

 private:
  mutable platform::Mutex mutex_;
  std::vector<std::shared_ptr<Container>> list_ GUARDED_BY(mutex_);
};

}  // namespace fv
