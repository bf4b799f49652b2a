#pragma once
// releaseOnNextTurn drops an object on the current run loop's next turn
// rather than now. An engine task reports from inside its own code; whoever
// gives up the last reference to the task (or to what owns it) from inside
// that report would destroy the task while it is still running. Handing
// the reference to the loop lets the report return first.

#include <memory>
#include <utility>

#include "platform/runtime/RunLoop.h"

namespace fv {

template <class T>
void releaseOnNextTurn(std::shared_ptr<T> object) {
  if (object) platform::RunLoop::current()->post([object = std::move(object)] {});
}

}  // namespace fv
