/*
 * Keeps one installed event function behind a mutex. logImplicitSessionEvent copies it under the
 * lock and calls it after releasing, so the function may itself log or replace the sink, and an
 * empty function drops the event.
 */
#include "social/session/PZImplicitEventSink.h"

#include <utility>

#include "platform/core/Mutex.h"

namespace fv {

namespace {

struct Sink {
  platform::Mutex mutex;
  PZImplicitEventSink installed GUARDED_BY(mutex);
};

Sink& sink() {
  static Sink s;
  return s;
}

}  // namespace

void logImplicitSessionEvent(const std::string& eventName, platform::Dictionary parameters,
                             std::shared_ptr<PZSession> session) {
  PZImplicitEventSink function;
  {
    auto& s = sink();
    platform::MutexLock lock(s.mutex);
    function = s.installed;
  }
  if (function) function(eventName, std::move(parameters), std::move(session));
}

PZImplicitEventSink setImplicitEventSink(PZImplicitEventSink installed) {
  auto& s = sink();
  platform::MutexLock lock(s.mutex);
  // The swap leaves the previous sink in the argument, which is returned to the caller.
  std::swap(installed, s.installed);
  return installed;
}

}  // namespace fv
