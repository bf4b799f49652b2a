#include "analytics/LMAUncaughtExceptionHandler.h"

#include <atomic>
#include <cstdint>

#include "analytics/LMA.h"
#include "analytics/LMADictionaryBuilder.h"
#include "analytics/LMAExceptionParser.h"
#include "platform/core/Clock.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

namespace {

constexpr unsigned kUncaughtDescriptionMaxLength = 150;
// How long the failing thread's run loop runs before the previous handler.
constexpr platform::Duration kUncaughtDeliveryTime{5.0};
// The longest single run of that loop between looks at the clock.
constexpr platform::Duration kUncaughtLoopSlice{0.01};

// 1 once an exception is being reported; never reset in production, so a
// process reports at most one.
std::atomic<std::uint32_t> gUncaughtHandling{0};
std::atomic<platform::UncaughtExceptionHandler> gHandlerBeforeAnalytics{nullptr};

void sendFatalExceptionHit(const platform::Exception& exception) {
  LMA& analytics = LMA::sharedInstance();
  // Without a default tracker there is nobody to send through; the process
  // still waits and chains as usual.
  const auto tracker = analytics.defaultTracker();
  if (!tracker) return;
  const std::string description = LMAExceptionParser::exceptionDescription(exception, kUncaughtDescriptionMaxLength);
  tracker->lma_send(LMADictionaryBuilder::lma_exceptionWithDescription(description, platform::Value(true)).build());
  analytics.dispatch();
}

void runFailingThreadLoop() {
  const auto loop = platform::RunLoop::current();
  const platform::MonoTime noted = platform::Clock::current()->monotonicNow();
  for (;;) {
    loop->runUntil(platform::Clock::current()->monotonicNow() + kUncaughtLoopSlice);
    if (platform::Clock::current()->monotonicNow() - noted >= kUncaughtDeliveryTime) return;
  }
}

}  // namespace

void LMAUncaughtExceptionHandler(const platform::Exception& exception) {
  std::uint32_t idle = 0;
  if (!gUncaughtHandling.compare_exchange_strong(idle, 1, std::memory_order_seq_cst)) {
    try {
      lmaLogWarning("Bailing on multiple uncaught exceptions: %@", exception);
    } catch (...) {
    }
    return;
  }
  // Each step on its own: an exception out of one would re-enter the
  // terminate hook and never reach the previous handler.
  try {
    lmaLogWarning("Uncaught exception: %@", exception);
  } catch (...) {
  }
  try {
    sendFatalExceptionHit(exception);
  } catch (...) {
  }
  try {
    runFailingThreadLoop();
  } catch (...) {
  }
  if (const auto previous = gHandlerBeforeAnalytics.load()) {
    try {
      previous(exception);
    } catch (...) {
    }
  }
}

void lmaInstallUncaughtExceptionHandler() {
  const auto current = platform::uncaughtExceptionHandler();
  if (current == &LMAUncaughtExceptionHandler) return;
  gHandlerBeforeAnalytics = current;
  platform::setUncaughtExceptionHandler(&LMAUncaughtExceptionHandler);
}

void lmaRemoveUncaughtExceptionHandler() {
  if (platform::uncaughtExceptionHandler() == &LMAUncaughtExceptionHandler)
    platform::setUncaughtExceptionHandler(gHandlerBeforeAnalytics.load());
}

void lmaResetUncaughtExceptionHandlingForTesting() { gUncaughtHandling = 0; }

}  // namespace fv
