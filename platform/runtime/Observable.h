#pragma once
// Observable<T> is a property that tells observers about every set: first
// "will change" (old and new value, old still stored), then "did change"
// (new value stored). Every set notifies, also one that stores an equal
// value; observers compare when they care. Reads and observer registration
// are thread-safe (both work on a const Observable, so an owner can let
// others watch a property it alone sets); observers run on the setting
// thread.
//
// An owner that announces several related properties around one change
// (every will-change first, then the stores, then the did-changes) takes
// the set apart with beginChange(): will-change is told when the change
// begins, store() puts the value in place without telling anyone, and
// finish() tells did-change.
//
// Easy to get wrong: sets from several threads at once are not ordered with
// respect to their notifications; set a property from one thread.

#include <utility>

#include "platform/core/Mutex.h"
#include "platform/runtime/ObserverList.h"

namespace platform {

template <class T>
class Observable {
 public:
  using Observer = std::function<void(const T& oldValue, const T& newValue)>;

  // A set in three steps, begun by beginChange(). Each step runs once, in
  // order; the Observable must outlive the change.
  class Change {
   public:
    Change(Change&&) noexcept = default;
    Change& operator=(Change&&) = delete;
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

    // Stores the new value; observers hear nothing.
    void store() {
      MutexLock lock(owner_->mutex_);
      owner_->value_ = newValue_;
    }
    // Tells did-change.
    void finish() { owner_->didChange_.notify(oldValue_, newValue_); }

   private:
    friend class Observable;
    Change(Observable& owner, T oldValue, T newValue)
        : owner_(&owner), oldValue_(std::move(oldValue)), newValue_(std::move(newValue)) {}
    Observable* owner_;
    T oldValue_;
    T newValue_;
  };

  explicit Observable(T initial = T{}) : value_(std::move(initial)) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  T get() const {
    MutexLock lock(mutex_);
    return value_;
  }

  void set(T newValue) {
    T oldValue = get();
    willChange_.notify(oldValue, newValue);
    {
      MutexLock lock(mutex_);
      value_ = newValue;
    }
    didChange_.notify(oldValue, newValue);
  }

  // Tells will-change (old and new value) and answers the change, whose
  // store() and finish() the caller runs when it is ready.
  [[nodiscard]] Change beginChange(T newValue) {
    Change change(*this, get(), std::move(newValue));
    willChange_.notify(change.oldValue_, change.newValue_);
    return change;
  }

  [[nodiscard]] Subscription onWillChange(Observer observer) const { return willChange_.add(std::move(observer)); }
  [[nodiscard]] Subscription onDidChange(Observer observer) const { return didChange_.add(std::move(observer)); }

 private:
  mutable Mutex mutex_;
  T value_ GUARDED_BY(mutex_);
  mutable ObserverList<const T&, const T&> willChange_;
  mutable ObserverList<const T&, const T&> didChange_;
};

}  // namespace platform
