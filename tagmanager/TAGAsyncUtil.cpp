/*
 * Runs a piece of work on the default-priority global queue and, if that work returns a
 * continuation, posts it to the main queue. If the work throws, the exception's text is logged and
 * no continuation is posted.
 */
#include "tagmanager/TAGAsyncUtil.h"

#include <exception>
#include <string>

#include "analytics/TAGLog.h"
#include "platform/core/Error.h"
#include "platform/runtime/Dispatch.h"

namespace fv {

namespace {

// The thrown object's text: a platform exception's reason, a standard
// exception's what().
std::string descriptionOfCurrentException() {
  try {
    // Rethrows the exception being handled, so this may only be called from inside a catch
    // handler.
    throw;
  } catch (const platform::Exception& e) {
    return e.reason();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an object that is not an exception";
  }
}

}  // namespace

void TAGAsyncUtil::submit(std::function<std::function<void()>()> work) {
  platform::DispatchQueue::global(platform::Priority::Default)->async([work = std::move(work)] {
    std::function<void()> deliver;
    try {
      deliver = work();
    } catch (...) {
      TAGLog::error("Caught exception: " + descriptionOfCurrentException());
      return;
    }
    if (deliver) platform::DispatchQueue::main()->async(std::move(deliver));
  });
}

}  // namespace fv
