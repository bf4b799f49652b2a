#include "tagmanager/dispatch/TAGAsyncUtil.h"

#include "analytics/TAGLog.h"
#include "platform/runtime/Dispatch.h"
#include "tagmanager/TAGExceptionDescription.h"

namespace fv {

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
