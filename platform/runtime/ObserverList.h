#pragma once
// ObserverList keeps callbacks registered by observers and calls them in the
// order they were added. Thread-safe: observers may be added, removed and
// notified from any thread, also from inside a callback.
//
// Easy to get wrong: notification runs on the notifying thread, outside the
// lock. An observer removed during a notification is not called after its
// removal; one removed on another thread may be finishing a call already
// under way. Observers added during a notification are called from the next
// one on.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/core/Mutex.h"
#include "platform/runtime/Subscription.h"

namespace platform {

template <class... Args>
class ObserverList {
 public:
  using Observer = std::function<void(Args...)>;

  ObserverList() = default;
  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;

  [[nodiscard]] Subscription add(Observer observer) {
    auto entry = std::make_shared<Entry>(std::move(observer));
    {
      MutexLock lock(core_->mutex);
      entry->id = core_->nextId++;
      core_->entries.push_back(entry);
    }
    return Subscription([weak = std::weak_ptr<Core>(core_), id = entry->id] {
      if (auto core = weak.lock()) core->remove(id);
    });
  }

  template <class... A>
  void notify(const A&... args) const {
    std::vector<std::shared_ptr<Entry>> snapshot;
    {
      MutexLock lock(core_->mutex);
      snapshot = core_->entries;
    }
    for (const auto& entry : snapshot) {
      if (entry->active) entry->observer(args...);
    }
  }

 private:
  struct Entry {
    explicit Entry(Observer o) : observer(std::move(o)) {}
    Observer observer;
    std::uint64_t id = 0;
    std::atomic<bool> active{true};
  };
  struct Core {
    Mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries GUARDED_BY(mutex);
    std::uint64_t nextId GUARDED_BY(mutex) = 1;

    void remove(std::uint64_t id) {
      std::shared_ptr<Entry> removed;  // destroyed after the lock is released
      MutexLock lock(mutex);
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if ((*it)->id == id) {
          (*it)->active = false;
          removed = std::move(*it);
          entries.erase(it);
          return;
        }
      }
    }
  };

  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace platform
