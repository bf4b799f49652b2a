#pragma once
// Provider<T> holds the function that answers one fact the phone platform
// would know and this machine does not (the cellular carrier, the current
// Wi-Fi network, the last known position). Nothing is installed by default,
// so the fact is absent; a program or a test installs a function that
// answers it. Safe from any thread: the function is copied under a lock and
// called outside it, so it may take its time or install another provider.

#include <functional>
#include <utility>

#include "platform/core/Mutex.h"

namespace platform {

template <class T>
class Provider {
 public:
  using Function = std::function<T()>;

  // What the installed function answers, or T{} (absent) with none.
  T get() const {
    Function fn;
    {
      MutexLock lock(mutex_);
      fn = fn_;
    }
    return fn ? fn() : T{};
  }

  // Installs `fn` (an empty function removes it) and answers the previous one.
  Function set(Function fn) {
    MutexLock lock(mutex_);
    std::swap(fn, fn_);
    return fn;
  }

 private:
  mutable Mutex mutex_;
  Function fn_ GUARDED_BY(mutex_);
};

// Installs a function for the length of a scope, then puts the previous one
// back. Meant for tests.
template <class T>
class ScopedProvider {
 public:
  ScopedProvider(Provider<T>& provider, typename Provider<T>::Function fn)
      : provider_(provider), previous_(provider.set(std::move(fn))) {}
  ~ScopedProvider() { provider_.set(std::move(previous_)); }
  ScopedProvider(const ScopedProvider&) = delete;
  ScopedProvider& operator=(const ScopedProvider&) = delete;

 private:
  Provider<T>& provider_;
  typename Provider<T>::Function previous_;
};

}  // namespace platform
