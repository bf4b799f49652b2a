#pragma once
// PerSandbox keeps one shared object per sandbox: the objects that the
// application reaches through `sharedInstance` and that load their fields
// from the preferences once, at creation. In the application there is one
// sandbox and so one object; where the current sandbox changes (tests, a
// second device in one process) the next call makes a fresh object for the
// new sandbox instead of answering one loaded from another sandbox.
//
// Easy to get wrong: hold the answered pointer only while its sandbox is
// current; the object reads and writes the current sandbox's preferences.

#include <memory>

#include "platform/core/Mutex.h"
#include "platform/storage/Sandbox.h"

namespace fv {

template <class T>
class PerSandbox {
 public:
  // T's default constructor may be private when T befriends PerSandbox<T>.
  std::shared_ptr<T> instance() {
    std::shared_ptr<platform::Sandbox> sandbox = platform::Sandbox::current();
    platform::MutexLock lock(mutex_);
    if (!instance_ || owner_.lock() != sandbox) {
      instance_.reset(new T());
      owner_ = sandbox;
    }
    return instance_;
  }

 private:
  platform::Mutex mutex_;
  std::weak_ptr<platform::Sandbox> owner_ GUARDED_BY(mutex_);
  std::shared_ptr<T> instance_ GUARDED_BY(mutex_);
};

}  // namespace fv
