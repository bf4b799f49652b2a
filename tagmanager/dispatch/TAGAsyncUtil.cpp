/*
 * Runs each submitted work on the default-priority global queue and posts the block it returns, if
 * any, to the main queue. It counts the works in flight so that a caller can wait for the count to
 * reach zero. The count rises before a work is queued and falls only after the work has run and
 * its block has been posted.
 */
#include "tagmanager/dispatch/TAGAsyncUtil.h"

#include <condition_variable>
#include <mutex>

#include "analytics/TAGLog.h"
#include "platform/runtime/Dispatch.h"
#include "tagmanager/dispatch/TAGExceptionDescription.h"

namespace fv {
namespace {

// Works submitted and not yet finished.
struct InFlight {
  std::mutex mutex;
  std::condition_variable idle;
  int count = 0;
};

InFlight& inFlight() {
  static InFlight* works = new InFlight;  // never destroyed: works may end after exit starts
  return *works;
}

}  // namespace

void TAGAsyncUtil::submit(std::function<std::function<void()>()> work) {
  {
    std::lock_guard lock(inFlight().mutex);
    ++inFlight().count;
  }
  platform::DispatchQueue::global(platform::Priority::Default)->async([work = std::move(work)] {
    std::function<void()> deliver;
    try {
      deliver = work();
    } catch (...) {
      TAGLog::error("Caught exception: " + descriptionOfCurrentException());
    }
    // A throwing work leaves deliver empty, so nothing is posted. Posting before the decrement
    // means every result block is already queued once waitUntilIdle returns true.
    if (deliver) platform::DispatchQueue::main()->async(std::move(deliver));
    std::lock_guard lock(inFlight().mutex);
    if (--inFlight().count == 0) inFlight().idle.notify_all();
  });
}

bool TAGAsyncUtil::waitUntilIdle(std::chrono::milliseconds deadline) {
  std::unique_lock lock(inFlight().mutex);
  return inFlight().idle.wait_for(lock, deadline, [] { return inFlight().count == 0; });
}

}  // namespace fv
