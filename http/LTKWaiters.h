#pragma once
// LTKWaiters lets threads wait, with a timeout on the current clock, until
// some state of an object holds (a fetch released its callbacks, a service
// tracks no more fetchers). A thread that waits on its own run loop keeps
// running it, because what it waits for may need that very loop; any other
// thread blocks on a condition.
//
// Easy to get wrong: whoever changes the state calls wake() afterwards,
// holding no lock that `done` takes, or a waiter can miss the change or
// deadlock with it.

#include <functional>
#include <memory>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

class LTKWaiters {
 public:
  enum class Mode { RunCurrentLoop, Block };

  // Returns once `done()` holds or `timeout` has passed on the current
  // clock.
  void waitUntil(const std::function<bool()>& done, platform::Duration timeout, Mode mode);
  // Makes every waiter look at `done()` again. Any thread.
  void wake();

 private:
  platform::Mutex mutex_;
  platform::Condition changed_;
  // The loops that run while their threads wait.
  std::vector<std::shared_ptr<platform::RunLoop>> loops_ GUARDED_BY(mutex_);
};

}  // namespace fv
