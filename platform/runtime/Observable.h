#pragma once
// Observable<T> is a property that tells observers about every set: first
// "will change" (old and new value, old still stored), then "did change"
// (new value stored). Every set notifies, also one that stores an equal
// value; observers compare when they care. Reads and observer registration
// are thread-safe; observers run on the setting thread.
//
// Easy to get wrong: sets from several threads at once are not ordered with
// respect to their notifications; set a property from one thread.

#include <mutex>
#include <utility>

#include "platform/runtime/ObserverList.h"

namespace platform {

template <class T>
class Observable {
 public:
  using Observer = std::function<void(const T& oldValue, const T& newValue)>;

  explicit Observable(T initial = T{}) : value_(std::move(initial)) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T newValue) {
    T oldValue = get();
    willChange_.notify(oldValue, newValue);
    {
      std::lock_guard lock(mutex_);
      value_ = newValue;
    }
    didChange_.notify(oldValue, newValue);
  }

  [[nodiscard]] Subscription onWillChange(Observer observer) { return willChange_.add(std::move(observer)); }
  [[nodiscard]] Subscription onDidChange(Observer observer) { return didChange_.add(std::move(observer)); }

 private:
  mutable std::mutex mutex_;
  T value_;
  ObserverList<const T&, const T&> willChange_;
  ObserverList<const T&, const T&> didChange_;
};

}  // namespace platform
