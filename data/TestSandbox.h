#pragma once
// Test support: a second sandbox object on the root of the current one,
// current while this object lives. Nothing is shared with the first object
// but the files, so it stands for a new process of the same installation:
// fresh preferences, secure store and shared instances.

#include <memory>

#include "platform/storage/Sandbox.h"

namespace fv::testing {

class ScopedNewProcess {
 public:
  ScopedNewProcess()
      : sandbox_(platform::Sandbox::create(platform::Sandbox::current()->homeDirectory())),
        previous_(platform::Sandbox::setCurrent(sandbox_)) {}
  ~ScopedNewProcess() { platform::Sandbox::setCurrent(previous_); }
  ScopedNewProcess(const ScopedNewProcess&) = delete;
  ScopedNewProcess& operator=(const ScopedNewProcess&) = delete;

 private:
  std::shared_ptr<platform::Sandbox> sandbox_;
  std::shared_ptr<platform::Sandbox> previous_;
};

}  // namespace fv::testing
