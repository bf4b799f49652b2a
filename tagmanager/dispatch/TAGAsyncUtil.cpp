#include "tagmanager/dispatch/TAGAsyncUtil.h"

#include <mutex>

#include "analytics/TAGLog.h"
#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/Dispatch.h"
#include "tagmanager/dispatch/TAGExceptionDescription.h"

namespace fv {
namespace {

// Works submitted and not yet finished.
struct InFlight {
  platform::Mutex mutex;
  platform::Condition idle;
  int count GUARDED_BY(mutex) = 0;
};

InFlight& inFlight() {
  static InFlight* works = new InFlight;  // never destroyed: works may end after exit starts
  return *works;
}

}  // namespace

void TAGAsyncUtil::submit(std::function<std::function<void()>()> work) {
  {
    platform::MutexLock lock(inFlight().mutex);
    ++inFlight().count;
  }
  platform::DispatchQueue::global(platform::Priority::Default)->async([work = std::move(work)] {
    std::function<void()> deliver;
    try {
      deliver = work();
    } catch (...) {
      TAGLog::error("Caught exception: " + descriptionOfCurrentException());
    }
    if (deliver) platform::DispatchQueue::main()->async(std::move(deliver));
    platform::MutexLock lock(inFlight().mutex);
    if (--inFlight().count == 0) inFlight().idle.notifyAll();
  });
}

bool TAGAsyncUtil::waitUntilIdle(std::chrono::milliseconds deadline) {
  auto& works = inFlight();
  platform::MutexLock lock(works.mutex);
  auto& clock = *platform::Clock::system();
  const platform::MonoTime until = clock.monotonicNow() + deadline;
  while (works.count != 0 && works.idle.waitUntil(works.mutex, until, clock)) {
  }
  return works.count == 0;
}

}  // namespace fv
