#pragma once
// PrefMakeDiscoverable holds whether this device may be found by nearby
// search (on until switched off). One shared instance per sandbox, loaded at
// creation and by `loadData`. Safe from any thread.

#include <memory>

#include "data/base/PerSandbox.h"
#include "platform/core/Mutex.h"

namespace fv {

class PrefMakeDiscoverable {
 public:
  static constexpr const char* kMakeDiscoverableKey = "kmd";

  static std::shared_ptr<PrefMakeDiscoverable> sharedInstance();

  PrefMakeDiscoverable(const PrefMakeDiscoverable&) = delete;
  PrefMakeDiscoverable& operator=(const PrefMakeDiscoverable&) = delete;

  bool isEnable() const EXCLUDES(mutex_);
  void loadData() EXCLUDES(mutex_);
  void setEnable(bool enable);

 private:
  friend class PerSandbox<PrefMakeDiscoverable>;
  PrefMakeDiscoverable() { loadData(); }

  mutable platform::Mutex mutex_;
  bool enable_ GUARDED_BY(mutex_) = true;
};

}  // namespace fv
