/*
 * Implements the debug-only main-thread check, and sends main-thread work to performOn with the
 * main run loop.
 */
#include "platform/ui/base/MainThread.h"

#include <cstdlib>
#include <string>

#include "platform/core/Log.h"
#include "platform/runtime/RunLoop.h"

namespace platform {

// The parameter is read only when NDEBUG is undefined, so release builds mark it unused.
void checkMainThread([[maybe_unused]] std::string_view what) {
#ifndef NDEBUG
  if (!RunLoop::isMainThread()) {
    logf("%@ used off the main thread", std::string(what));
    std::abort();
  }
#endif
}

void performOnMainThread(std::function<void()> task, Wait wait) {
  performOn(*RunLoop::main(), std::move(task), wait);
}

}  // namespace platform
