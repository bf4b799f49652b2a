/*
 * Sends an escaping platform::Exception to a stored handler before the process ends. The first
 * setUncaughtExceptionHandler call swaps in terminateWithUncaughtHandler through
 * std::set_terminate and keeps the terminate handler it replaced. The hook later calls that
 * previous handler and then aborts.
 */
#include "platform/core/UncaughtException.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace platform {

namespace {

std::atomic<UncaughtExceptionHandler> gUncaughtHandler{nullptr};
std::atomic<std::terminate_handler> gTerminateBeforeHook{nullptr};

[[noreturn]] void terminateWithUncaughtHandler() {
  if (const std::exception_ptr escaped = std::current_exception()) {
    if (const UncaughtExceptionHandler handler = gUncaughtHandler.load()) {
      try {
        std::rethrow_exception(escaped);
      } catch (const Exception& exception) {
        // Nothing may leave a terminate hook: a throw here would re-enter
        // it and lose the terminate behaviour below.
        try {
          handler(exception);
        } catch (...) {
        }
      } catch (...) {
      }
    }
  }
  // The previous behaviour runs whether the handler returned or threw, and the abort is reached
  // only if that previous handler returns.
  if (const std::terminate_handler before = gTerminateBeforeHook.load()) before();
  std::abort();
}

void installTerminateHook() {
  static std::once_flag installed;
  // call_once matters here: a second set_terminate would return this hook as its own predecessor,
  // and the hook would then call itself without end.
  std::call_once(installed, [] { gTerminateBeforeHook = std::set_terminate(&terminateWithUncaughtHandler); });
}

}  // namespace

void setUncaughtExceptionHandler(UncaughtExceptionHandler handler) {
  installTerminateHook();
  gUncaughtHandler = handler;
}

UncaughtExceptionHandler uncaughtExceptionHandler() { return gUncaughtHandler.load(); }

}  // namespace platform
