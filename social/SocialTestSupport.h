#pragma once
// Test support for the social-network client (not part of the library).

#include <memory>
#include <mutex>
#include <string>

#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/runtime/Dispatch.h"
#include "social/PZTask.h"

namespace fvtest {

// How long a test waits in real time for work on other threads.
inline const platform::Duration kSocialPatience{10.0};

// Waits in real time (whatever clock is installed), at most `patience`,
// until `task` has completed; answers whether it did.
inline bool awaitCompletion(const std::shared_ptr<fv::PZTask>& task, platform::Duration patience = kSocialPatience) {
  struct Flag {
    std::mutex mutex;
    platform::Condition condition;
    bool done = false;
  };
  auto flag = std::make_shared<Flag>();
  task->dependentTaskWithBlock([flag](const std::shared_ptr<fv::PZTask>&) {
    std::lock_guard lock(flag->mutex);
    flag->done = true;
    flag->condition.notifyAll();
    return platform::Value();
  });
  std::unique_lock lock(flag->mutex);
  return flag->condition.waitFor(lock, patience, [&] { return flag->done; }, *platform::Clock::system());
}

// "name: reason" of the platform exception `call` raises, or "" when it
// raises none.
template <class F>
std::string raised(F&& call) {
  try {
    call();
  } catch (const platform::Exception& e) {
    return e.name() + ": " + e.reason();
  }
  return "";
}

}  // namespace fvtest
