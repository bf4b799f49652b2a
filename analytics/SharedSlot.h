#pragma once
// SharedSlot holds one replaceable shared object that many threads use at
// once, such as the current logger. A reader gets its own reference, so a
// replacement never frees an object that another thread is still calling;
// the old one goes when its last reader lets go.

#include <memory>
#include <utility>

#include "platform/core/Mutex.h"

namespace fv {

template <class T>
class SharedSlot {
 public:
  explicit SharedSlot(std::shared_ptr<T> initial = nullptr) : object_(std::move(initial)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    platform::MutexLock lock(mutex_);
    return object_;
  }
  // Answers the object it replaces.
  std::shared_ptr<T> exchange(std::shared_ptr<T> object) {
    platform::MutexLock lock(mutex_);
    return std::exchange(object_, std::move(object));
  }

 private:
  mutable platform::Mutex mutex_;
  std::shared_ptr<T> object_ GUARDED_BY(mutex_);
};

}  // namespace fv
